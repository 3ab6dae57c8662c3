/*
 * Posts an anonymous JSON text and sorts the service's answer into a SendOutcome. A 2xx is
 * Accepted unless its body says "stored":false, and 400, 413 and 415 are Refused. A 429 is
 * RetryLater with its Retry-After seconds, and anything else, or no answer, is Failed.
 */
#include "app/diagnostics/sending/send_json.hpp"

#include <algorithm>
#include <charconv>

#include "app/diagnostics/sending/account_post.hpp"

namespace korvane::app::diagnostics::sending {
namespace {

constexpr long too_many_requests = 429;

SendOutcome sort_answer(const std::optional<AccountAnswer>& answer) {
  if (!answer) return Failed{};
  if (is_success(answer->status)) {
    if (says_not_stored(answer->body)) return NotStored{};
    return Accepted{};
  }
  if (is_refusal(answer->status)) return Refused{static_cast<std::uint16_t>(answer->status)};
  if (answer->status == too_many_requests) {
    // A Response is built from the answer only to reuse its header lookup.
    base::http::Response head{answer->status, answer->headers, {}};
    const auto value = head.header("Retry-After");
    return RetryLater{value ? retry_after_seconds(*value) : std::nullopt};
  }
  return Failed{};
}

}  // namespace

// Bytes of invalid UTF-8 are all above 0x7F, so searching the raw bytes finds exactly what
// searching the text with replacement characters would.
bool says_not_stored(std::string_view body) {
  std::string text(body);
  // Only spaces are removed: "stored": false matches, but a tab or line break before false does
  // not.
  std::erase(text, ' ');
  return text.find(R"("stored":false)") != std::string::npos;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  if (!std::ranges::all_of(value, [](char c) { return c >= 0x21 && c <= 0x7E; })) return std::nullopt;
  // std::from_chars takes no leading "+", so it is stripped first: "+5" gives 5, and "+" alone is
  // left empty and refused.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // A value above 18446744073709551615 fails here as out of range.
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

asio::awaitable<SendOutcome> send_json(asio::thread_pool& pool, const AccountService& service, const std::string& body,
                                       std::string_view path, std::string_view app_version) {
  AccountPost post;
  post.path = std::string(path);
  post.body = body;
  post.user_agent = "Korvane/" + std::string(app_version);
  post.read_body = true;
  const auto answer = co_await post_to_account(pool, service, post);
  co_return sort_answer(answer);
}

}  // namespace korvane::app::diagnostics::sending
