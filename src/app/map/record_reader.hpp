#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::app::map {

using Json = nlohmann::json;

// Largest JSON document read for a map record (configuration files and service answers).
inline constexpr std::size_t kMaxRecordDocumentBytes = 4 * 1024 * 1024;

// A JSON document read for the map records: strict about syntax (no byte-order mark, nothing but
// white space after the value, bounded size and nesting) and remembering which members an object
// held twice, so that a record refuses a repeated key of its own while skipping repeated keys it
// does not define.
class RecordDocument {
 public:
  static std::expected<RecordDocument, std::string> parse(std::string_view text);

  const Json& root() const { return root_; }
  // True when `object` (a value of this document) held `key` more than once.
  bool repeated(const Json& object, std::string_view key) const;

 private:
  friend class RecordDocumentBuilder;
  Json root_;
  std::set<std::pair<const Json::object_t*, std::string>, std::less<>> repeated_;
};

// Reads the members of one record, given as a JSON object or, where the record allows it, as a
// positional array holding exactly one value per member in member order. Each getter reads one
// member; the first fault is kept and later getters give defaults, so a record is read in one
// pass and checked once with `error()`.
class RecordReader {
 public:
  RecordReader(const RecordDocument& document, const Json& value, std::string_view record,
               std::span<const std::string_view> members, bool positional_allowed);

  // A string member that must be present.
  std::string text(std::string_view key);
  // A string member that may be absent, then `fallback`; null is refused.
  std::string text_or(std::string_view key, std::string_view fallback);
  // A string member that may be absent or null.
  std::optional<std::string> optional_text(std::string_view key);
  // An array of strings that may be absent (then empty); null is refused.
  std::vector<std::string> texts(std::string_view key, bool required = false);
  // An integer written without fraction or exponent, within 0..max; must be present.
  std::uint64_t integer(std::string_view key, std::uint64_t max);
  // The same, absent giving `fallback`.
  std::uint64_t integer_or(std::string_view key, std::uint64_t max, std::uint64_t fallback);
  // The same, absent or null giving none.
  std::optional<std::uint64_t> optional_integer(std::string_view key, std::uint64_t max);
  // A number (integer or decimal) that must be present.
  double number(std::string_view key);
  // Null, absent, or an array of exactly N numbers.
  template <std::size_t N>
  std::optional<std::array<double, N>> numbers(std::string_view key) {
    std::optional<std::array<double, N>> out;
    if (const Json* value = nullable(key); value && check_numbers(key, *value, N)) {
      out.emplace();
      for (std::size_t i = 0; i < N; ++i) (*out)[i] = (*value)[i].template get<double>();
    }
    return out;
  }
  // An array member handed over whole (absent: null pointer); null is refused.
  const Json* array(std::string_view key);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Records a fault found by the caller (the first one wins).
  void fail(std::string message);

 private:
  const Json* member(std::string_view key, bool required);
  const Json* nullable(std::string_view key);
  std::optional<std::uint64_t> read_integer(std::string_view key, const Json& value, std::uint64_t max);
  bool check_numbers(std::string_view key, const Json& value, std::size_t count);
  void wrong_type(std::string_view key, const Json& value, std::string_view expected);

  std::vector<std::pair<std::string_view, const Json*>> found_;
  std::string error_;
};

}  // namespace korvane::app::map
