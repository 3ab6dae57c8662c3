/*
 * Builds the JSON texts that command results and rejections carry.
 */
#include "app/dispatch/command_result.hpp"


#include "base/json/write.hpp"

namespace korvane::app {

std::string json_null() { return "null"; }

std::string json_string(std::string_view text) {
  std::string out;
  base::json::append_string(out, text);
  return out;
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

std::string json_text(const nlohmann::ordered_json& value) {
  // An indent of -1 gives compact output, and invalid UTF-8 inside strings is replaced instead of
  // raising an error.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvane::app
