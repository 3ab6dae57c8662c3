/*
 * Fetches, checks and verifies self-updates from the download service, and hands installing and
 * restarting to the platform layer. configured_updater_settings gathers the build's address, key,
 * version and machine platform. ServiceUpdater runs set_up, check, download, install and restart,
 * and each takes its inputs from those settings. read_update_manifest turns the service's JSON
 * into an UpdateDescriptor. download streams the package that descriptor names and rejects it
 * unless its length matches the listed size and its minisign signature verifies against the
 * configured key.
 */
#include "app/updates/service_updater.hpp"

#include <strings.h>
#include <sys/utsname.h>

#include <charconv>

#include "app/http_identity.hpp"
#include "base/build_config.hpp"
#include "base/build_info.hpp"
#include "base/crypto/minisign.hpp"
#include "base/http/client.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "platform/self_update.hpp"

namespace korvane::app::updates {
namespace {

using base::json::Json;

constexpr std::string_view manifest_path = "/updates/latest.json";
// Caps on the manifest body (65,536 bytes) and on the release notes kept from it (16,384 bytes).
constexpr std::size_t max_manifest_bytes = 64 * 1024;
constexpr std::size_t max_notes_bytes = 16 * 1024;

// Reads a required string member. The error text names the key, for example missing `url`, and
// callers prefix it with "manifest: ".
std::expected<std::string, std::string> text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(std::string("missing `") + key + "`");
  if (!found->is_string()) return std::unexpected(std::string("`") + key + "` is not a string");
  return found->get<std::string>();
}

std::string http_failure(const base::http::Error& error) { return error.message; }

bool is_success(long status) { return status >= 200 && status <= 299; }

// Builds the manifest's platform key from the kernel's machine name: "x86_64" gives
// "linux-x86_64". When uname fails, the key is plain "linux".
std::string machine_platform() {
  utsname name{};
  if (::uname(&name) != 0) return "linux";
  return std::string("linux-") + name.machine;
}

std::optional<std::uint64_t> announced_length(const base::http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Header names match without regard to case. Comparing the length to 14 first stops
    // strncasecmp from accepting a longer name that begins with "content-length".
    if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must parse as a number. "4096" gives 4096, while "4096 " or "-1" fails and
    // the search goes on to any later Content-Length header; if none parses, there is no length.
    if (error == std::errc{} && end == value.data() + value.size()) return length;
  }
  return std::nullopt;
}

}  // namespace

ServiceUpdaterSettings configured_updater_settings() {
  return ServiceUpdaterSettings{
      .service_url = std::string(base::build_config::download_url),
      .public_key = std::string(base::build_config::update_public_key),
      .running_version = std::string(base::version),
      .platform = machine_platform(),
      .versions = platform::update_versions_dir(),
      .restart = [] {
        // On success, exec replaces the process and nothing after this line runs; reaching the log
        // line means the restart failed.
        const auto error = platform::exec_with_own_arguments("/proc/self/exe");
        KLOG(warn, "korvane_app::updates", "could not restart", {"error", error.message()});
      },
  };
}

// Checks in a fixed order and stops at the first problem: a JSON object, a version that parses,
// optional notes, the platforms object, this platform's entry, then its url, signature and size.
// It does not compare versions; check does that.
std::expected<UpdateDescriptor, std::string> read_update_manifest(std::string_view text, std::string_view platform) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed) return std::unexpected("the manifest is not JSON: " + parsed.error().message);
  const Json& manifest = *parsed;
  if (!manifest.is_object()) return std::unexpected("the manifest is not an object");
  UpdateDescriptor update;
  auto version = text_member(manifest, "version");
  if (!version) return std::unexpected("manifest: " + version.error());
  if (!platform::is_version_text(*version)) return std::unexpected("manifest: `version` is not a version: " + *version);
  update.version = std::move(*version);
  // A null `notes` counts as absent, and notes longer than max_notes_bytes are cut to that length.
  if (const auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected("manifest: `notes` is not a string");
    update.notes = notes->get<std::string>();
    if (update.notes->size() > max_notes_bytes) update.notes->resize(max_notes_bytes);
  }
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return std::unexpected("manifest: no `platforms`");
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("the manifest offers nothing for " + std::string(platform));
  auto url = text_member(*entry, "url");
  if (!url) return std::unexpected("manifest: " + url.error());
  // The package address is accepted only when an http(s) origin can be read from it.
  if (!base::http::origin_of(*url)) return std::unexpected("manifest: the package address is not http(s): " + *url);
  auto signature = text_member(*entry, "signature");
  if (!signature) return std::unexpected("manifest: " + signature.error());
  const auto size = entry->find("size");
  // A missing `size`, or one for which as_u64 yields nothing, leaves bytes empty, and the range
  // check below then rejects it.
  const auto bytes = size == entry->end() ? std::nullopt : base::json::as_u64(*size);
  // Accepted sizes run from 1 to max_package_bytes (536,870,912). Zero is refused because download
  // expects exactly this many bytes.
  if (!bytes || *bytes == 0 || *bytes > max_package_bytes)
    return std::unexpected("manifest: `size` is not a package size from 1 to " + std::to_string(max_package_bytes));
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  update.size = *bytes;
  return update;
}

// Checks only the configuration, without network access: both settings must be present and the
// manifest's full address must parse as http(s).
std::expected<void, std::string> ServiceUpdater::set_up() {
  if (settings_.service_url.empty()) return std::unexpected("no download service address in this build");
  if (settings_.public_key.empty()) return std::unexpected("no update key in this build");
  if (!base::http::origin_of(settings_.service_url + std::string(manifest_path)))
    return std::unexpected("the download service address is not valid: " + settings_.service_url);
  return {};
}

std::expected<std::optional<UpdateDescriptor>, std::string> ServiceUpdater::check() {
  base::http::ClientBuilder builder;
  // The manifest response is limited to max_manifest_bytes and to the manifest timeout, which is
  // 30 seconds unless the settings set another.
  const auto client = apply_user_agent(builder).timeout(settings_.manifest_timeout).max_body_bytes(max_manifest_bytes).build();
  auto response = client.get(settings_.service_url + std::string(manifest_path));
  if (!response) return std::unexpected(http_failure(response.error()));
  if (!is_success(response->status)) return std::unexpected("HTTP status " + std::to_string(response->status));
  auto update = read_update_manifest(response->body, settings_.platform);
  if (!update) return std::unexpected(update.error());
  // A version equal to or older than the running one means no update, which is answered as an
  // empty optional rather than an error.
  if (!platform::is_newer_version(update->version, settings_.running_version)) return std::nullopt;
  return std::move(*update);
}

std::expected<std::string, std::string> ServiceUpdater::download(const UpdateDescriptor& update,
                                                                 const ChunkCallback& on_chunk) {
  base::http::ClientBuilder builder;
  const auto client = apply_user_agent(builder).timeout(settings_.package_timeout).build();
  base::http::Request request{"GET", update.url, {}, {}};
  // The body is capped at the size listed in the manifest.
  request.max_body_bytes = update.size;
  request.as_sent = true;
  std::string package;
  package.reserve(update.size);
  std::optional<std::uint64_t> announced;
  // Records the server's announced length when the headers arrive, so every chunk report carries
  // it. The callback always answers true.
  const auto on_head = [&announced](long, const base::http::Headers& headers) {
    announced = announced_length(headers);
    return true;
  };
  // Appends each chunk to the package in memory and passes its length on to the caller's callback,
  // which update_check uses for progress.
  const auto on_body = [&](std::span<const char> chunk) {
    package.append(chunk.data(), chunk.size());
    on_chunk(chunk.size(), announced);
    return true;
  };
  auto response = client.stream(request, on_body, {}, on_head);
  if (!response) return std::unexpected(http_failure(response.error()));
  if (!is_success(response->status)) return std::unexpected("HTTP status " + std::to_string(response->status));
  // A short body is rejected before the signature is checked, with a message such as "ended after
  // 1000 of 4096 bytes".
  if (package.size() != update.size)
    return std::unexpected("the package ended after " + std::to_string(package.size()) + " of " +
                           std::to_string(update.size) + " bytes");
  // minisign_refusal answers a reason when the signature does not verify against the package under
  // the build's key, and nothing when it does. Only a verified package is returned.
  if (auto refused = base::crypto::minisign_refusal(settings_.public_key, update.signature, package))
    return std::unexpected("the package's signature does not verify (" + *refused + ")");
  return package;
}

// Installs into the settings' versions folder under the update's version. The running program is
// untouched until restart.
std::expected<void, std::string> ServiceUpdater::install(const UpdateDescriptor& update, std::string_view package) {
  return platform::install_update_package(settings_.versions, update.version, package);
}

// Does nothing when no restart function was configured.
void ServiceUpdater::restart() {
  if (settings_.restart) settings_.restart();
}

}  // namespace korvane::app::updates
