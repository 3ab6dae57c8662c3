/*
 * Reads JSON values into the typed values of command arguments, with rejection texts phrased like
 * a strict deserialiser. Scalars must have the exact JSON type, and the unsigned readers accept
 * only integers that fit the target width. StructReader walks a record's members by name, or by
 * position in its array form, and keeps only the first failure.
 */
#include "app/dispatch/json_reader.hpp"

#include <limits>

#include "base/json/strict.hpp"

namespace korvane::app::json_reader {
namespace {

template <typename Unsigned>
Result read_unsigned(const Json& value, Unsigned& out, std::string_view name) {
  // Floats are refused even when they are whole numbers, so 3.0 is an invalid type for u32 while 3
  // reads.
  if (value.is_number_float() || !value.is_number()) return std::unexpected(invalid_type(value, name));
  const auto number = base::json::as_u64(value);
  // A number as_u64 cannot give, or one above the target's maximum, such as 4294967296 for u32, is
  // refused rather than truncated.
  if (!number || *number > std::numeric_limits<Unsigned>::max()) {
    return std::unexpected("invalid value: " + base::json::describe(value) + ", expected " + std::string(name));
  }
  // The check above guarantees the value fits, so this cast loses nothing.
  out = static_cast<Unsigned>(*number);
  return {};
}

}  // namespace

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + base::json::describe(value) + ", expected " + std::string(expected);
}

Result read(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Result read(const Json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Result read(const Json& value, double& out) {
  // Integers are accepted as well and are converted to double.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  out = value.get<double>();
  return {};
}

Result read(const Json& value, std::uint32_t& out) { return read_unsigned(value, out, "u32"); }
Result read(const Json& value, std::uint64_t& out) { return read_unsigned(value, out, "u64"); }

Result read(const Json& value, CoordinateDto& out) {
  // The coordinate reader's error text is passed through unchanged.
  auto coordinate = coordinate_from_json(value);
  if (!coordinate) return std::unexpected(std::move(coordinate.error()));
  out = *coordinate;
  return {};
}

StructReader::StructReader(const Json& value, std::string_view expected) : value_(value) {
  // Setting the error here makes every later field read skip its work, so find is never reached
  // for a non-object.
  if (!value.is_object()) error_ = invalid_type(value, expected);
}

StructReader::StructReader(const Json& value, std::string_view expected, std::size_t elements) : value_(value) {
  // Only the length is checked here; find matches the elements to the reads by position.
  if (value.is_array()) {
    if (value.size() != elements) {
      error_ = "invalid length " + std::to_string(value.size()) + ", expected " + std::string(expected) + " with " +
               std::to_string(elements) + " elements";
    }
  } else if (!value.is_object()) {
    error_ = invalid_type(value, expected);
  }
}

const Json* StructReader::find(std::string_view name) {
  // In array form the name is ignored and each call takes the next element. Running past the end
  // counts as absent, so a required field reports a missing field.
  if (value_.is_array()) return position_ < value_.size() ? &value_[position_++] : nullptr;
  const auto member = value_.find(name);
  return member == value_.end() ? nullptr : &*member;
}

}  // namespace korvane::app::json_reader
