/*
 * Reads the disk-image index that the download service publishes, and accepts it only when it is
 * signed and well formed. verify_ddi_index parses an envelope that holds the index text and its
 * minisign signature. It checks the signature over that exact text, and only then does
 * read_ddi_index parse the text into builds of listed files and locations and apply check_index's
 * limits. The field readers throw ReadError on a missing or mistyped field, and read_record turns
 * that, or a strict-parse error, into a message. Every problem ends as a ddi_download_rejected
 * error.
 */
#include "app/ddi/ddi_index.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/crypto/minisign.hpp"
#include "base/fs/path_parts.hpp"
#include "base/json/strict.hpp"

namespace korvane::app::ddi {
namespace {

using base::json::Json;
using core::device::DeviceError;

DeviceError rejected(std::string reason) { return DeviceError{core::device::DdiDownloadRejected{std::move(reason)}}; }

// --- JSON records -------------------------------------------------------------------------

struct ReadError {
  // Carried by the throws below, out of nested readers, to read_record's catch, which returns it
  // as the error text.
  std::string message;
};

// Fails with "missing field `key`". The value found is returned by reference into object, so it is
// valid only as long as object is.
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

// Rejects any value for which as_u64 gives nothing, and any number above max. For schema, max is
// UINT32_MAX, so the later narrowing cast keeps the value.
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

// A file entry needs path, sha256 and size. Their contents are checked in check_index, not here.
Listed read_listed(const Json& value) {
  require_object(value, "a file");
  return Listed{text_field(value, "path"), text_field(value, "sha256"), unsigned_field(value, "size", UINT64_MAX)};
}

Build read_build(const Json& value) {
  require_object(value, "a build");
  Build build;
  build.build = text_field(value, "build");
  // Every location must be a string. An empty list is accepted here and gives the download loop
  // nothing to try for that build.
  for (const Json& location : list_field(value, "locations")) {
    if (!location.is_string()) throw ReadError{"invalid type: " + base::json::describe(location) + ", expected a string location"};
    build.locations.push_back(location.get<std::string>());
  }
  for (const Json& file : list_field(value, "files")) build.files.push_back(read_listed(file));
  return build;
}

std::expected<Json, std::string> parse(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  // A strict-parse failure reads as the parser's message with the byte offset appended.
  if (!parsed) return std::unexpected(fmt::format("{} at byte {}", parsed.error().message, parsed.error().byte_offset));
  return std::move(*parsed);
}

// Parses the text and runs reader on the result. A ReadError thrown anywhere inside reader becomes
// the returned message; other exceptions are not caught.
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

// Requires exactly 64 hexadecimal digits, in either case.
bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> check_index(const Index& index) {
  // Only schema 1 is accepted, so a document of any other schema is refused whole instead of being
  // read in part.
  if (index.schema != 1) return fmt::format("index schema {} is not {}", index.schema, 1);
  for (const Build& build : index.builds) {
    // Each build needs from 1 to max_build_files files.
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

bool is_build_relative_path(std::string_view path) {
  // Refuses absolute paths (a leading slash or backslash, or a drive prefix). After splitting, it
  // also refuses a first component of "." and any ".." anywhere. "Images/a.dmg" passes; "../a" and
  // "a/../b" do not.
  if (path.empty() || path.starts_with('/') || path.starts_with('\\') || base::has_drive_prefix(path)) return false;
  const auto parts = base::path_components(path);
  if (parts.empty() || parts.front() == ".") return false;
  return std::ranges::find(parts, "..") == parts.end();
}

std::expected<Index, DeviceError> verify_ddi_index(std::string_view document, std::string_view public_key) {
  // The envelope must be a JSON object with the string fields index and signature. The index
  // arrives as text, so the signature covers its exact bytes.
  auto envelope = read_record<Envelope>(document, [](const Json& value) {
    require_object(value, "an envelope");
    return Envelope{text_field(value, "index"), text_field(value, "signature")};
  });
  if (!envelope) return std::unexpected(rejected("index envelope: " + envelope.error()));

  // The signature is checked before the index text is parsed, so a text that fails the check is
  // never read. minisign_refusal gives a reason only when the check fails.
  if (auto refused = base::crypto::minisign_refusal(public_key, envelope->signature, envelope->index)) {
    return std::unexpected(rejected("index signature: " + *refused));
  }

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
  // Parse and type errors are prefixed with "index: ", while rule failures from check_index are
  // reported as they are.
  if (!index) return std::unexpected(rejected("index: " + index.error()));
  if (auto refused = check_index(*index)) return std::unexpected(rejected(*refused));
  return std::move(*index);
}

}  // namespace korvane::app::ddi
