#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/pipeline/phone_link.hpp"

namespace korvane::core::pipeline {

// Where a disk image comes from when no configured folder holds one (the application's
// download, for instance). Shared by every session.
class DdiSource {
 public:
  virtual ~DdiSource() = default;
  virtual std::string describe() const = 0;
  // The path of a disk-image folder.
  virtual asio::awaitable<DeviceResult<std::filesystem::path>> fetch() = 0;
};

// Mounts a personalised developer disk image on a phone whose developer services are missing,
// recording its steps (image lookup, load, mount) and the disk-image fact.
class DiskImageStage {
 public:
  virtual ~DiskImageStage() = default;
  virtual asio::awaitable<DeviceResult<void>> run(PhoneLink& phone, std::span<const std::filesystem::path> folders,
                                                  std::shared_ptr<DdiSource> source, observe::Observe observe) = 0;
};

// How the stage ended well: the phone had an image mounted already, or one was mounted now
// from a folder.
struct AlreadyMounted {};
struct Mounted {
  std::filesystem::path from;
};
using MountOutcome = std::variant<AlreadyMounted, Mounted>;

// The outcome as the log shows it: `AlreadyMounted`, or `Mounted { from: "<folder>" }`.
std::string describe_mount_outcome(const MountOutcome& outcome);

// The stage: asks the phone's image mounter whether an image is mounted; else reads the first
// usable folder (KORVANE_DDI, then `folders`), or fetches one through `source` when none reads;
// reads the phone's chip identity and iOS version; and has the image personalised and mounted.
asio::awaitable<DeviceResult<MountOutcome>> mount_disk_image(PhoneLink& phone, std::span<const std::filesystem::path> folders,
                                                             std::shared_ptr<DdiSource> source, observe::Observe observe);

// The stage as the pipeline runs it.
std::shared_ptr<DiskImageStage> mounting_disk_image_stage();

}  // namespace korvane::core::pipeline
