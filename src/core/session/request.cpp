/*
 * Maps a request payload to the command name that failure reports carry, and a link state to the
 * kind word those reports carry.
 */
#include "core/session/request.hpp"

#include <array>

namespace korvane::core::session {

std::string_view request_name(const RequestPayload& payload) {
  static constexpr std::array<std::string_view, 8> names = {"set_location", "start_route", "deactivate", "suspend",
                                                            "resume",       "reset",       "reconnect",  "shutdown"};
  // Indexes by variant position, so this list must keep the order of the alternatives in
  // RequestPayload.
  return names[payload.index()];
}

std::string_view SessionRequest::name() const { return request_name(payload); }

std::optional<std::string_view> link_kind_word(const LinkState& link) {
  if (std::holds_alternative<link::Retrying>(link)) return "retrying";
  if (std::holds_alternative<link::Fault>(link)) return "fault";
  if (std::holds_alternative<link::Blocked>(link)) return "blocked";
  return std::nullopt;
}

}  // namespace korvane::core::session
