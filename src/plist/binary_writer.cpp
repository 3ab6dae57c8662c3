/*
 * Serialises a Value tree as bplist00 in two steps. flatten() numbers every object depth-first
 * from the root, which gets number 0. An equal shareable scalar reuses an existing number through
 * shared_, and each container's child numbers are recorded; dictionary keys become string Values
 * of their own, kept alive in key_values_. run() then chooses the reference width from the object
 * count, writes each object in number order while noting its offset, and ends with the offset
 * table and the 32-byte trailer. objects_ points into the caller's tree, so that tree must outlive
 * the call.
 */
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "plist/binary.hpp"

namespace plist {
namespace {

// Marker bytes of the object table.
enum Marker : std::uint8_t {
  kFalse = 0x08,
  kTrue = 0x09,
  kInt = 0x10,
  kReal64 = 0x23,
  kDate = 0x33,
  kData = 0x40,
  kAscii = 0x50,
  kUtf16 = 0x60,
  kUid = 0x80,
  kArray = 0xA0,
  kDict = 0xD0,
};

// The smallest of 1, 2, 4 or 8 bytes that holds the value: 255 → 1, 256 → 2, 70000 → 4.
std::size_t width_for(std::uint64_t count) {
  if (count < (std::uint64_t{1} << 8)) return 1;
  if (count < (std::uint64_t{1} << 16)) return 2;
  if (count < (std::uint64_t{1} << 32)) return 4;
  return 8;
}

// Writes the low `width` bytes, most significant first: 0x1234 at width 2 gives 0x12 0x34.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// UTF-8 (already valid in a Value) to UTF-16 code units.
std::vector<std::uint16_t> to_utf16(std::string_view text) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code = 0;
    // The sequence length comes from the lead byte. The inner loop stops at the end of the text,
    // so a sequence cut short uses only the bits it has.
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    // Code points above 0xFFFF become a surrogate pair: 0x1F600 → D83D DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 | (code >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 | (code & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return units;
}

class BinaryWriter {
 public:
  std::vector<std::uint8_t> run(const Value& root) {
    flatten(root);
    // References are object numbers, so their width depends only on the count; up to 255 objects
    // use 1-byte references.
    ref_width_ = width_for(objects_.size());
    out_.assign(kBinaryMagic.begin(), kBinaryMagic.end());
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (std::size_t number = 0; number < objects_.size(); ++number) {
      offsets.push_back(out_.size());
      write_object(number);
    }
    std::uint64_t table_offset = out_.size();
    // Offsets are known only once every object is written. The table start is larger than every
    // offset, so its width fits them all.
    std::size_t offset_width = width_for(table_offset);
    for (std::uint64_t offset : offsets) put_be(out_, offset, offset_width);
    out_.insert(out_.end(), 6, 0);  // unused, sort version
    out_.push_back(static_cast<std::uint8_t>(offset_width));
    out_.push_back(static_cast<std::uint8_t>(ref_width_));
    put_be(out_, objects_.size(), 8);
    // flatten() numbers the root before anything else, so it is object 0.
    put_be(out_, 0, 8);  // the root is always the first object
    put_be(out_, table_offset, 8);
    return std::move(out_);
  }

 private:
  // The identity of a shareable scalar: its kind followed by its bytes.
  static std::optional<std::string> share_key(const Value& value) {
    // The leading kind byte keeps equal bytes of different kinds apart, e.g. the text "a" and the
    // data {'a'} get different keys.
    std::string key(1, static_cast<char>(value.kind()));
    auto raw = [&key](const auto& scalar) { key.append(reinterpret_cast<const char*>(&scalar), sizeof scalar); };
    switch (value.kind()) {
      case Kind::string: key += *value.as_string(); return key;
      case Kind::data: key.append(value.as_data()->begin(), value.as_data()->end()); return key;
      case Kind::integer: {
        auto integer = *value.as_integer();
        // The sign is appended to the bits, so the same bit pattern with a different sign gives a
        // different key.
        raw(integer.bits());
        key += integer.negative() ? '-' : '+';
        return key;
      }
      case Kind::boolean: key += *value.as_boolean() ? '1' : '0'; return key;
      case Kind::real: {
        double real = *value.as_real();
        if (real != real) return std::nullopt;  // NaN equals nothing, not even itself
        if (real == 0) real = 0;                // 0.0 and -0.0 are equal
        raw(real);
        return key;
      }
      case Kind::date: {
        double seconds = value.as_date()->seconds_since_2001;
        if (seconds != seconds) return std::nullopt;
        if (seconds == 0) seconds = 0;
        raw(seconds);
        return key;
      }
      // Any other kind, including uids, arrays and dictionaries, gets no key and is written once
      // per occurrence.
      default: return std::nullopt;
    }
  }

  // Numbers the objects depth-first (dictionary keys before dictionary values), sharing equal
  // scalars, and records each container's child references.
  std::size_t flatten(const Value& value) {
    if (auto key = share_key(value)) {
      // The current object count is stored as this value's number before it is pushed, so any
      // equal scalar seen later maps to this object.
      auto [slot, fresh] = shared_.emplace(std::move(*key), objects_.size());
      if (!fresh) return slot->second;
    }
    std::size_t number = objects_.size();
    objects_.push_back(&value);
    children_.emplace_back();
    std::vector<std::size_t> refs;
    if (const Dictionary* dictionary = value.as_dictionary()) {
      // All keys are numbered before any value, matching the layout the reader expects: keys
      // first, then values.
      for (const auto& entry : *dictionary) refs.push_back(flatten_key(entry.first));
      for (const auto& entry : *dictionary) refs.push_back(flatten(entry.second));
    } else if (const Array* array = value.as_array()) {
      for (const Value& item : *array) refs.push_back(flatten(item));
    }
    // Assigned by index after the recursion, because nested emplace_back calls may reallocate
    // children_ and invalidate any earlier reference into it.
    children_[number] = std::move(refs);
    return number;
  }

  // Looks the name up in the same form share_key gives a string, so a key equal to a string value
  // elsewhere shares that object. Only a new name gets a Value of its own, whose address stays
  // fixed inside its unique_ptr.
  std::size_t flatten_key(const std::string& name) {
    std::string key(1, static_cast<char>(Kind::string));
    key += name;
    if (auto found = shared_.find(key); found != shared_.end()) return found->second;
    key_values_.push_back(std::make_unique<Value>(name));
    return flatten(*key_values_.back());
  }

  void marker_with_count(std::uint8_t marker, std::uint64_t count) {
    // Counts up to 14 fit in the low nibble. From 15 on, the nibble is 0xF and the count follows
    // as an integer object, e.g. 20 items give 0xAF 0x10 0x14.
    if (count < 15) {
      out_.push_back(static_cast<std::uint8_t>(marker | count));
      return;
    }
    out_.push_back(static_cast<std::uint8_t>(marker | 0x0F));
    std::size_t width = width_for(count);
    out_.push_back(static_cast<std::uint8_t>(kInt | std::countr_zero(width)));
    put_be(out_, count, width);
  }

  void real(std::uint8_t marker, double value) {
    out_.push_back(marker);
    put_be(out_, std::bit_cast<std::uint64_t>(value), 8);
  }

  void write_object(std::size_t number) {
    const Value& value = *objects_[number];
    switch (value.kind()) {
      case Kind::boolean: out_.push_back(*value.as_boolean() ? kTrue : kFalse); break;
      case Kind::integer: {
        Integer integer = *value.as_integer();
        // Negative values are written in 8 bytes, which the reader takes as signed.
        if (integer.negative()) {
          out_.push_back(kInt | 3);
          put_be(out_, integer.bits(), 8);
        } else if (integer.bits() >= (std::uint64_t{1} << 63)) {
          out_.push_back(kInt | 4);
          put_be(out_, 0, 8);
          put_be(out_, integer.bits(), 8);
        } else {
          // Otherwise the narrowest width, with log2 of the width in the marker's nibble: 300 →
          // 0x11 0x01 0x2C.
          std::size_t width = width_for(integer.bits());
          out_.push_back(static_cast<std::uint8_t>(kInt | std::countr_zero(width)));
          put_be(out_, integer.bits(), width);
        }
        break;
      }
      // Reals are always written as 8-byte doubles.
      case Kind::real: real(kReal64, *value.as_real()); break;
      case Kind::date: real(kDate, value.as_date()->seconds_since_2001); break;
      case Kind::data: {
        const Data& data = *value.as_data();
        marker_with_count(kData, data.size());
        out_.insert(out_.end(), data.begin(), data.end());
        break;
      }
      case Kind::string: {
        const std::string& text = *value.as_string();
        // ASCII text is stored byte for byte; any other text is stored as UTF-16, with the count
        // in code units, not bytes.
        if (is_ascii(text)) {
          marker_with_count(kAscii, text.size());
          out_.insert(out_.end(), text.begin(), text.end());
        } else {
          auto units = to_utf16(text);
          marker_with_count(kUtf16, units.size());
          for (std::uint16_t unit : units) put_be(out_, unit, 2);
        }
        break;
      }
      case Kind::uid: {
        std::uint64_t n = value.as_uid()->value;
        std::size_t width = width_for(n);
        // The uid marker's nibble is the width minus one.
        out_.push_back(static_cast<std::uint8_t>(kUid | (width - 1)));
        put_be(out_, n, width);
        break;
      }
      case Kind::array: {
        const Array& array = *value.as_array();
        marker_with_count(kArray, array.size());
        write_child_refs(number);
        break;
      }
      case Kind::dictionary: {
        const Dictionary& dictionary = *value.as_dictionary();
        marker_with_count(kDict, dictionary.size());
        write_child_refs(number);
        break;
      }
    }
  }

  void write_child_refs(std::size_t number) {
    // Uses the reference width fixed in run() before any object was written.
    for (std::size_t ref : children_[number]) put_be(out_, ref, ref_width_);
  }

  std::vector<const Value*> objects_;
  std::vector<std::vector<std::size_t>> children_;
  // Dictionary keys are stored as string objects of their own.
  std::vector<std::unique_ptr<Value>> key_values_;
  std::unordered_map<std::string, std::size_t> shared_;
  std::vector<std::uint8_t> out_;
  std::size_t ref_width_ = 1;
};

}  // namespace

std::vector<std::uint8_t> write_binary(const Value& value) { return BinaryWriter{}.run(value); }

}  // namespace plist
