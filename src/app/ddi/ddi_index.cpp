#include "app/ddi/ddi_index.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/fs/path_parts.hpp"
#include "base/json/strict.hpp"
#include "base/utf8.hpp"

namespace korvane::app::ddi {
namespace {

using base::json::Json;
using core::device::DeviceError;

constexpr std::size_t key_id_length = 8;
constexpr std::size_t ed25519_key_length = 32;
constexpr std::size_t ed25519_signature_length = 64;

DeviceError rejected(std::string reason) { return DeviceError{core::device::DdiDownloadRejected{std::move(reason)}}; }

// --- Base64 -------------------------------------------------------------------------------

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("the length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<int, 4> values{};
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=' && last && i >= 2) {
        ++padding;
        values[i] = 0;
        continue;
      }
      if (padding > 0) return std::unexpected(fmt::format("misplaced padding at offset {}", at + i));
      values[i] = base64_value(c);
      if (values[i] < 0) return std::unexpected(fmt::format("invalid character at offset {}", at + i));
    }
    const std::uint32_t group = static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      return std::unexpected("non-zero trailing bits");
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// --- minisign -----------------------------------------------------------------------------

struct PublicKey {
  std::array<std::uint8_t, key_id_length> key_id{};
  std::array<std::uint8_t, ed25519_key_length> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, key_id_length> key_id{};
  std::array<std::uint8_t, ed25519_signature_length> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, ed25519_signature_length> global_signature{};
};

// The lines of a text, without their line breaks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 2) return std::unexpected("public key: no key line");
  auto bytes = decode_base64(trim(lines[1]));
  if (!bytes) return std::unexpected("public key: " + bytes.error());
  if (bytes->size() != 2 + key_id_length + ed25519_key_length) return std::unexpected("public key: wrong length");
  if (bytes->substr(0, 2) != "Ed") return std::unexpected("public key: unsupported algorithm");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, key_id_length, key.key_id.begin());
  std::copy_n(bytes->begin() + 2 + key_id_length, ed25519_key_length, key.key.begin());
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4) return std::unexpected("signature: fewer than four lines");
  auto bytes = decode_base64(trim(lines[1]));
  if (!bytes) return std::unexpected("signature: " + bytes.error());
  if (bytes->size() != 2 + key_id_length + ed25519_signature_length) return std::unexpected("signature: wrong length");
  Signature signature;
  const std::string algorithm = bytes->substr(0, 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected("signature: unsupported algorithm");
  }
  std::copy_n(bytes->begin() + 2, key_id_length, signature.key_id.begin());
  std::copy_n(bytes->begin() + 2 + key_id_length, ed25519_signature_length, signature.signature.begin());
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (!lines[2].starts_with(trusted_prefix)) return std::unexpected("signature: no trusted comment");
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(trim(lines[3]));
  if (!global) return std::unexpected("signature: " + global.error());
  if (global->size() != ed25519_signature_length) return std::unexpected("signature: wrong global signature length");
  std::copy_n(global->begin(), ed25519_signature_length, signature.global_signature.begin());
  return signature;
}

bool ed25519_verifies(const PublicKey& key, std::span<const std::uint8_t> signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view message) {
  std::array<unsigned char, 64> digest{};
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::optional<std::string> verify_signature(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (signature.key_id != key.key_id) return "the signature was made with another key";
  if (!signature.prehashed) return "legacy signatures are not accepted";
  if (!ed25519_verifies(key, signature.signature, blake2b512(message))) return "signature verification failed";
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_verifies(key, signature.global_signature, global)) return "the trusted comment's signature is not valid";
  return std::nullopt;
}

// --- JSON records -------------------------------------------------------------------------

struct ReadError {
  std::string message;
};

const Json& field(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw ReadError{fmt::format("missing field `{}`", key)};
  return *found;
}

std::string text_field(const Json& object, const char* key) {
  const Json& value = field(object, key);
  if (!value.is_string()) throw ReadError{fmt::format("invalid type: {}, expected a string for `{}`", base::json::describe(value), key)};
  return value.get<std::string>();
}

std::uint64_t unsigned_field(const Json& object, const char* key, std::uint64_t max) {
  const Json& value = field(object, key);
  const auto number = base::json::as_u64(value);
  if (!number || *number > max) {
    throw ReadError{fmt::format("invalid value: {}, expected an integer from 0 to {} for `{}`", base::json::describe(value), max, key)};
  }
  return *number;
}

const Json& list_field(const Json& object, const char* key) {
  const Json& value = field(object, key);
  if (!value.is_array()) throw ReadError{fmt::format("invalid type: {}, expected a sequence for `{}`", base::json::describe(value), key)};
  return value;
}

void require_object(const Json& value, const char* what) {
  if (!value.is_object()) throw ReadError{fmt::format("invalid type: {}, expected {}", base::json::describe(value), what)};
}

Listed read_listed(const Json& value) {
  require_object(value, "a file");
  return Listed{text_field(value, "path"), text_field(value, "sha256"), unsigned_field(value, "size", UINT64_MAX)};
}

Build read_build(const Json& value) {
  require_object(value, "a build");
  Build build;
  build.build = text_field(value, "build");
  for (const Json& location : list_field(value, "locations")) {
    if (!location.is_string()) throw ReadError{"invalid type: " + base::json::describe(location) + ", expected a string location"};
    build.locations.push_back(location.get<std::string>());
  }
  for (const Json& file : list_field(value, "files")) build.files.push_back(read_listed(file));
  return build;
}

std::expected<Json, std::string> parse(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed) return std::unexpected(fmt::format("{} at byte {}", parsed.error().message, parsed.error().byte_offset));
  return std::move(*parsed);
}

template <typename Record, typename Reader>
std::expected<Record, std::string> read_record(std::string_view text, Reader reader) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    return reader(*parsed);
  } catch (const ReadError& error) {
    return std::unexpected(error.message);
  }
}

struct Envelope {
  std::string index;
  std::string signature;
};

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> check_index(const Index& index) {
  if (index.schema != 1) return fmt::format("index schema {} is not {}", index.schema, 1);
  for (const Build& build : index.builds) {
    if (build.files.empty() || build.files.size() > max_build_files) {
      return fmt::format("build {} lists {} files", build.build, build.files.size());
    }
    for (const Listed& file : build.files) {
      if (!is_build_relative_path(file.path)) return fmt::format("index names a path outside its build: {}", file.path);
      if (file.size > max_listed_file_bytes) return fmt::format("{} is listed at {} bytes", file.path, file.size);
      if (!is_sha256_text(file.sha256)) return fmt::format("{} has no SHA-256", file.path);
    }
    for (const std::string& location : build.locations) {
      if (location.size() < 8 || !location.starts_with("https://") || !location.ends_with('/')) {
        return fmt::format("location {} is not an https folder", location);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
  auto bytes = decode_base64(trim(text));
  if (!bytes) return std::unexpected("not base64: " + bytes.error());
  if (!base::is_valid_utf8(*bytes)) return std::unexpected("not text");
  return std::move(*bytes);
}

bool is_build_relative_path(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.starts_with('\\') || base::has_drive_prefix(path)) return false;
  const auto parts = base::path_components(path);
  if (parts.empty() || parts.front() == ".") return false;
  return std::ranges::find(parts, "..") == parts.end();
}

std::expected<Index, DeviceError> verify_ddi_index(std::string_view document, std::string_view public_key) {
  auto envelope = read_record<Envelope>(document, [](const Json& value) {
    require_object(value, "an envelope");
    return Envelope{text_field(value, "index"), text_field(value, "signature")};
  });
  if (!envelope) return std::unexpected(rejected("index envelope: " + envelope.error()));

  auto signature_failure = [](const std::string& inner) { return std::unexpected(rejected("index signature: " + inner)); };
  auto key_text = decode_base64_text(public_key);
  if (!key_text) return signature_failure(key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return signature_failure(key.error());
  auto signature_text = decode_base64_text(envelope->signature);
  if (!signature_text) return signature_failure(signature_text.error());
  auto signature = read_signature(*signature_text);
  if (!signature) return signature_failure(signature.error());
  if (auto refused = verify_signature(*key, *signature, envelope->index)) return signature_failure(*refused);

  return read_ddi_index(envelope->index);
}

std::expected<Index, DeviceError> read_ddi_index(std::string_view index_text) {
  auto index = read_record<Index>(index_text, [](const Json& value) {
    require_object(value, "an index");
    Index read;
    read.schema = static_cast<std::uint32_t>(unsigned_field(value, "schema", UINT32_MAX));
    for (const Json& build : list_field(value, "builds")) read.builds.push_back(read_build(build));
    return read;
  });
  if (!index) return std::unexpected(rejected("index: " + index.error()));
  if (auto refused = check_index(*index)) return std::unexpected(rejected(*refused));
  return std::move(*index);
}

}  // namespace korvane::app::ddi
