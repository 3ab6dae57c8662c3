/*
 * Posts one JSON text to the account service from a thread of the blocking pool. It returns the
 * status, the headers and, when asked for, a 2xx body. post_to_account wraps post_blocking, which
 * checks the address and header texts, builds a fresh client with the service's time-outs and the
 * answer cap, and streams the answer through two callbacks.
 */
#include "app/diagnostics/sending/account_post.hpp"

#include <algorithm>

#include "base/async/blocking.hpp"

namespace korvane::app::diagnostics::sending {
namespace {

// Accepts tab and every character from space up except DEL, so a CR or LF can never end a header
// early.
bool is_header_value(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

std::optional<AccountAnswer> post_blocking(const AccountService& service, const AccountPost& post) {
  if (service.base_url.empty()) return std::nullopt;
  base::http::ClientBuilder builder;
  builder.connect_timeout(service.connect_timeout).timeout(service.timeout).max_body_bytes(max_answer_bytes);
  if (post.user_agent) {
    if (!is_header_value(*post.user_agent)) return std::nullopt;
    builder.user_agent(*post.user_agent);
  }
  if (post.bearer_token && !is_header_value(*post.bearer_token)) return std::nullopt;
  const base::http::Client client = builder.build();

  base::http::Request request;
  request.method = "POST";
  request.url = service.base_url + post.path;
  request.headers.emplace_back("Content-Type", "application/json");
  if (post.bearer_token) request.headers.emplace_back("Authorization", "Bearer " + *post.bearer_token);
  request.body = post.body;
  request.max_body_bytes = max_answer_bytes;
  // Redirects would carry the body (and a token) elsewhere.
  request.redirects = base::http::Redirects::same_origin;

  std::optional<AccountAnswer> answer;
  std::string body;
  // Runs once the status line and headers are in; its result decides whether the body is read, so
  // a non-2xx or unwanted answer keeps no body.
  const auto on_head = [&](long status, const base::http::Headers& headers) {
    answer = AccountAnswer{status, headers, {}};
    return post.read_body && is_success(status);
  };
  const auto on_chunk = [&](std::span<const char> chunk) {
    body.append(chunk.data(), chunk.size());
    return true;
  };
  const auto sent = client.stream(request, on_chunk, {}, on_head);
  // No head means no answer at all, for example a refused connection or a time-out.
  if (!answer) return std::nullopt;
  // A body that could not be read to the end counts as empty.
  if (sent) answer->body = std::move(body);
  return answer;
}

}  // namespace

asio::awaitable<std::optional<AccountAnswer>> post_to_account(asio::thread_pool& pool, const AccountService& service,
                                                              const AccountPost& post) {
  // The captured references stay valid because this coroutine waits until the blocking work has
  // finished.
  auto work = [&service, &post] { return post_blocking(service, post); };
  co_return co_await base::run_blocking(pool, std::move(work));
}

}  // namespace korvane::app::diagnostics::sending
