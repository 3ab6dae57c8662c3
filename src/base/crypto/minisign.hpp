#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Signatures in the minisign format: Ed25519 over the BLAKE2b-512 digest of the signed bytes,
// with a trusted comment signed alongside. Keys and signatures travel as Base64 of their
// minisign files, which is how the build configures its keys and how the download service
// publishes its signatures.
namespace korvane::base::crypto {

// Standard Base64 with canonical "=" padding, white space around it allowed, decoding to UTF-8
// text; the error is "not base64: …" or "not text".
std::expected<std::string, std::string> decode_base64_text(std::string_view text);

// Checks `signature` (Base64 of a signature file) of `message` against `public_key` (Base64 of
// a public-key file). None when it verifies; otherwise why not ("signature verification
// failed", "public key: wrong length", ...). Only prehashed signatures are accepted.
std::optional<std::string> minisign_refusal(std::string_view public_key, std::string_view signature,
                                            std::string_view message);

}  // namespace korvane::base::crypto
