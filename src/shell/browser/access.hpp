#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::shell::browser {

// Who may talk to the browser shell: a page of its own origin that holds the run's token.
class AccessRule {
 public:
  AccessRule(std::uint16_t port, std::string token);

  // The request's headers and query token, as far as they were sent.
  struct Request {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> cookie;
    std::optional<std::string_view> query_token;
  };

  // Why the request is refused (answered with 403), or nothing when it may go on.
  std::optional<std::string> refusal(const Request& request) const;

  // Whether the request proved the token in its address: its answer then sets the cookie.
  bool token_in_query(const Request& request) const;

  // Set-Cookie value that lets later requests of the page through.
  std::string cookie_header() const;

  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }

 private:
  bool matches_token(std::string_view candidate) const;
  std::optional<std::string_view> cookie_token(std::string_view cookie_header) const;

  std::string token_;
  std::string host_;
  std::string origin_;
  std::string cookie_name_;
};

// A new run's token: 32 random hexadecimal digits from the system's strong random source.
std::string new_token();

}  // namespace korvane::shell::browser
