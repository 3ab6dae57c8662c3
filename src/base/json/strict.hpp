#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Decides whether a repeated member `key` is accepted (the last value is kept) in the object at
// `path`: the member names leading from the root to that object, an array element adding "".
using DuplicatePolicy = std::function<bool(std::span<const std::string> path, std::string_view key)>;

struct ParseOptions {
  bool allow_bom = false;         // a leading UTF-8 byte-order mark
  std::size_t max_depth = 128;    // nesting of arrays and objects
  DuplicatePolicy allow_duplicate;  // none: every repeated member is an error
};

struct ParseError {
  std::string message;
  std::size_t byte_offset = 0;
};

// Parses a whole JSON text strictly: a duplicate member name, text after the value, a BOM
// (unless allowed) or nesting beyond the limit is an error, never silently accepted.
template <typename BasicJson = Json>
std::expected<BasicJson, ParseError> parse_strict(std::string_view text, ParseOptions options = {});

// The reader's description of a value's type, as used in "invalid type" errors:
// `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Json& value);
std::string describe(const OrderedJson& value);

// Integer-only readers: a float (even 3.0), a string or a value out of range is rejected.
template <typename BasicJson>
std::optional<std::uint64_t> as_u64(const BasicJson& value) {
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.template get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

template <typename BasicJson>
std::optional<std::int64_t> as_i64(const BasicJson& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

// --- implementation ---------------------------------------------------------------------

namespace detail {

template <typename BasicJson>
class StrictSax {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  StrictSax(BasicJson& root, std::size_t max_depth, DuplicatePolicy allow_duplicate)
      : dom_(root, false), max_depth_(max_depth), allow_duplicate_(std::move(allow_duplicate)) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter(true)) return false;
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    auto& frame = frames_.back();
    if (!frame.keys.insert(k).second && !(allow_duplicate_ && allow_duplicate_(path_, k))) {
      error_ = "duplicate member \"" + k + "\"";
      return false;
    }
    frame.last_key = k;
    return dom_.key(k);
  }
  bool end_object() {
    leave();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter(false) && dom_.start_array(n); }
  bool end_array() {
    leave();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    position_ = position;
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t position() const { return position_; }

 private:
  struct Frame {
    bool object = false;
    std::string last_key;
    std::unordered_set<std::string> keys;
  };

  bool enter(bool object) {
    if (frames_.size() + 1 > max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    if (!frames_.empty()) path_.push_back(frames_.back().object ? frames_.back().last_key : std::string());
    frames_.push_back(Frame{object, {}, {}});
    return true;
  }
  void leave() {
    frames_.pop_back();
    if (!frames_.empty()) path_.pop_back();
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
  std::size_t max_depth_;
  DuplicatePolicy allow_duplicate_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // the member names leading to the innermost open container
  std::string error_;
  std::size_t position_ = 0;
};

}  // namespace detail

template <typename BasicJson>
std::expected<BasicJson, ParseError> parse_strict(std::string_view text, ParseOptions options) {
  if (text.starts_with("\xEF\xBB\xBF") && !options.allow_bom) {
    return std::unexpected(ParseError{"unexpected byte-order mark at the start", 0});
  }
  BasicJson root;
  detail::StrictSax<BasicJson> sax(root, options.max_depth, std::move(options.allow_duplicate));
  const bool ok = BasicJson::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    std::string message = sax.error().empty() ? std::string("invalid JSON") : sax.error();
    return std::unexpected(ParseError{std::move(message), sax.position()});
  }
  return root;
}

}  // namespace korvane::base::json
