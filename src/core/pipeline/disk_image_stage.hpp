#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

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

// The stage of this build, which cannot mount images yet: it looks, finds nothing it can use
// and fails with ddi_not_found. Phones whose developer services are already present never
// reach it.
std::shared_ptr<DiskImageStage> unavailable_disk_image_stage();

}  // namespace korvane::core::pipeline
