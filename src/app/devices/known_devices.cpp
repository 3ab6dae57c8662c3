/*
 * Keeps a capped list of hashed phone identifiers in memory under a mutex and stores it as a small
 * JSON record. Loading reads the file, accepts either an object or a two-element array form, and
 * keeps the contents only for format version 1. Any other outcome gives an empty list bound to the
 * same path. remember hashes the UDID, appends it when new, trims the list to the newest 32 and
 * then calls save. save serialises the whole list under a separate writer lock and writes it
 * atomically. Lookups hash the given UDID and compare digests.
 */
#include "app/devices/known_devices.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>

#include "base/fs/files.hpp"
#include "base/json/strict.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"

namespace korvane::app {
namespace {

constexpr const char* log_target = "korvane_app::known_devices";

// Never changes between releases: digests made with another prefix never match again.
constexpr std::string_view digest_prefix = "korvane-known-device:";
// Pins the prefix length, so an edit that changes its length fails to compile instead of silently
// orphaning every stored digest.
static_assert(digest_prefix.size() == 21);

// A file larger than this is not a list of 32 digests.
constexpr std::size_t max_file_bytes = 64 * 1024;

// A record as read from the file: digests are kept as plain strings, and their length and hex form
// are not checked.
struct Record {
  std::uint8_t version = 0;
  std::vector<std::string> devices;
};

// Anything as_u64 rejects, or a number above 255 such as 256, gives nullopt and makes the whole
// record invalid.
std::optional<std::uint8_t> read_version(const base::json::Json& value) {
  const auto number = base::json::as_u64(value);
  if (!number || *number > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*number);
}

// One non-string element rejects the whole array. Strings are kept as they are, duplicates
// included.
std::optional<std::vector<std::string>> read_digests(const base::json::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> digests;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    digests.push_back(element.get<std::string>());
  }
  return digests;
}

// {"v":..,"devices":[..]} with the keys in any order and others skipped, or [v, devices].
std::optional<Record> parse_record(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const base::json::Json* version = nullptr;
  const base::json::Json* devices = nullptr;
  if (parsed->is_object()) {
    const auto v = parsed->find("v");
    const auto d = parsed->find("devices");
    // Both keys must be present; other keys are ignored.
    if (v == parsed->end() || d == parsed->end()) return std::nullopt;
    version = &*v;
    devices = &*d;
  } else if (parsed->is_array() && parsed->size() == 2) {
    version = &(*parsed)[0];
    devices = &(*parsed)[1];
  } else {
    return std::nullopt;
  }
  auto v = read_version(*version);
  auto d = read_digests(*devices);
  if (!v || !d) return std::nullopt;
  return Record{*v, std::move(*d)};
}

// Writes only the object form: version 1 with one digest "ab" gives {"v":1,"devices":["ab"]}.
std::string record_to_json(std::uint8_t version, const std::vector<std::string>& devices) {
  std::string out = "{\"v\":" + std::to_string(version) + ",\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ',';
    base::json::append_string(out, devices[i]);
  }
  out += "]}";
  return out;
}

}  // namespace

std::shared_ptr<KnownDevices> KnownDevices::load(std::optional<std::filesystem::path> path) {
  auto known = std::make_shared<KnownDevices>(path);
  // Without a path the list lives in memory only, and remember never saves.
  if (!path) return known;
  auto text = base::fs::read_all(*path, max_file_bytes);
  // A failed read still keeps the path, so the first remember creates or overwrites the file.
  if (!text) return known;
  return from_text(*text, std::move(path));
}

std::shared_ptr<KnownDevices> KnownDevices::from_text(std::string_view text, std::optional<std::filesystem::path> path) {
  auto known = std::make_shared<KnownDevices>(std::move(path));
  auto record = parse_record(text);
  // On a version mismatch version_ stays 0. The old file stays untouched until a remember rewrites
  // it in version 1. No lock is needed because the object is not shared yet.
  if (!record || record->version != format_version) return known;
  known->version_ = record->version;
  known->devices_ = std::move(record->devices);
  return known;
}

bool KnownDevices::is_known(std::string_view udid) const {
  // Hashing happens before the lock is taken, which keeps the critical section to the search.
  const std::string digest = device_digest(udid);
  std::lock_guard lock(mutex_);
  return std::find(devices_.begin(), devices_.end(), digest) != devices_.end();
}

void KnownDevices::remember(std::string_view udid) {
  std::string digest = device_digest(udid);
  {
    std::lock_guard lock(mutex_);
    version_ = format_version;
    // A known phone keeps its place, so the order is the order in which phones were first
    // remembered, and nothing is written.
    if (std::find(devices_.begin(), devices_.end(), digest) != devices_.end()) return;
    devices_.push_back(std::move(digest));
    // With 32 stored, a 33rd makes the size 33 and erases the first (oldest) entry. A loaded file
    // is not capped, so 40 loaded digests plus one new one erases the first 9.
    if (devices_.size() > max_devices) devices_.erase(devices_.begin(), devices_.end() - max_devices);
  }
  // save runs after mutex_ is released, so lookups are not blocked by disk I/O.
  if (path_) save();
}

std::vector<std::string> KnownDevices::digests() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

void KnownDevices::save() {
  std::lock_guard writing(writer_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = record_to_json(version_, devices_);
  }
  std::error_code error;
  // On failure the list stays in memory and the next remember tries again.
  std::filesystem::create_directories(path_->parent_path(), error);
  if (error) {
    KLOG(warn, log_target, "could not create the app data directory", {"error", error.message()});
    return;
  }
  if (auto written = base::fs::write_atomic(*path_, text); !written) {
    KLOG(warn, log_target, "could not write the known device list", {"error", written.error().message()});
  }
}

std::string device_digest(std::string_view udid) {
  // SHA-256 fills 32 of the buffer's bytes, so length is 32 and the text 64 digits. The prefix is
  // hashed before the UDID.
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(context.get(), digest_prefix.data(), digest_prefix.size());
  EVP_DigestUpdate(context.get(), udid.data(), udid.size());
  EVP_DigestFinal_ex(context.get(), hash.data(), &length);
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  // Each byte gives its high nibble, then its low nibble: 0x3f becomes "3f".
  for (unsigned int i = 0; i < length; ++i) {
    text += digits[hash[i] >> 4];
    text += digits[hash[i] & 0x0f];
  }
  return text;
}

std::filesystem::path known_devices_path(const std::filesystem::path& local_data_dir) {
  return local_data_dir / "known-devices.json";
}

}  // namespace korvane::app
