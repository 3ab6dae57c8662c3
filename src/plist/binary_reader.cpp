#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "plist/binary.hpp"
#include "plist/limits.hpp"

namespace plist {
namespace {

constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kHeaderSize = 8;

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<Value> run() {
    if (bytes_.size() < kHeaderSize + kTrailerSize + 1) return fail("binary property list too short");
    if (std::memcmp(bytes_.data(), kBinaryMagic.data(), kHeaderSize) != 0) return fail("not a binary property list");
    auto trailer = bytes_.subspan(bytes_.size() - kTrailerSize);
    offset_width_ = trailer[6];
    ref_width_ = trailer[7];
    std::uint64_t object_count = be(trailer.subspan(8, 8));
    std::uint64_t top = be(trailer.subspan(16, 8));
    std::uint64_t table_offset = be(trailer.subspan(24, 8));
    if (offset_width_ < 1 || offset_width_ > 8 || ref_width_ < 1 || ref_width_ > 8)
      return fail("invalid offset or reference width");
    std::uint64_t table_end_limit = bytes_.size() - kTrailerSize;
    if (object_count == 0 || top >= object_count) return fail("invalid object count or top object");
    if (table_offset < kHeaderSize || table_offset > table_end_limit) return fail("offset table out of range");
    if (object_count > (table_end_limit - table_offset) / offset_width_) return fail("offset table out of range");
    table_offset_ = table_offset;
    object_count_ = object_count;
    expansion_budget_ = bytes_.size() + kMaxExpandedBytes;
    in_progress_.assign(object_count, false);
    return read_object(top, 0);
  }

 private:
  static std::uint64_t be(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    return value;
  }

  std::unexpected<Error> error(std::string_view what, std::uint64_t object) const {
    return std::unexpected(Error{fmt::format("{} (object {})", what, object)});
  }

  // The bytes [at, at + length) of the object area, or nothing when they run past it.
  std::optional<std::span<const std::uint8_t>> slice(std::uint64_t at, std::uint64_t length) const {
    if (at > table_offset_ || length > table_offset_ - at) return std::nullopt;
    return bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
  }

  Result<void> spend(std::uint64_t bytes, std::uint64_t object) {
    if (++values_ > kMaxDecodedValues) return error("too many values", object);
    if (bytes > expansion_budget_) return error("document expands beyond the size limit", object);
    expansion_budget_ -= bytes;
    return {};
  }

  // The count that follows a marker: its low nibble, or an integer object when the nibble is 0xF.
  // `at` moves past what was read.
  Result<std::uint64_t> count(std::uint8_t marker, std::uint64_t& at, std::uint64_t object) {
    std::uint64_t low = marker & 0x0F;
    if (low != 0x0F) return low;
    auto head = slice(at, 1);
    if (!head || ((*head)[0] & 0xF0) != 0x10) return error("invalid length marker", object);
    std::uint64_t width = std::uint64_t{1} << ((*head)[0] & 0x0F);
    if (width > 8) return error("invalid length width", object);
    auto body = slice(at + 1, width);
    if (!body) return error("length runs past the object area", object);
    at += 1 + width;
    return be(*body);
  }

  Result<std::vector<std::uint64_t>> refs(std::uint64_t at, std::uint64_t n, std::uint64_t object) {
    if (n > (table_offset_ - std::min(at, table_offset_)) / ref_width_) return error("references run past the object area", object);
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto ref = be(bytes_.subspan(static_cast<std::size_t>(at + i * ref_width_), ref_width_));
      if (ref >= object_count_) return error("reference out of range", object);
      out.push_back(ref);
    }
    return out;
  }

  Result<Value> read_object(std::uint64_t object, std::size_t depth) {
    auto entry = bytes_.subspan(static_cast<std::size_t>(table_offset_ + object * offset_width_), offset_width_);
    std::uint64_t at = be(entry);
    if (at < kHeaderSize || at >= table_offset_) return error("object offset out of range", object);
    if (in_progress_[object]) return error("reference cycle", object);
    std::uint8_t marker = bytes_[static_cast<std::size_t>(at)];
    ++at;
    std::uint8_t high = marker & 0xF0;

    switch (high) {
      case 0x00:
        if (marker == 0x08 || marker == 0x09) {
          if (auto ok = spend(0, object); !ok) return std::unexpected(ok.error());
          return Value(marker == 0x09);
        }
        return error("unsupported object (null or fill)", object);
      case 0x10: return read_integer(marker, at, object);
      case 0x20:
      case 0x30: return read_real(marker, at, object);
      case 0x40:
      case 0x50:
      case 0x60: return read_bytes(marker, at, object);
      case 0x80: {
        std::uint64_t width = (marker & 0x0F) + 1u;
        auto body = slice(at, width);
        if (!body || width > 8) return error("invalid uid", object);
        if (auto ok = spend(0, object); !ok) return std::unexpected(ok.error());
        return Value(Uid{be(*body)});
      }
      case 0xA0:
      case 0xD0: return read_container(marker, at, object, depth);
      default: return error(fmt::format("unsupported object type 0x{:02x}", marker), object);
    }
  }

  Result<Value> read_integer(std::uint8_t marker, std::uint64_t at, std::uint64_t object) {
    std::uint64_t width = std::uint64_t{1} << (marker & 0x0F);
    if (width > 16) return error("invalid integer width", object);
    auto body = slice(at, width);
    if (!body) return error("integer runs past the object area", object);
    if (auto ok = spend(0, object); !ok) return std::unexpected(ok.error());
    if (width < 8) return Value(be(*body));
    if (width == 8) return Value(static_cast<std::int64_t>(be(*body)));
    // 16 bytes, signed: only values that fit the signed 64-bit minimum to the unsigned maximum.
    std::uint64_t upper = be(body->subspan(0, 8));
    std::uint64_t lower = be(body->subspan(8, 8));
    if (upper == 0) return Value(lower);
    if (upper == ~std::uint64_t{0} && (lower >> 63) != 0) return Value(static_cast<std::int64_t>(lower));
    return error("integer out of range", object);
  }

  Result<Value> read_real(std::uint8_t marker, std::uint64_t at, std::uint64_t object) {
    bool date = (marker & 0xF0) == 0x30;
    std::uint64_t width = std::uint64_t{1} << (marker & 0x0F);
    if ((width != 4 && width != 8) || (date && width != 8)) return error("invalid real width", object);
    auto body = slice(at, width);
    if (!body) return error("real runs past the object area", object);
    if (auto ok = spend(0, object); !ok) return std::unexpected(ok.error());
    double value = width == 8 ? std::bit_cast<double>(be(*body))
                              : static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(*body))));
    if (date) return Value(Date{value});
    return Value(value);
  }

  Result<Value> read_bytes(std::uint8_t marker, std::uint64_t at, std::uint64_t object) {
    auto n = count(marker, at, object);
    if (!n) return std::unexpected(n.error());
    std::uint8_t high = marker & 0xF0;
    std::uint64_t unit = high == 0x60 ? 2 : 1;
    if (*n > table_offset_ / unit) return error("length runs past the object area", object);
    auto body = slice(at, *n * unit);
    if (!body) return error("length runs past the object area", object);
    if (auto ok = spend(body->size(), object); !ok) return std::unexpected(ok.error());
    if (high == 0x40) return Value(Data(body->begin(), body->end()));
    if (high == 0x50) {
      for (std::uint8_t b : *body)
        if (b >= 0x80) return error("non-ASCII byte in an ASCII string", object);
      return Value(std::string(body->begin(), body->end()));
    }
    return utf16_to_value(*body, object);
  }

  Result<Value> utf16_to_value(std::span<const std::uint8_t> body, std::uint64_t object) {
    std::string text;
    text.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); i += 2) {
      std::uint32_t code = (std::uint32_t{body[i]} << 8) | body[i + 1];
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (i + 3 >= body.size()) return error("unpaired surrogate in string", object);
        std::uint32_t low = (std::uint32_t{body[i + 2]} << 8) | body[i + 3];
        if (low < 0xDC00 || low > 0xDFFF) return error("unpaired surrogate in string", object);
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        return error("unpaired surrogate in string", object);
      }
      if (code < 0x80) {
        text += static_cast<char>(code);
      } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
      }
    }
    return Value(std::move(text));
  }

  Result<Value> read_container(std::uint8_t marker, std::uint64_t at, std::uint64_t object, std::size_t depth) {
    if (depth + 1 > kMaxNestingDepth) return error("nesting too deep", object);
    auto n = count(marker, at, object);
    if (!n) return std::unexpected(n.error());
    bool dictionary = (marker & 0xF0) == 0xD0;
    if (dictionary && *n > table_offset_) return error("references run past the object area", object);
    auto children = refs(at, dictionary ? 2 * *n : *n, object);
    if (!children) return std::unexpected(children.error());
    if (auto ok = spend(0, object); !ok) return std::unexpected(ok.error());

    in_progress_[object] = true;
    Result<Value> result = dictionary ? read_dictionary(*children, object, depth + 1) : read_array(*children, depth + 1);
    in_progress_[object] = false;
    return result;
  }

  Result<Value> read_array(const std::vector<std::uint64_t>& children, std::size_t depth) {
    Array array;
    array.reserve(children.size());
    for (std::uint64_t child : children) {
      auto item = read_object(child, depth);
      if (!item) return item;
      array.push_back(std::move(*item));
    }
    return Value(std::move(array));
  }

  Result<Value> read_dictionary(const std::vector<std::uint64_t>& children, std::uint64_t object, std::size_t depth) {
    Dictionary dictionary;
    std::size_t n = children.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
      auto key = read_object(children[i], depth);
      if (!key) return key;
      if (key->as_string() == nullptr) return error("dictionary key is not a string", object);
      auto item = read_object(children[n + i], depth);
      if (!item) return item;
      dictionary.insert(std::move(*key->get<std::string>()), std::move(*item));
    }
    return Value(std::move(dictionary));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_width_ = 0;
  std::size_t ref_width_ = 0;
  std::uint64_t table_offset_ = 0;
  std::uint64_t object_count_ = 0;
  std::size_t values_ = 0;
  std::uint64_t expansion_budget_ = 0;
  std::vector<bool> in_progress_;
};

}  // namespace

Result<Value> read_binary(std::span<const std::uint8_t> bytes) { return BinaryReader(bytes).run(); }

}  // namespace plist
