#include <gtest/gtest.h>

#include "plist/keyed_archive.hpp"
#include "plist/plist.hpp"

namespace plist {
namespace {

Value archive_layout(const Value& value) {
  auto bytes = archive(value);
  EXPECT_TRUE(bytes);
  EXPECT_TRUE(std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes->begin()));
  return *read_binary(*bytes);
}

TEST(KeyedArchive, RoundTripsWhatTheProgramArchives) {
  const Value cases[] = {
      "_requestChannelWithCode:identifier:",
      2.5,
      -7,
      true,
      Data{1, 2, 3},
      Dictionary{{"a", 1}},
      Dictionary{{"com.apple.private.DTXBlockCompression", 2}, {"com.apple.private.DTXConnection", 1}},
      Array{"x", Array{}, Dictionary{{"nested", Array{1.5, false}}}},
  };
  for (const Value& value : cases) {
    auto bytes = archive(value);
    ASSERT_TRUE(bytes);
    auto back = unarchive(*bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, value) << to_debug_string(value);
  }
}

TEST(KeyedArchive, WritesTheArchiverLayout) {
  Value layout = archive_layout(Array{Dictionary{{"a", 1}}, Dictionary{{"b", 2}}});
  const Dictionary& top = *layout.as_dictionary();
  std::string keys;
  for (const auto& [key, item] : top) keys += key + " ";
  EXPECT_EQ(keys, "$archiver $version $top $objects ");
  EXPECT_EQ(*top.find("$archiver"), Value("NSKeyedArchiver"));
  EXPECT_EQ(*top.find("$version"), Value(100000));
  EXPECT_EQ(*top.find("$top"), Value(Dictionary{{"root", Uid{1}}}));

  const Array& objects = *top.find("$objects")->as_array();
  EXPECT_EQ(objects.front(), Value("$null"));
  const Dictionary& outer = *objects[1].as_dictionary();
  std::string outer_keys;
  for (const auto& [key, item] : outer) outer_keys += key + " ";
  EXPECT_EQ(outer_keys, "$class NS.objects ");

  int dictionary_classes = 0;
  for (const Value& object : objects) {
    const Dictionary* dictionary = object.as_dictionary();
    if (dictionary == nullptr) continue;
    if (const Value* name = dictionary->find("$classname"); name != nullptr && *name == Value("NSDictionary")) {
      ++dictionary_classes;
      EXPECT_EQ(*dictionary->find("$classes"), Value(Array{"NSDictionary"}));
    }
    if (dictionary->contains("NS.keys")) {
      std::string order;
      for (const auto& [key, item] : *dictionary) order += key + " ";
      EXPECT_EQ(order, "$class NS.keys NS.objects ");
    }
  }
  EXPECT_EQ(dictionary_classes, 1);
}

Value archive_of(Array objects, Value root = Uid{1}) {
  return Dictionary{{"$archiver", "NSKeyedArchiver"},
                    {"$version", 100000},
                    {"$top", Dictionary{{"root", std::move(root)}}},
                    {"$objects", std::move(objects)}};
}

TEST(KeyedArchive, ReadsObjectsByClassName) {
  Value string_class = Dictionary{{"$classname", "NSMutableString"}};
  Value data_class = Dictionary{{"$classname", "NSMutableData"}};
  Value set_class = Dictionary{{"$classname", "NSSet"}};
  Value dictionary_class = Dictionary{{"$classname", "NSMutableDictionary"}};
  Value other_class = Dictionary{{"$classname", "DTTapMessage"}};
  struct Case {
    const char* name;
    Value archive;
    Value expected;
  };
  Value tap = Dictionary{{"$class", Uid{2}}, {"DTTapMessagePlist", 5}};
  const Case cases[] = {
      {"mutable string", archive_of({"$null", Dictionary{{"$class", Uid{2}}, {"NS.string", "hi"}}, string_class}), "hi"},
      {"mutable data", archive_of({"$null", Dictionary{{"$class", Uid{2}}, {"NS.data", Data{7}}}, data_class}), Data{7}},
      {"set becomes a list",
       archive_of({"$null", Dictionary{{"$class", Uid{2}}, {"NS.objects", Array{Uid{3}, 9, Uid{4}}}}, set_class, "a", "b"}),
       Array{"a", "b"}},
      {"set without objects", archive_of({"$null", Dictionary{{"$class", Uid{2}}}, set_class}), Array{}},
      {"non-text keys, pairs up to the shorter list",
       archive_of({"$null",
                   Dictionary{{"$class", Uid{2}}, {"NS.keys", Array{Uid{3}, Uid{4}, Uid{3}}}, {"NS.objects", Array{Uid{5}, Uid{5}}}},
                   dictionary_class, 7, 1.5, "v"}),
       Dictionary{{"7", "v"}, {"1.5", "v"}}},
      {"dictionary without lists", archive_of({"$null", Dictionary{{"$class", Uid{2}}}, dictionary_class}), Dictionary{}},
      {"other class as stored", archive_of({"$null", tap, other_class}), tap},
      {"null", archive_of({"$null"}, Uid{0}), Dictionary{}},
      {"plain list keeps plain items", archive_of({"$null", Array{Uid{2}, 4}, "x"}), Array{"x", 4}},
  };
  for (const auto& [name, input, expected] : cases) {
    auto value = unarchive_value(input);
    ASSERT_TRUE(value) << name << ": " << value.error().message;
    EXPECT_EQ(*value, expected) << name;
  }
}

TEST(KeyedArchive, RefusesBrokenArchives) {
  Value cyclic = archive_of({"$null", Array{Uid{1}}});
  Array doubling{"$null"};
  for (std::uint64_t i = 1; i < 60; ++i) doubling.push_back(Array{Uid{i + 1}, Uid{i + 1}});
  doubling.push_back(1);
  const std::pair<const char*, Value> cases[] = {
      {"not a dictionary", Array{}},
      {"no objects", Dictionary{{"$top", Dictionary{{"root", Uid{1}}}}}},
      {"no top", Dictionary{{"$objects", Array{"$null"}}}},
      {"root not a reference", archive_of({"$null", "x"}, 1)},
      {"root out of range", archive_of({"$null"}, Uid{5})},
      {"class out of range", archive_of({"$null", Dictionary{{"$class", Uid{9}}}})},
      {"cycle", cyclic},
      {"exponential expansion", archive_of(doubling)},
  };
  for (const auto& [name, input] : cases) EXPECT_FALSE(unarchive_value(input)) << name;
  EXPECT_FALSE(archive(Date{}));
  EXPECT_FALSE(archive(Array{Uid{1}}));
}

}  // namespace
}  // namespace plist
