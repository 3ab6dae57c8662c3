#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace korvane::app {

// The one error record the interface ever receives. `kind` and `hint` point into the
// producer's constant tables; only `message` is composed at run time.
struct AppError {
  std::string_view kind;
  std::string message;
  std::string_view hint;
  bool transient = false;
};

// The hint of a file that couldn't be written because its disk is full.
inline constexpr std::string_view free_space_hint = "Free up some disk space on this computer, then try again.";

// Whether a failed file-system call means the disk, or this account's share of it, is full.
bool is_disk_full(const std::error_code& error);

// The value a failed command call is rejected with: {kind, message, hint, transient}.
nlohmann::ordered_json error_to_value(const AppError& error);

// Appends the record as a compact JSON object to `out`.
void error_to_json(const AppError& error, std::string& out);

// Appends `"name":` followed by the record or null; the member is never omitted.
void reason_member_to_json(std::string_view name, const std::optional<AppError>& reason, std::string& out);

}  // namespace korvane::app
