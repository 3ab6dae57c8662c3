/*
 * Recognises file-system errors that mean a full disk, and writes the AppError record as JSON,
 * either as a value or appended to a text.
 */
#include "app/error.hpp"

#include <cerrno>

#include "base/json/write.hpp"

namespace korvane::app {

bool is_disk_full(const std::error_code& error) {
  // EDQUOT, a full quota, also counts, but only in the generic and system categories, so a code
  // with the same number in another category is not taken for it.
  if (error == std::errc::no_space_on_device) return true;
  return error.value() == EDQUOT && (error.category() == std::generic_category() || error.category() == std::system_category());
}

nlohmann::ordered_json error_to_value(const AppError& error) {
  // ordered_json keeps the members in insertion order: kind, message, hint, transient.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["kind"] = error.kind;
  value["message"] = error.message;
  value["hint"] = error.hint;
  value["transient"] = error.transient;
  return value;
}

void error_to_json(const AppError& error, std::string& out) {
  base::json::append_error_record(out, error.kind, error.message, error.hint, error.transient);
}

void reason_member_to_json(std::string_view name, const std::optional<AppError>& reason, std::string& out) {
  base::json::append_string(out, name);
  out += ':';
  if (reason) {
    error_to_json(*reason, out);
  } else {
    out += "null";
  }
}

}  // namespace korvane::app
