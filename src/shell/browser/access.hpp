#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::shell::browser {

// Who may talk to the browser shell: a page of its own origin, holding the run's token for
// everything but the page's own files (which hold no secret).
class AccessRule {
 public:
  AccessRule(std::uint16_t port, std::string token);

  // The request's headers and the token it presented (in its query or its path), as far as
  // they were sent.
  struct Request {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> token;
  };

  // Why the request is refused (answered with 403), or nothing when it may go on. Without
  // `needs_token` a request may come without a token, but a wrong one is still refused.
  std::optional<std::string> refusal(const Request& request, bool needs_token) const;

  // Whether the request presented the run's token.
  bool shows_token(const Request& request) const;

  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }

 private:
  std::string token_;
  std::string host_;
  std::string origin_;
};

// A new run's token: 32 random hexadecimal digits from the system's strong random source.
std::string new_token();

}  // namespace korvane::shell::browser
