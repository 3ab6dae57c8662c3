/*
 * Builds the type descriptions used in invalid-type errors, from one template shared by both JSON
 * flavours so that ordered and unordered documents are described alike.
 */
#include "base/json/strict.hpp"

#include "base/number_format.hpp"

namespace korvane::base::json {
namespace {

template <typename BasicJson>
std::string describe_value(const BasicJson& value) {
  // Scalars carry their value: a string goes through dump, so it arrives quoted and escaped, and a
  // float goes through format_shortest. Containers give only their kind.
  switch (value.type()) {
    case nlohmann::detail::value_t::string: return "string " + value.dump();
    case nlohmann::detail::value_t::boolean: return std::string("boolean `") + (value.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::detail::value_t::number_integer:
      return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case nlohmann::detail::value_t::number_unsigned:
      return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case nlohmann::detail::value_t::number_float:
      return "floating point `" + format_shortest(value.template get<double>()) + "`";
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::array: return "sequence";
    case nlohmann::detail::value_t::object: return "map";
    // Binary and discarded values fall through to the plain word.
    default: return "value";
  }
}

}  // namespace

std::string describe(const Json& value) { return describe_value(value); }
std::string describe(const OrderedJson& value) { return describe_value(value); }

}  // namespace korvane::base::json
