#include "shell/browser/access.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/panic.hpp"

namespace korvane::shell::browser {
namespace {

constexpr std::size_t token_bytes = 16;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

AccessRule::AccessRule(std::uint16_t port, std::string token)
    : token_(std::move(token)),
      host_(fmt::format("127.0.0.1:{}", port)),
      origin_(fmt::format("http://127.0.0.1:{}", port)),
      // Cookies do not tell ports apart: a name per port keeps two shells' tokens apart.
      cookie_name_(fmt::format("korvane_token_{}", port)) {}

std::optional<std::string> AccessRule::refusal(const Request& request) const {
  if (request.host != host_) return "Forbidden: this shell answers only to " + host_ + ".";
  if (request.origin && *request.origin != origin_) return "Forbidden: requests from other sites are refused.";
  const bool token = (request.query_token && matches_token(*request.query_token)) ||
                     (request.cookie && [&] {
                       const auto sent = cookie_token(*request.cookie);
                       return sent && matches_token(*sent);
                     }());
  if (!token) return "Forbidden: open the address with the token that Korvane printed when it started.";
  return std::nullopt;
}

bool AccessRule::token_in_query(const Request& request) const {
  return request.query_token && matches_token(*request.query_token);
}

std::string AccessRule::cookie_header() const {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name_, token_);
}

bool AccessRule::matches_token(std::string_view candidate) const {
  return candidate.size() == token_.size() && CRYPTO_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

std::optional<std::string_view> AccessRule::cookie_token(std::string_view cookie_header) const {
  while (!cookie_header.empty()) {
    const auto end = cookie_header.find(';');
    const std::string_view pair = trim(cookie_header.substr(0, end));
    cookie_header = end == std::string_view::npos ? std::string_view() : cookie_header.substr(end + 1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == cookie_name_)
      return trim(pair.substr(equals + 1));
  }
  return std::nullopt;
}

std::string new_token() {
  std::array<unsigned char, token_bytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) base::panic("no random source for the token");
  std::string token;
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

}  // namespace korvane::shell::browser
