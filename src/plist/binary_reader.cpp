/*
 * Parses bplist00 documents from a byte span in two passes. run() reads the 32-byte trailer
 * (offset and reference widths, object count, top object, offset table position) and checks it
 * against the buffer. measure() then walks every object reachable from the top, resolving each
 * through head(), which validates the object's offset and the extent of its content; it marks
 * objects as visiting or measured to refuse cycles, and memoises what each one expands to. Only
 * when the totals fit kMaxDecodedValues and kMaxExpandedBytes does build() create the Value,
 * relying on the checks measure() has already made.
 */
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "plist/binary.hpp"
#include "plist/limits.hpp"

namespace plist {
namespace {

// Trailer layout: six unused bytes, the offset width, the reference width, then three 8-byte
// big-endian numbers (object count, top object, offset table offset).
constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kHeaderSize = 8;

// Bytes read per unit of an object's count: data and ASCII 1, UTF-16 2, containers 0.
std::uint64_t unit_size(std::uint8_t marker) {
  switch (marker & 0xF0) {
    case 0x40:
    case 0x50: return 1;
    case 0x60: return 2;
    default: return 0;
  }
}

bool is_container(std::uint8_t marker) { return (marker & 0xF0) == 0xA0 || (marker & 0xF0) == 0xD0; }

// Clamps at the maximum instead of wrapping, so a heavily shared object can never make the total
// look small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What an object becomes once every reference below it is copied out.
struct Expansion {
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
};

// Reads in two passes. The first walks the object graph once, checking every offset, count and
// reference, refusing cycles and deep nesting, and adding up what the document expands to; the
// second builds the value only when that fits the limits.
class BinaryReader {
 public:
  BinaryReader(std::span<const std::uint8_t> bytes, ReadOptions options) : bytes_(bytes), options_(options) {}

  Result<Value> run() {
    // The header, the trailer and at least one object byte: 41 bytes at the least.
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
    // The offset table must end by this point, and all object content must lie before the table.
    std::uint64_t table_end_limit = bytes_.size() - kTrailerSize;
    if (object_count == 0 || top >= object_count) return fail("invalid object count or top object");
    if (object_count > kMaxDecodedValues) return fail("too many objects");
    if (table_offset < kHeaderSize || table_offset > table_end_limit) return fail("offset table out of range");
    // Divides instead of multiplying so the check cannot overflow. Example: with 100 bytes between
    // the table and the trailer and an offset width of 2, at most 50 objects fit.
    if (object_count > (table_end_limit - table_offset) / offset_width_) return fail("offset table out of range");
    table_offset_ = table_offset;
    object_count_ = object_count;

    // Per-object visit state and memoised expansion, indexed by object number and sized once here.
    state_.assign(object_count, State::unvisited);
    expansion_.assign(object_count, {});
    auto expansion = measure(top, 0);
    if (!expansion) return std::unexpected(expansion.error());
    if (expansion->values > kMaxDecodedValues) return fail("document expands to too many values");
    // The byte limit grows with the input: the document may expand to its own size plus
    // kMaxExpandedBytes. This bounds documents that reference one large object many times.
    if (expansion->bytes > bytes_.size() + kMaxExpandedBytes) return fail("document expands beyond the size limit");
    return build(top);
  }

 private:
  enum class State : std::uint8_t { unvisited, visiting, measured };

  // An object's marker and where its content starts; for data, texts and containers also the
  // count that follows the marker.
  struct Head {
    std::uint8_t marker = 0;
    std::uint64_t at = 0;
    std::uint64_t count = 0;
  };

  // Big-endian unsigned value of at most eight bytes; an empty span gives 0.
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
    // Written so that at + length cannot overflow: `at` must not pass the table, and `length` must
    // fit in the space left before it.
    if (at > table_offset_ || length > table_offset_ - at) return std::nullopt;
    return bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
  }

  Result<Head> head(std::uint64_t object) const {
    // run() checked that the whole offset table fits in the buffer. Objects reach here only from
    // the top number or from references that measure() range-checked, so this entry lies inside
    // the table.
    auto entry = bytes_.subspan(static_cast<std::size_t>(table_offset_ + object * offset_width_), offset_width_);
    Head head;
    head.at = be(entry);
    // Content must start after the header and before the offset table.
    if (head.at < kHeaderSize || head.at >= table_offset_) return error("object offset out of range", object);
    head.marker = bytes_[static_cast<std::size_t>(head.at)];
    ++head.at;
    // Scalars without a count (booleans, integers, reals, dates, uids) stop here; their readers
    // check the widths given by the low nibble.
    if (unit_size(head.marker) == 0 && !is_container(head.marker)) return head;

    // A low nibble of 0xF means the count follows as an integer object, marker 0x1n, then 2^n
    // big-endian bytes. Example: 0x4F 0x10 0x20 is 32 data bytes whose content starts three bytes
    // after the marker.
    head.count = head.marker & 0x0F;
    if (head.count == 0x0F) {
      auto size_marker = slice(head.at, 1);
      if (!size_marker || ((*size_marker)[0] & 0xF0) != 0x10) return error("invalid length marker", object);
      std::uint64_t width = std::uint64_t{1} << ((*size_marker)[0] & 0x0F);
      // Nibbles of 4 and above give widths over 8 and are refused, because be() holds at most 64
      // bits.
      auto size = width <= 8 ? slice(head.at + 1, width) : std::nullopt;
      if (!size) return error("invalid length", object);
      head.at += 1 + width;
      head.count = be(*size);
    }
    // Containers hold references: one per array item, and two per dictionary entry (a key and a
    // value).
    std::uint64_t unit = is_container(head.marker) ? ref_width_ * ((head.marker & 0xF0) == 0xD0 ? 2 : 1)
                                                   : unit_size(head.marker);
    // Dividing first keeps count * unit from overflowing before slice() confirms that the content
    // ends before the offset table. The unit is never zero here, because objects without units
    // returned above.
    if (head.count > table_offset_ / unit || !slice(head.at, head.count * unit))
      return error("content runs past the object area", object);
    return head;
  }

  // Uses the trailer's reference width. head() has already checked that the whole reference list
  // lies inside the object area.
  std::uint64_t ref(const Head& head, std::uint64_t index) const {
    return be(bytes_.subspan(static_cast<std::size_t>(head.at + index * ref_width_), ref_width_));
  }

  std::uint64_t ref_count(const Head& head) const {
    return (head.marker & 0xF0) == 0xD0 ? 2 * head.count : head.count;
  }

  Result<Expansion> measure(std::uint64_t object, std::size_t depth) {
    // A measured object is shared, not cyclic. Its memoised totals are added again for each
    // reference, because build() copies it out once per reference.
    if (state_[object] == State::measured) return expansion_[object];
    // An object still marked visiting is an ancestor on the current path, so reaching it again
    // means a reference path loops back to it.
    if (state_[object] == State::visiting) return error("reference cycle", object);
    auto found = head(object);
    if (!found) return std::unexpected(found.error());
    // Counts the object itself plus its own content bytes. Containers add no bytes of their own,
    // only the totals of their children.
    Expansion total{1, found->count * unit_size(found->marker)};
    if (is_container(found->marker)) {
      // Depth counts the containers on the path from the top object; scalars never fail this
      // check.
      if (depth + 1 > kMaxNestingDepth) return error("nesting too deep", object);
      state_[object] = State::visiting;
      for (std::uint64_t i = 0; i < ref_count(*found); ++i) {
        std::uint64_t child = ref(*found, i);
        if (child >= object_count_) return error("reference out of range", object);
        auto inner = measure(child, depth + 1);
        if (!inner) return inner;
        total.values = saturating_add(total.values, inner->values);
        total.bytes = saturating_add(total.bytes, inner->bytes);
      }
    }
    // Reached only after every child has been measured; any error stops the whole read instead.
    state_[object] = State::measured;
    expansion_[object] = total;
    return total;
  }

  // Builds an object that measure() has checked.
  Result<Value> build(std::uint64_t object) {
    auto found = head(object);
    if (!found) return std::unexpected(found.error());
    std::uint8_t marker = found->marker;
    std::uint64_t at = found->at;
    switch (marker & 0xF0) {
      case 0x00:
        // 0x08 is false and 0x09 is true; any other marker in this group is refused.
        if (marker == 0x08 || marker == 0x09) return Value(marker == 0x09);
        return error("unsupported object (null or fill)", object);
      case 0x10: return read_integer(marker, at, object);
      case 0x20:
      case 0x30: return read_real(marker, at, object);
      case 0x40: {
        // Dereferencing without a check is fine, because head() already confirmed that this range
        // lies inside the object area.
        auto body = *slice(at, found->count);
        return Value(Data(body.begin(), body.end()));
      }
      case 0x50: {
        auto body = *slice(at, found->count);
        for (std::uint8_t b : body)
          if (b >= 0x80) return error("non-ASCII byte in an ASCII string", object);
        return Value(std::string(body.begin(), body.end()));
      }
      // UTF-16 counts are in code units of two bytes each.
      case 0x60: return utf16_to_value(*slice(at, 2 * found->count), object);
      case 0x80: {
        // A uid's width is its low nibble plus one: 0x80 holds one byte and 0x87 holds eight. 0x88
        // and above are refused.
        std::uint64_t width = (marker & 0x0F) + 1u;
        auto body = width <= 8 ? slice(at, width) : std::nullopt;
        if (!body) return error("invalid uid", object);
        return Value(Uid{be(*body)});
      }
      case 0xA0: {
        Array array;
        array.reserve(static_cast<std::size_t>(found->count));
        for (std::uint64_t i = 0; i < found->count; ++i) {
          // Shared children are rebuilt at each reference; measure() has already bounded the total
          // this copying produces.
          auto item = build(ref(*found, i));
          if (!item) return item;
          array.push_back(std::move(*item));
        }
        return Value(std::move(array));
      }
      case 0xD0: return read_dictionary(*found, object);
      default: return error(fmt::format("unsupported object type 0x{:02x}", marker), object);
    }
  }

  Result<Value> read_integer(std::uint8_t marker, std::uint64_t at, std::uint64_t object) {
    // The width is 2^nibble: 0x10 is one byte, 0x13 eight, 0x14 sixteen. A nibble of 5 or more
    // exceeds 16 and is refused.
    std::uint64_t width = std::uint64_t{1} << (marker & 0x0F);
    if (width > 16) return error("invalid integer width", object);
    auto body = slice(at, width);
    if (!body) return error("integer runs past the object area", object);
    // Widths under eight bytes read as unsigned. Eight bytes read as signed two's complement, so
    // FF…FF becomes -1.
    if (width < 8) return Value(be(*body));
    if (width == 8) return Value(static_cast<std::int64_t>(be(*body)));
    // 16 bytes, signed: only values that fit the signed 64-bit minimum to the unsigned maximum.
    std::uint64_t upper = be(body->subspan(0, 8));
    std::uint64_t lower = be(body->subspan(8, 8));
    // A zero upper half is a non-negative value up to 2^64 - 1. An all-ones upper half, with the
    // top bit of the lower half set, is a negative value that fits int64.
    if (upper == 0) return Value(lower);
    if (upper == ~std::uint64_t{0} && (lower >> 63) != 0) return Value(static_cast<std::int64_t>(lower));
    return error("integer out of range", object);
  }

  Result<Value> read_real(std::uint8_t marker, std::uint64_t at, std::uint64_t object) {
    bool date = (marker & 0xF0) == 0x30;
    std::uint64_t width = std::uint64_t{1} << (marker & 0x0F);
    // Reals are 4 or 8 bytes (0x22 or 0x23); dates must be 8 bytes (0x33).
    if ((width != 4 && width != 8) || (date && width != 8)) return error("invalid real width", object);
    auto body = slice(at, width);
    if (!body) return error("real runs past the object area", object);
    // Big-endian IEEE 754 bit patterns; a 4-byte float is widened to double.
    double value = width == 8 ? std::bit_cast<double>(be(*body))
                              : static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(*body))));
    if (date) return Value(Date{value});
    return Value(value);
  }

  Result<Value> utf16_to_value(std::span<const std::uint8_t> body, std::uint64_t object) {
    std::string text;
    text.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); i += 2) {
      std::uint32_t code = (std::uint32_t{body[i]} << 8) | body[i + 1];
      // A high surrogate must be followed by a low one, and the pair forms one code point.
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which becomes four
      // UTF-8 bytes.
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (i + 3 >= body.size()) return error("unpaired surrogate in string", object);
        std::uint32_t low = (std::uint32_t{body[i + 2]} << 8) | body[i + 3];
        if (low < 0xDC00 || low > 0xDFFF) return error("unpaired surrogate in string", object);
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        return error("unpaired surrogate in string", object);
      }
      // Encodes the code point as UTF-8 in one to four bytes, by its range.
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

  // Keys are the first `count` references and values the next `count`; the key and value at the
  // same index form an entry.
  Result<Value> read_dictionary(const Head& found, std::uint64_t object) {
    Dictionary dictionary;
    for (std::uint64_t i = 0; i < found.count; ++i) {
      auto key = build(ref(found, i));
      if (!key) return key;
      if (key->as_string() == nullptr) return error("dictionary key is not a string", object);
      auto item = build(ref(found, found.count + i));
      if (!item) return item;
      // as_string() was checked just above, so the key is a string, and its text is moved into the
      // dictionary.
      std::string& name = *key->get<std::string>();
      // Repeated keys are refused only when the options ask for it; otherwise Dictionary::insert
      // decides what a repeated key does.
      if (options_.duplicate_keys == DuplicateKeys::reject && dictionary.contains(name))
        return error(fmt::format("duplicate key `{}`", name), object);
      dictionary.insert(std::move(name), std::move(*item));
    }
    return Value(std::move(dictionary));
  }

  std::span<const std::uint8_t> bytes_;
  ReadOptions options_;
  // Reference and offset widths in bytes (1 to 8), taken from the trailer by run() before anything
  // else uses them.
  std::size_t offset_width_ = 0;
  std::size_t ref_width_ = 0;
  // Start of the offset table, which is also the end of the object area used by slice() and
  // head().
  std::uint64_t table_offset_ = 0;
  std::uint64_t object_count_ = 0;
  std::vector<State> state_;
  std::vector<Expansion> expansion_;
};

}  // namespace

Result<Value> read_binary(std::span<const std::uint8_t> bytes, ReadOptions options) {
  return BinaryReader(bytes, options).run();
}

}  // namespace plist
