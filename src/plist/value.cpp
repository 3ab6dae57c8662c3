/*
 * Integer keeps 64 bits plus a negative flag. Dictionary keeps entries in insertion order in a
 * vector and adds a hash index from key to position once the size exceeds kIndexThreshold.
 * position() is the single lookup every other member goes through, using the index when it is
 * active and a linear scan otherwise, so every change to entries_ must keep index_ in step.
 */
#include "plist/value.hpp"

#include <limits>

namespace plist {

// A negative value's bits are its int64 pattern, so only non-negative values above the int64
// maximum are refused.
std::optional<std::int64_t> Integer::to_i64() const {
  if (!negative_ && bits_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(bits_);
}

std::optional<std::uint64_t> Integer::to_u64() const {
  if (negative_) return std::nullopt;
  return bits_;
}

std::string Integer::to_string() const {
  // Negative values print by reinterpreting the bits as int64, and others print as unsigned.
  if (negative_) return std::to_string(static_cast<std::int64_t>(bits_));
  return std::to_string(bits_);
}

Dictionary::Dictionary() = default;
// Built through insert, so a repeated key keeps its first position and takes its last value.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) insert(key, value);
}
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

std::optional<std::size_t> Dictionary::position(std::string_view key) const {
  if (entries_.size() > kIndexThreshold) {
    auto found = index_.find(std::string(key));
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return std::nullopt;
}

const Value* Dictionary::find(std::string_view key) const {
  auto at = position(key);
  return at ? &entries_[*at].second : nullptr;
}

Value* Dictionary::find(std::string_view key) {
  auto at = position(key);
  return at ? &entries_[*at].second : nullptr;
}

Value& Dictionary::insert(std::string key, Value value) {
  // An existing key has its value replaced where it stands, so order and size are unchanged.
  if (auto at = position(key)) {
    entries_[*at].second = std::move(value);
    return entries_[*at].second;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // The first insert that crosses the threshold finds index_ empty and builds it whole. Later
  // inserts add one entry each.
  if (entries_.size() > kIndexThreshold) {
    if (index_.empty())
      rebuild_index();
    else
      index_.emplace(entries_.back().first, entries_.size() - 1);
  }
  return entries_.back().second;
}

bool Dictionary::erase(std::string_view key) {
  auto at = position(key);
  if (!at) return false;
  // Erasing shifts every later position, so the index is rebuilt whole. The rebuild clears it once
  // the size falls back to the threshold.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
  rebuild_index();
  return true;
}

void Dictionary::rebuild_index() {
  index_.clear();
  if (entries_.size() <= kIndexThreshold) return;
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

// Order is ignored: equal sizes plus a matching value for every key of a.
bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::real: return "real";
    case Kind::boolean: return "boolean";
    case Kind::data: return "data";
    case Kind::date: return "date";
    case Kind::array: return "array";
    case Kind::dictionary: return "dictionary";
    case Kind::uid: return "uid";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

}  // namespace plist
