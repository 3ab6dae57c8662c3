/*
 * Writes compact JSON fragments into a caller's buffer, relying on nlohmann::json to escape
 * strings and print numbers.
 */
#include "base/json/write.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace korvane::base::json {

void append_string(std::string& out, std::string_view text) {
  // Indent -1 keeps the literal on one line, false leaves non-ASCII characters unescaped, and the
  // replace handler keeps bad UTF-8 from throwing here.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_number(std::string& out, double value) {
  // JSON has no literal for NaN or infinity, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += nlohmann::json(value).dump();
}

void append_error_record(std::string& out, std::string_view kind, std::string_view message, std::string_view hint,
                         bool transient) {
  out += "{\"kind\":";
  append_string(out, kind);
  out += ",\"message\":";
  append_string(out, message);
  out += ",\"hint\":";
  append_string(out, hint);
  out += transient ? ",\"transient\":true}" : ",\"transient\":false}";
}

}  // namespace korvane::base::json
