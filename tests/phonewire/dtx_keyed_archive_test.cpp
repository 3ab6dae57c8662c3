/*
 * Tests the keyed-archive codec in plist. archive must reproduce stored fixture bytes exactly, and
 * unarchive must give the value back. Nested values must survive a round trip, values with no
 * archived form must be refused, hand-built object shapes must decode to plain values, and broken
 * or hostile archives must fail. document wraps an object table in the top-level dictionary, with
 * root pointing at an index. object_of and class_named build the instance and class entries that
 * the table's Uids point to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/fs/files.hpp"
#include "plist/keyed_archive.hpp"
#include "plist/binary.hpp"

namespace phonewire::services::dvt {
namespace {

// Reads a file from the fixture directory under the source tree. A missing file fails the
// expectation and yields an empty vector, so the byte comparisons fail instead of crashing.
std::vector<std::uint8_t> fixture(const std::string& name) {
  auto bytes = korvane::base::fs::read_all(std::string(KORVANE_SOURCE_DIR) + "/tests/phonewire/dtx_fixtures/" + name);
  EXPECT_TRUE(bytes) << name;
  return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

plist::Dictionary capabilities() {
  plist::Dictionary dictionary;
  dictionary.insert("com.apple.private.DTXBlockCompression", 0);
  dictionary.insert("com.apple.private.DTXConnection", 1);
  return dictionary;
}

// Every caller here puts "$null" at index 0, so root defaults to 1, the first real object. root is
// written as a Uid, which the decoder requires, as the "root is not a reference" case shows.
std::vector<std::uint8_t> document(plist::Array objects, std::uint64_t root = 1) {
  plist::Dictionary top;
  top.insert("root", plist::Uid{root});
  plist::Dictionary doc;
  doc.insert("$archiver", "NSKeyedArchiver");
  doc.insert("$version", 100000);
  doc.insert("$top", std::move(top));
  doc.insert("$objects", std::move(objects));
  return plist::write_binary(doc);
}

// $class is a Uid index into the same object table, so class_ref must point at an entry built with
// class_named.
plist::Dictionary object_of(std::uint64_t class_ref, std::initializer_list<plist::Dictionary::Entry> members) {
  plist::Dictionary object{{"$class", plist::Uid{class_ref}}};
  for (const auto& member : members) object.insert(member.first, member.second);
  return object;
}

plist::Dictionary class_named(const std::string& name) {
  return plist::Dictionary{{"$classes", plist::Array{plist::Value(name)}}, {"$classname", name}};
}

TEST(DtxKeyedArchive, MatchesArchivesBuiltByPlistlib) {
  struct Case {
    const char* file;
    plist::Value value;
  };
  const std::vector<Case> cases{
      {"text_selector.bin", plist::Value("simulateLocationWithLatitude:longitude:")},
      {"real_latitude.bin", plist::Value(48.856614)},
      {"real_negative_zero.bin", plist::Value(-0.0)},
      {"real_min_longitude.bin", plist::Value(-180.0)},
      {"capabilities.bin", plist::Value(capabilities())},
  };
  for (const auto& c : cases) {
    auto archived = plist::archive(c.value);
    ASSERT_TRUE(archived) << c.file;
    EXPECT_EQ(*archived, fixture(c.file)) << c.file;
    auto back = plist::unarchive(fixture(c.file));
    ASSERT_TRUE(back) << c.file << ": " << back.error().message;
    EXPECT_EQ(*back, c.value) << c.file;
  }
  // -0.0 compares equal to 0.0, so the EXPECT_EQ above cannot catch a lost sign; signbit checks
  // the sign directly.
  auto zero = plist::unarchive(fixture("real_negative_zero.bin"));
  ASSERT_TRUE(zero && zero->as_real());
  EXPECT_TRUE(std::signbit(*zero->as_real()));
}

TEST(DtxKeyedArchive, RoundTripsNestedValues) {
  plist::Dictionary inner{{"a", 1}, {"flag", true}, {"blob", plist::Data{1, 2, 3}}};
  const plist::Value value(plist::Array{plist::Value("x"), plist::Value(inner), plist::Value(plist::Array{}),
                                        plist::Value(plist::Dictionary{}), plist::Value(-7)});
  auto archived = plist::archive(value);
  ASSERT_TRUE(archived);
  auto back = plist::unarchive(*archived);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, value);
}

TEST(DtxKeyedArchive, RefusesValuesWithoutAnArchivedForm) {
  // A Date, and a bare Uid inside an array, both make archive return an empty result instead of
  // bytes.
  EXPECT_FALSE(plist::archive(plist::Value(plist::Date{})));
  EXPECT_FALSE(plist::archive(plist::Value(plist::Array{plist::Value(plist::Uid{1})})));
}

TEST(DtxKeyedArchive, DecodesForeignObjectShapes) {
  struct Case {
    const char* name;
    plist::Array objects;
    plist::Value expected;
  };
  // Each table holds "$null" at index 0, the root object at 1 and the class dictionary after its
  // members. In the set case the plain 5 among NS.objects is dropped, while a plain 3 in a bare
  // list is kept. In the dictionary case, keys Uid 2 and 3 resolve to 7 and 2.5 and become "7" and
  // "2.5". The third pair, whose key is the plain 1, does not appear.
  const std::vector<Case> cases{
      {"mutable string", {"$null", object_of(2, {{"NS.string", "hello"}}), class_named("NSMutableString")}, plist::Value("hello")},
      {"data object", {"$null", object_of(2, {{"NS.data", plist::Data{9}}}), class_named("NSMutableData")},
       plist::Value(plist::Data{9})},
      {"set becomes a list",
       {"$null", object_of(3, {{"NS.objects", plist::Array{plist::Uid{2}, plist::Value(5)}}}), "member", class_named("NSSet")},
       plist::Value(plist::Array{plist::Value("member")})},
      {"integer and real keys become decimal text",
       {"$null", object_of(6, {{"NS.keys", plist::Array{plist::Uid{2}, plist::Uid{3}, plist::Value(1)}},
                               {"NS.objects", plist::Array{plist::Uid{4}, plist::Uid{5}, plist::Uid{4}}}}),
        7, 2.5, "seven", "two and a half", class_named("NSDictionary")},
       plist::Value(plist::Dictionary{{"7", "seven"}, {"2.5", "two and a half"}})},
      {"dictionary without its lists", {"$null", object_of(2, {}), class_named("NSDictionary")},
       plist::Value(plist::Dictionary{})},
      {"unknown class stays as it is", {"$null", object_of(2, {{"x", 1}}), class_named("NSUUID")},
       plist::Value(object_of(2, {{"x", 1}}))},
      {"$null root", {"$null", "$null"}, plist::Value(plist::Dictionary{})},
      {"list of references", {"$null", plist::Array{plist::Uid{2}, plist::Value(3)}, "two"},
       plist::Value(plist::Array{plist::Value("two"), plist::Value(3)})},
  };
  for (const auto& c : cases) {
    auto decoded = plist::unarchive(document(c.objects));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

TEST(DtxKeyedArchive, RejectsBrokenAndHostileArchives) {
  // Each level references the next twice: without a budget this expands to 2^40 copies.
  plist::Array bomb{"$null"};
  // Levels 1 to 40 sit at indices 1 to 40, and each points twice at index level+1. Level 40
  // therefore points at index 41, the "leaf" appended below.
  for (std::uint64_t level = 1; level <= 40; ++level) {
    bomb.emplace_back(plist::Array{plist::Uid{level + 1}, plist::Uid{level + 1}});
  }
  bomb.emplace_back("leaf");

  // These are written with write_binary directly, because document always adds both $objects and a
  // Uid root.
  plist::Dictionary no_objects{{"$top", plist::Dictionary{{"root", plist::Uid{1}}}}};
  plist::Dictionary root_not_reference{{"$top", plist::Dictionary{{"root", 1}}}, {"$objects", plist::Array{"$null"}}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases{
      {"not a property list", {'n', 'o', 'p', 'e', 0, 0, 0, 0, 0}},
      {"no objects", plist::write_binary(no_objects)},
      {"root is not a reference", plist::write_binary(root_not_reference)},
      {"root outside the objects", document({"$null", "x"}, 5)},
      {"element outside the objects", document({"$null", plist::Array{plist::Uid{9}}})},
      {"reference cycle", document({"$null", plist::Array{plist::Uid{1}}})},
      {"exponential sharing", document(bomb)},
  };
  // Only refusal is checked, not which error, so each case must fail instead of looping, expanding
  // or reading past the table.
  for (const auto& c : cases) EXPECT_FALSE(plist::unarchive(c.bytes)) << c.name;
}

}  // namespace
}  // namespace phonewire::services::dvt
