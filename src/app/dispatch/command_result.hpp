#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/error.hpp"

namespace korvane::app {

// What a command body gives: its result as one JSON text, or the error the call is rejected
// with.
using CommandResult = std::expected<std::string, AppError>;

// Result helpers: the literal null, a JSON string, a boolean, a record written in order.
std::string json_null();
std::string json_string(std::string_view text);
std::string json_bool(bool value);
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace korvane::app
