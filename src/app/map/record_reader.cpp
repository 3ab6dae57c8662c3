/*
 * Parses JSON through the library's SAX interface into a tree, noting each member an object held
 * twice. RecordReader then binds one record's fixed member names to values of that tree and
 * converts them with typed getters. The builder keeps a stack of pointers to the open containers
 * and writes each value into the slot the last event chose. Repeated members are remembered by
 * their object's address.
 */
#include "app/map/record_reader.hpp"

#include <algorithm>

#include "base/json/strict.hpp"

namespace korvane::app::map {

// Builds the document value by value (as the library's own tree builder does), keeping the
// first value of a repeated member and noting the repetition.
class RecordDocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Counts kept and dropped containers alike, so at most 64 may be open at once.
  static constexpr std::size_t kMaxDepth = 64;

  explicit RecordDocumentBuilder(RecordDocument& document) : document_(document) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return place(Json(v)); }
  bool string(string_t& v) { return place(Json(std::move(v))); }
  // Binary values cannot come from JSON text; returning false stops the parse.
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (discarding_ > 0) return true;
    auto* object = stack_.back()->get_ptr<Json::object_t*>();
    if (object->contains(k)) {
      // For {"a":1,"a":2} the member keeps 1, and the pair (object, "a") is recorded.
      document_.repeated_.emplace(object, k);
      discard_next_ = true;  // the first value stays; the repeated one is read and dropped
      return true;
    }
    // operator[] inserts a null member now; the value that follows fills it through key_.
    key_ = &(*object)[k];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = std::string(ex.what()) + " at byte " + std::to_string(position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Where the next value goes: the root, the end of the open array, or the member just named.
  Json* slot() {
    // Dropped values all land in scratch_, which is overwritten each time.
    if (discarding_ > 0 || discard_next_) return &scratch_;
    if (stack_.empty()) return &document_.root_;
    Json* parent = stack_.back();
    if (parent->is_array()) {
      // A null placeholder is appended and filled in place. Nothing is appended to an array while
      // one of its children is open, so the child's pointer on the stack stays valid.
      parent->push_back(nullptr);
      return &parent->back();
    }
    return std::exchange(key_, nullptr);
  }

  bool place(Json value) {
    if (discarding_ == 0) {
      *slot() = std::move(value);
      // A dropped scalar ends the drop of its repeated member.
      discard_next_ = false;
    }
    return true;
  }

  bool open(Json value) {
    // With 64 containers open, the next one fails, whether it is kept or dropped.
    if (stack_.size() + discarding_ >= kMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    // A container that opens a dropped member, or sits inside one, is only counted. discard_next_
    // is cleared because the count now tracks the drop.
    if (discarding_ > 0 || discard_next_) {
      discard_next_ = false;
      ++discarding_;
      return true;
    }
    Json* target = slot();
    *target = std::move(value);
    stack_.push_back(target);
    return true;
  }

  bool close() {
    // Closing a dropped container only lowers the count; the stack is left as it was.
    if (discarding_ > 0) {
      --discarding_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  RecordDocument& document_;
  std::vector<Json*> stack_;
  Json* key_ = nullptr;
  Json scratch_;
  bool discard_next_ = false;
  std::size_t discarding_ = 0;  // open containers inside a dropped repeated member
  std::string error_;
};

std::expected<RecordDocument, std::string> RecordDocument::parse(std::string_view text) {
  if (text.size() > kMaxRecordDocumentBytes)
    return std::unexpected("the document is larger than " + std::to_string(kMaxRecordDocumentBytes) + " bytes");
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("unexpected byte-order mark at the start"));
  RecordDocument document;
  RecordDocumentBuilder builder(document);
  // The strict flag makes any content after the first value an error.
  if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true))
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return document;
}

bool RecordDocument::repeated(const Json& object, std::string_view key) const {
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (!members) return false;
  // Matches by object address, so only objects inside this document's own tree can match.
  return std::ranges::any_of(repeated_, [&](const auto& entry) { return entry.first == members && entry.second == key; });
}

RecordReader::RecordReader(const RecordDocument& document, const Json& value, std::string_view record,
                           std::span<const std::string_view> members, bool positional_allowed) {
  if (value.is_object()) {
    for (const auto name : members) {
      // Only repeats of the record's own member names fail; repeated keys the record does not
      // define are skipped.
      if (document.repeated(value, name)) {
        fail("duplicate field `" + std::string(name) + "`");
        return;
      }
      const auto found = value.find(name);
      // An absent member is kept as a null pointer, which member() reports as missing.
      found_.emplace_back(name, found == value.end() ? nullptr : &*found);
    }
    return;
  }
  if (value.is_array() && positional_allowed) {
    // For members {a, b}, the array [1, 2] binds a to 1 and b to 2, while [1] fails with invalid
    // length 1.
    if (value.size() != members.size()) {
      fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record) + " with " +
           std::to_string(members.size()) + " elements");
      return;
    }
    for (std::size_t i = 0; i < members.size(); ++i) found_.emplace_back(members[i], &value[i]);
    return;
  }
  // Any other value fails, including an array when positions are not allowed.
  fail("invalid type: " + base::json::describe(value) + ", expected struct " + std::string(record));
}

void RecordReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

void RecordReader::wrong_type(std::string_view key, const Json& value, std::string_view expected) {
  fail("`" + std::string(key) + "`: invalid type: " + base::json::describe(value) + ", expected " + std::string(expected));
}

const Json* RecordReader::member(std::string_view key, bool required) {
  // After the first fault, every getter sees nothing and returns its default, adding no further
  // error.
  if (!ok()) return nullptr;
  const auto found = std::ranges::find(found_, key, &std::pair<std::string_view, const Json*>::first);
  const Json* value = found == found_.end() ? nullptr : found->second;
  if (!value && required) fail("missing field `" + std::string(key) + "`");
  return value;
}

const Json* RecordReader::nullable(std::string_view key) {
  const Json* value = member(key, false);
  // Null counts as absent for the nullable getters; other getters see it and reject its type.
  return value && value->is_null() ? nullptr : value;
}

std::string RecordReader::text(std::string_view key) {
  const Json* value = member(key, true);
  if (!value) return {};
  if (!value->is_string()) {
    wrong_type(key, *value, "a string");
    return {};
  }
  return value->get<std::string>();
}

std::string RecordReader::text_or(std::string_view key, std::string_view fallback) {
  const Json* value = member(key, false);
  if (!value) return std::string(fallback);
  if (!value->is_string()) {
    wrong_type(key, *value, "a string");
    // A value of the wrong type gives an empty string, not the fallback.
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) {
  const Json* value = nullable(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    wrong_type(key, *value, "a string");
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::vector<std::string> RecordReader::texts(std::string_view key, bool required) {
  std::vector<std::string> out;
  // When the member is not required, array() already refuses a non-array and records the fault,
  // which !ok() then catches.
  const Json* value = required ? member(key, true) : array(key);
  if (!value || !ok()) return out;
  if (!value->is_array()) {
    wrong_type(key, *value, "a sequence");
    return out;
  }
  for (const auto& item : *value) {
    if (!item.is_string()) {
      wrong_type(key, item, "a string");
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::uint64_t> RecordReader::read_integer(std::string_view key, const Json& value, std::uint64_t max) {
  const std::string expected = "an integer from 0 to " + std::to_string(max);
  // A number written with a fraction or exponent, such as 1.0, is parsed as a float and fails here
  // as the wrong type.
  if (!value.is_number_integer()) {
    wrong_type(key, value, expected);
    return std::nullopt;
  }
  const auto number = base::json::as_u64(value);
  // A number for which as_u64 gives nothing, or one above max, is an invalid value rather than a
  // wrong type.
  if (!number || *number > max) {
    fail("`" + std::string(key) + "`: invalid value: " + base::json::describe(value) + ", expected " + expected);
    return std::nullopt;
  }
  return number;
}

std::uint64_t RecordReader::integer(std::string_view key, std::uint64_t max) {
  const Json* value = member(key, true);
  return value ? read_integer(key, *value, max).value_or(0) : 0;
}

std::uint64_t RecordReader::integer_or(std::string_view key, std::uint64_t max, std::uint64_t fallback) {
  const Json* value = member(key, false);
  // For tile_size with max UINT32_MAX and fallback 512: absent gives 512, and 256 gives 256. A
  // string records a fault and gives 512.
  return value ? read_integer(key, *value, max).value_or(fallback) : fallback;
}

std::optional<std::uint64_t> RecordReader::optional_integer(std::string_view key, std::uint64_t max) {
  const Json* value = nullable(key);
  return value ? read_integer(key, *value, max) : std::nullopt;
}

double RecordReader::number(std::string_view key) {
  const Json* value = member(key, true);
  if (!value) return 0;
  if (!value->is_number()) {
    wrong_type(key, *value, "a number");
    return 0;
  }
  return value->get<double>();
}

bool RecordReader::check_numbers(std::string_view key, const Json& value, std::size_t count) {
  if (!value.is_array()) {
    // With count 4, the message says the value was expected to be 4 numbers.
    wrong_type(key, value, std::to_string(count) + " numbers");
    return false;
  }
  if (value.size() != count) {
    fail("`" + std::string(key) + "`: invalid length " + std::to_string(value.size()) + ", expected " +
         std::to_string(count) + " numbers");
    return false;
  }
  for (const auto& item : value) {
    if (!item.is_number()) {
      wrong_type(key, item, "a number");
      return false;
    }
  }
  return true;
}

const Json* RecordReader::array(std::string_view key) {
  const Json* value = member(key, false);
  // Null is not an array, so a null member is refused here.
  if (value && !value->is_array()) {
    wrong_type(key, *value, "a sequence");
    return nullptr;
  }
  return value;
}

}  // namespace korvane::app::map
