#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/diagnostics/sending/account_service.hpp"

namespace korvane::app::diagnostics::sending {

// How the account service took one anonymous JSON text.
struct Accepted {
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
// Taken, but the answer says it was not kept.
struct NotStored {
  friend bool operator==(const NotStored&, const NotStored&) = default;
};
// Refused for good (400, 413, 415).
struct Refused {
  std::uint16_t status = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
// 429: try again later, after the service's wait in seconds when it gave one.
struct RetryLater {
  std::optional<std::uint64_t> seconds;
  friend bool operator==(const RetryLater&, const RetryLater&) = default;
};
// No answer, or any other status.
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
using SendOutcome = std::variant<Accepted, NotStored, Refused, RetryLater, Failed>;

// Paths of the anonymous diagnostics.
inline constexpr std::string_view reports_path = "/diagnostics/reports";
inline constexpr std::string_view counts_path = "/diagnostics/counts";

// Posts `body` to `path` with the user agent "Korvane/<app_version>" and no account
// credentials; every failure is an outcome. Each call uses a client of its own.
asio::awaitable<SendOutcome> send_json(asio::thread_pool& pool, const AccountService& service, const std::string& body,
                                       std::string_view path, std::string_view app_version);

// The answer's body, blanks (U+0020) removed, holds "stored":false somewhere.
bool says_not_stored(std::string_view body);
// A Retry-After value in whole seconds: an optional "+" and decimal digits that fit 64 bits;
// none for anything else (the HTTP-date form included).
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

}  // namespace korvane::app::diagnostics::sending
