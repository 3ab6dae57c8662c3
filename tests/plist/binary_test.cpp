#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "plist/plist.hpp"

namespace plist {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A binary property list from hand-made objects: one-byte references, eight-byte offsets.
Bytes assemble(const std::vector<Bytes>& objects, std::uint64_t top = 0) {
  Bytes out(kBinaryMagic.begin(), kBinaryMagic.end());
  std::vector<std::uint64_t> offsets;
  for (const Bytes& object : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), object.begin(), object.end());
  }
  std::uint64_t table = out.size();
  auto put64 = [&out](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (std::uint64_t offset : offsets) put64(offset);
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 8, 1});
  put64(objects.size());
  put64(top);
  put64(table);
  return out;
}

TEST(BinaryReader, ReadsHandMadeObjects) {
  // {"k": [u"\u00e9", 16-byte -2, 1.5f, uid 0x0102]}
  auto bytes = assemble({{0xD1, 1, 2}, {0x51, 'k'}, {0xA4, 3, 4, 5, 6}, {0x61, 0x00, 0xE9},
                         {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
                         {0x22, 0x3F, 0xC0, 0x00, 0x00}, {0x81, 0x01, 0x02}});
  auto value = read_binary(bytes);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, Value(Dictionary{{"k", Array{"\u00e9", -2, 1.5, Uid{0x0102}}}}));
}

TEST(BinaryReader, RefusesMalformedDocuments) {
  auto valid = write_binary(Array{1});
  auto with = [&valid](std::size_t at, std::uint8_t byte) {
    Bytes copy = valid;
    copy[at] = byte;
    return copy;
  };
  std::size_t trailer = valid.size() - 32;
  Bytes truncated(valid.begin(), valid.end() - 1);

  // Arrays of two references to the next array, 40 deep: 2^40 values once expanded.
  std::vector<Bytes> doubling;
  for (std::uint8_t i = 0; i < 40; ++i) doubling.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  doubling.push_back({0x10, 0});

  // A string announcing far more bytes than the document holds.
  Bytes huge_string = {0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

  const std::pair<const char*, Bytes> cases[] = {
      {"truncated", truncated},
      {"reference out of range", with(9, 7)},
      {"self reference", with(9, 0)},
      {"top object out of range", with(trailer + 23, 9)},
      {"offset table outside", with(trailer + 31, 0xF0)},
      {"zero reference width", with(trailer + 7, 0)},
      {"doubling references", assemble(doubling)},
      {"huge string", assemble({huge_string})},
      {"null object", assemble({{0x00}})},
      {"set object", assemble({{0xC1, 1}, {0x10, 1}})},
      {"integer key", assemble({{0xD1, 1, 1}, {0x10, 1}})},
      {"unpaired surrogate", assemble({{0x61, 0xD8, 0x00}})},
      {"non-ASCII in ASCII string", assemble({{0x51, 0xE9}})},
      {"16-byte integer beyond u64", assemble({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"32-byte integer", assemble({{0x15}})},
      {"wrong magic", [&] { Bytes b = valid; b[7] = '1'; return b; }()},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(read_binary(bytes)) << name;
}

TEST(BinaryReader, RefusesNestingBeyondTheLimit) {
  std::vector<Bytes> chain;
  for (int i = 0; i < 300; ++i) chain.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
  chain.push_back({0x09});
  // 301 objects need two-byte references; build them by hand.
  Bytes out(kBinaryMagic.begin(), kBinaryMagic.end());
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < 300; ++i) {
    offsets.push_back(out.size());
    out.insert(out.end(), {0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
  }
  offsets.push_back(out.size());
  out.push_back(0x09);
  std::uint64_t table = out.size();
  for (auto offset : offsets) out.insert(out.end(), {static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)});
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0x01, 0x2D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  out.push_back(static_cast<std::uint8_t>(table >> 8));
  out.push_back(static_cast<std::uint8_t>(table));
  auto result = read_binary(out);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("nesting"), std::string::npos) << result.error().message;
}

TEST(BinaryWriter, SharesScalarsButNotContainers) {
  // Two equal strings and two equal empty arrays: the string is stored once, the arrays twice.
  auto bytes = write_binary(Array{"a", "a", Array{}, Array{}});
  std::uint8_t object_count = bytes[bytes.size() - 17];
  EXPECT_EQ(object_count, 4);  // outer array, "a", two empty arrays
  auto back = read_binary(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(Array{"a", "a", Array{}, Array{}}));
}

}  // namespace
}  // namespace plist
