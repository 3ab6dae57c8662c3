#include "base/json/write.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace korvane::base::json {

void append_string(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += nlohmann::json(value).dump();
}

}  // namespace korvane::base::json
