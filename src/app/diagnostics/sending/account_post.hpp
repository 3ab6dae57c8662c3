#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/diagnostics/sending/account_service.hpp"
#include "base/http/client.hpp"

namespace korvane::app::diagnostics::sending {

// How one JSON text is posted to the account service.
struct AccountPost {
  std::string path;  // beginning with "/"
  std::string body;
  std::optional<std::string> user_agent;    // none: the client sets none of its own
  std::optional<std::string> bearer_token;  // none: no Authorization header
  bool read_body = false;                   // keep the body of a 2xx answer
};

// What came back: the status and headers, and the body of a 2xx answer when asked for (empty
// when it could not be read to the end).
struct AccountAnswer {
  long status = 0;
  base::http::Headers headers;
  std::string body;
};

// The most answer bytes kept; a longer answer counts as unreadable.
inline constexpr std::size_t max_answer_bytes = 1 << 20;

// Posts on the blocking pool: method POST, the service's address followed by the path, the
// content type "application/json", no cookies. None when there is no service address, the
// request cannot be made or no answer came (connection, TLS, time-out).
asio::awaitable<std::optional<AccountAnswer>> post_to_account(asio::thread_pool& pool, const AccountService& service,
                                                              const AccountPost& post);

// Whether a 2xx status.
inline bool is_success(long status) { return status >= 200 && status <= 299; }
// The statuses that refuse a request for good: 400, 413 and 415.
inline bool is_refusal(long status) { return status == 400 || status == 413 || status == 415; }

}  // namespace korvane::app::diagnostics::sending
