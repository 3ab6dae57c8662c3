#include <gtest/gtest.h>

#include <string>

#include "plist/plist.hpp"

namespace plist {
namespace {

std::string keys_of(const Dictionary& dictionary) {
  std::string keys;
  for (const auto& [key, value] : dictionary) keys += key + ",";
  return keys;
}

TEST(Dictionary, KeepsInsertionOrderAndReplacesInPlace) {
  for (int size : {3, 40}) {  // below and above the size at which a key index is kept
    Dictionary dictionary;
    std::string expected;
    for (int i = 0; i < size; ++i) {
      dictionary.insert("k" + std::to_string(i), i);
      expected += "k" + std::to_string(i) + ",";
    }
    dictionary.insert("k1", "replaced");
    EXPECT_EQ(keys_of(dictionary), expected) << size;
    EXPECT_EQ(*dictionary.find("k1"), Value("replaced"));

    EXPECT_TRUE(dictionary.erase("k0"));
    EXPECT_FALSE(dictionary.erase("k0"));
    dictionary.insert("k0", 0);  // an erased key comes back at the end
    EXPECT_EQ(keys_of(dictionary), expected.substr(3) + "k0,") << size;
    EXPECT_EQ(*dictionary.find("k2"), Value(2)) << size;
    EXPECT_EQ(dictionary.find("missing"), nullptr);
  }
}

TEST(Value, EqualityMatchesKindAndValueButNotDictionaryOrder) {
  EXPECT_EQ(Value(Dictionary{{"a", 1}, {"b", 2}}), Value(Dictionary{{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
  EXPECT_EQ(Value(-1), Value(std::int64_t{-1}));
  EXPECT_NE(Value(-1), Value(std::numeric_limits<std::uint64_t>::max()));
}

TEST(Integer, ConvertsOnlyWithinRange) {
  EXPECT_EQ(Integer(-5).to_i64(), -5);
  EXPECT_EQ(Integer(-5).to_u64(), std::nullopt);
  EXPECT_EQ(Integer(std::numeric_limits<std::uint64_t>::max()).to_i64(), std::nullopt);
  EXPECT_EQ(Integer(std::numeric_limits<std::uint64_t>::max()).to_string(), "18446744073709551615");
  EXPECT_EQ(Integer(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
}

TEST(DebugRendering, HidesSecretsAndDataBytes) {
  Value record = Dictionary{
      {"HostID", "host-1"},
      {"HostPrivateKey", Data{'s', 'e', 'c', 'r', 'e', 't'}},
      {"RootPrivateKey", "-----BEGIN PRIVATE KEY-----secret"},
      {"EscrowBag", Data{1, 2, 3}},
      {"nested", Dictionary{{"ApNonce", Data{9}}, {"ApImg4Ticket", Data{9}}, {"Token", "secret"}}},
      {"DeviceCertificate", Data{0x41, 0x42}},
  };
  std::string text = to_debug_string(record);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"HostID\": \"host-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"EscrowBag\": <redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("\"DeviceCertificate\": <2 bytes>"), std::string::npos) << text;
  EXPECT_EQ(text.find("AB"), std::string::npos) << text;
}

}  // namespace
}  // namespace plist
