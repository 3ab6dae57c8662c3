#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app::updates {

// A newer version that the download service offers, as its manifest describes it.
struct UpdateDescriptor {
  std::string version;
  std::optional<std::string> notes;  // release notes, when the manifest has them
  std::string url;                   // of the package
  std::uint64_t size = 0;            // of the package, in bytes
  std::string signature;             // of the package: Base64 of a minisign signature file
};

// Told of every received chunk of a package: its length, and the length the server announced
// for the whole package (none when it did not).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> announced)>;

// The self-update facility: talks to the download service, verifies packages and installs
// them. Every operation but `restart` blocks; error texts are shown to the user after
// "Couldn't check for updates: " and the like.
class Updater {
 public:
  virtual ~Updater() = default;
  // Fails when this build has no usable updater configuration (no service address or key).
  virtual std::expected<void, std::string> set_up() = 0;
  // A newer version than the running one, none when nothing is newer.
  virtual std::expected<std::optional<UpdateDescriptor>, std::string> check() = 0;
  // The whole package, once its signature verified.
  virtual std::expected<std::string, std::string> download(const UpdateDescriptor& update,
                                                           const ChunkCallback& on_chunk) = 0;
  // Installs a verified package; the new version runs from the next launch.
  virtual std::expected<void, std::string> install(const UpdateDescriptor& update, std::string_view package) = 0;
  // Ends this process and starts the newest installed version; returns only when that failed.
  virtual void restart() = 0;
};

}  // namespace korvane::app::updates
