#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/coordinate.hpp"

// Readers that turn one JSON value of a command's arguments into a typed value, with the
// texts of a strict deserialiser: "invalid type: string \"x\", expected a boolean",
// "missing field `tick_ms`", "invalid value: integer `-1`, expected u32".
namespace korvane::app::json_reader {

using Json = nlohmann::json;
using Result = std::expected<void, std::string>;

std::string invalid_type(const Json& value, std::string_view expected);

Result read(const Json& value, std::string& out);
Result read(const Json& value, bool& out);
Result read(const Json& value, double& out);  // any JSON number
Result read(const Json& value, std::uint32_t& out);  // integers only
Result read(const Json& value, std::uint64_t& out);  // integers only
Result read(const Json& value, CoordinateDto& out);

// null reads as none.
template <typename T>
Result read(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto read_inner = read(value, inner); !read_inner) return read_inner;
  out = std::move(inner);
  return {};
}

template <typename T>
Result read(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    if (auto read_item = read(element, item); !read_item) return read_item;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Reads the members of one JSON object in turn; after the first failure the other reads are
// skipped and `error` tells what failed. A non-object value fails at once. Members that no
// read names are ignored.
class StructReader {
 public:
  StructReader(const Json& value, std::string_view expected);
  // Also reads the struct as a JSON array of exactly `elements` values, one per field in the
  // order of the reads; another length fails with "invalid length 3, expected struct X with 4
  // elements". Only for structs whose fields are all required.
  StructReader(const Json& value, std::string_view expected, std::size_t elements);

  // A required member: absent fails with "missing field `name`".
  template <typename T>
  StructReader& field(std::string_view name, T& out) {
    if (!error_) {
      const Json* member = find(name);
      if (!member) {
        error_ = "missing field `" + std::string(name) + "`";
      } else if (auto read_member = read(*member, out); !read_member) {
        error_ = std::move(read_member.error());
      }
    }
    return *this;
  }

  // A member with a default: absent keeps `out` as it is; null is read like any other value.
  template <typename T>
  StructReader& defaulted_field(std::string_view name, T& out) {
    if (!error_) {
      if (const Json* member = find(name)) {
        if (auto read_member = read(*member, out); !read_member) error_ = std::move(read_member.error());
      }
    }
    return *this;
  }

  // An optional member: absent or null reads as none.
  template <typename T>
  StructReader& optional_field(std::string_view name, std::optional<T>& out) {
    if (!error_) {
      const Json* member = find(name);
      if (!member) {
        out.reset();
      } else if (auto read_member = read(*member, out); !read_member) {
        error_ = std::move(read_member.error());
      }
    }
    return *this;
  }

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  const Json* find(std::string_view name);

  const Json& value_;
  std::optional<std::string> error_;
  // The next element to read of an array form.
  std::size_t position_ = 0;
};

}  // namespace korvane::app::json_reader
