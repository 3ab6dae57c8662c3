#include "core/pipeline/disk_image_stage.hpp"

namespace korvane::core::pipeline {

namespace {

class UnavailableDiskImageStage final : public DiskImageStage {
 public:
  asio::awaitable<DeviceResult<void>> run(PhoneLink&, std::span<const std::filesystem::path>,
                                          std::shared_ptr<DdiSource>, observe::Observe observe) override {
    observe.step(observe::ObserveStep::image_lookup);
    observe.disk_image(observe::DiskImageFact::missing);
    co_return std::unexpected(DeviceError{device::DdiNotFound{}});
  }
};

}  // namespace

std::shared_ptr<DiskImageStage> unavailable_disk_image_stage() {
  static const auto stage = std::make_shared<UnavailableDiskImageStage>();
  return stage;
}

}  // namespace korvane::core::pipeline
