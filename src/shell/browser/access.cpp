/*
 * Decides whether a request may reach the shell: it must name the exact loopback host and port the
 * rule was built with, may carry only its own origin, and must present the run's token when
 * required. Tokens are compared in constant time, and new ones are drawn from OpenSSL's random
 * generator and written as hexadecimal text.
 */
#include "shell/browser/access.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/panic.hpp"

namespace korvane::shell::browser {
namespace {

// 16 bytes become 32 hexadecimal digits.
constexpr std::size_t token_bytes = 16;

}  // namespace

AccessRule::AccessRule(std::uint16_t port, std::string token)
    : token_(std::move(token)), host_(fmt::format("127.0.0.1:{}", port)), origin_(fmt::format("http://127.0.0.1:{}", port)) {}

// Checks run in this order, so a wrong host is reported before origin or token. A request without
// an Origin header passes the origin check.
std::optional<std::string> AccessRule::refusal(const Request& request, bool needs_token) const {
  if (request.host != host_) return "Forbidden: this shell answers only to " + host_ + ".";
  if (request.origin && *request.origin != origin_) return "Forbidden: requests from other sites are refused.";
  // A token that is presented must be the run's, even where none is needed.
  if ((needs_token || request.token) && !shows_token(request))
    return "Forbidden: open the address with the token that Korvane printed when it started.";
  return std::nullopt;
}

bool AccessRule::shows_token(const Request& request) const {
  // Lengths are compared first because CRYPTO_memcmp needs equal lengths; its byte comparison
  // takes the same time wherever the first difference lies.
  return request.token && request.token->size() == token_.size() &&
         CRYPTO_memcmp(request.token->data(), token_.data(), token_.size()) == 0;
}

std::string new_token() {
  std::array<unsigned char, token_bytes> bytes{};
  // No token can be made without random bytes, so the program stops.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) base::panic("no random source for the token");
  std::string token;
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

}  // namespace korvane::shell::browser
