/*
 * Serialises an UpdateStatus into the compact JSON the updates page receives. Every member is
 * written in a fixed order, with null for empty optionals, and the enum values become lowercase
 * words.
 */
#include "app/updates/update_status.hpp"

#include "base/json/write.hpp"

namespace korvane::app::updates {
namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    base::json::append_string(out, *text);
  } else {
    out += "null";
  }
}

void append_optional_number(std::string& out, const std::optional<std::uint64_t>& number) {
  out += number ? std::to_string(*number) : "null";
}

}  // namespace

std::string_view phase_word(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::checking: return "checking";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::ready: return "ready";
    case UpdatePhase::failed: return "failed";
  }
  // Reached only for a value outside the enumerators, which is then written as idle.
  return "idle";
}

std::string_view trigger_word(UpdateTrigger trigger) {
  // Any trigger other than manual is written as background.
  return trigger == UpdateTrigger::manual ? "manual" : "background";
}

std::string write_update_status_json(const UpdateStatus& status) {
  std::string out = R"({"state":)";
  base::json::append_string(out, phase_word(status.state));
  out += R"(,"trigger":)";
  base::json::append_string(out, trigger_word(status.trigger));
  out += R"(,"version":)";
  append_optional_text(out, status.version);
  out += R"(,"notes":)";
  append_optional_text(out, status.notes);
  // downloaded is not optional, so it is always written as a number, 0 before any chunk arrives.
  out += R"(,"downloaded":)" + std::to_string(status.downloaded);
  out += R"(,"total":)";
  append_optional_number(out, status.total);
  out += R"(,"checked_at":)";
  append_optional_number(out, status.checked_at);
  out += ',';
  // reason_member_to_json writes both the key and its value; the comma before it separates it from
  // checked_at.
  reason_member_to_json("reason", status.reason, out);
  out += '}';
  return out;
}

}  // namespace korvane::app::updates
