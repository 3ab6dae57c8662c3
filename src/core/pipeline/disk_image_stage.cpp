/*
 * Mounts a personalised developer disk image through the phone's image mounter. It first asks one
 * mounter connection whether an image is already mounted. If not, it looks for a build in the
 * configured folders, falling back to the shared source when the lookup failed in a way a fetch
 * can cure. It then reads the chip identity and iOS version and has the mounter personalise and
 * mount the build. Mounter errors are turned into device errors on the way out, and MountingStage
 * wraps the whole sequence as the pipeline's stage, keeping only success or the error.
 */
#include "core/pipeline/disk_image_stage.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace korvane::core::pipeline {

namespace {

constexpr auto session_target = "korvane_core::session";

using observe::DiskImageFact;
using observe::ObserveStep;

// The device error a failed mount becomes.
DeviceError mount_failure(PhonewireError error, const std::string& ios_version) {
  // Locked and password-protected phones both become DeviceLocked. Any other mounter error keeps
  // the raw error together with the iOS version for the message.
  switch (error.kind()) {
    case PhonewireError::Kind::DeviceLocked:
    case PhonewireError::Kind::PasswordProtected:
      return DeviceError{device::DeviceLocked{}};
    case PhonewireError::Kind::DeveloperModeNotEnabled:
      return DeviceError{device::DeveloperModeDisabled{}};
    default:
      return DeviceError{device::DdiMountFailed{ios_version, std::move(error)}};
  }
}

// Whether a failed local lookup may be made good through the source.
bool worth_fetching(const DeviceError& error) {
  // Only a missing or unreadable local build justifies a fetch; any other lookup error is returned
  // as it is.
  return error.kind() == device::DeviceErrorKind::ddi_not_found || error.kind() == device::DeviceErrorKind::ddi_unreadable;
}

MountOutcome ready(MountOutcome outcome) {
  KLOG(debug, session_target, "developer disk image ready", {"mounted", describe_mount_outcome(outcome)});
  return outcome;
}

class MountingStage final : public DiskImageStage {
 public:
  asio::awaitable<DeviceResult<void>> run(PhoneLink& phone, std::span<const std::filesystem::path> folders,
                                          std::shared_ptr<DdiSource> source, observe::Observe observe) override {
    auto outcome = co_await mount_disk_image(phone, folders, std::move(source), observe);
    // The MountOutcome is dropped here: the pipeline only needs success or the error.
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return DeviceResult<void>{};
  }
};

}  // namespace

std::string describe_mount_outcome(const MountOutcome& outcome) {
  if (const auto* mounted = std::get_if<Mounted>(&outcome)) {
    // `{{` and `}}` are fmt escapes for literal braces, so a folder /d gives `Mounted { from: "/d"
    // }`.
    return fmt::format("Mounted {{ from: \"{}\" }}", mounted->from.string());
  }
  return "AlreadyMounted";
}

asio::awaitable<DeviceResult<MountOutcome>> mount_disk_image(PhoneLink& phone, std::span<const std::filesystem::path> folders,
                                                             std::shared_ptr<DdiSource> source, observe::Observe observe) {
  // Maps wire errors through device_error_from with this stage's observe. Errors that are already
  // DeviceError, from the lookup, the fetch or the build read, are returned without it.
  auto fail = [&](PhonewireError error) { return std::unexpected(device::device_error_from(std::move(error), observe)); };

  observe.step(ObserveStep::image_lookup);
  auto mounter = co_await phone.connect_image_mounter();
  if (!mounter) co_return fail(std::move(mounter.error()));
  auto mounted = co_await (*mounter)->personalized_image_mounted();
  if (!mounted) co_return fail(std::move(mounted.error()));
  if (*mounted) {
    observe.disk_image(DiskImageFact::mounted);
    // Closes the mounter connection before returning, since the caller owns it and dropping it
    // closes it.
    mounter->reset();
    co_return ready(AlreadyMounted{});
  }

  observe.step(ObserveStep::image_load);
  auto build = ddi::find_ddi_build(folders);
  if (build) {
    observe.disk_image(DiskImageFact::present);
  } else {
    // Only a missing build records the `missing` fact; an unreadable one records no disk-image
    // fact at this point.
    if (build.error().kind() == device::DeviceErrorKind::ddi_not_found) observe.disk_image(DiskImageFact::missing);
    if (!source || !worth_fetching(build.error())) co_return std::unexpected(std::move(build.error()));
    // The mounter connection is closed for the length of the fetch, and a fresh one is opened only
    // once the fetched folder reads as a build.
    mounter->reset();
    auto fetched = co_await source->fetch();
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The fetched path is read as a single build folder rather than searched like the configured
    // list.
    build = ddi::read_ddi_build(*fetched);
    if (!build) co_return std::unexpected(std::move(build.error()));
    mounter = co_await phone.connect_image_mounter();
    if (!mounter) co_return fail(std::move(mounter.error()));
    observe.disk_image(DiskImageFact::present);
  }

  observe.step(ObserveStep::image_mount);
  auto chip = co_await phone.read_unique_chip_id();
  if (!chip) co_return fail(std::move(chip.error()));
  // An unreadable version does not fail the stage; "unknown" only ends up in the text of a later
  // mount failure.
  const std::string ios_version = (co_await phone.read_product_version()).value_or("unknown");
  auto result = co_await (*mounter)->mount_personalized_image(*build, *chip);
  // Closed whether the mount succeeded or failed.
  mounter->reset();
  if (!result) {
    // The raw wire error is noted as the detail before it is mapped into a device error.
    observe.detail(result.error());
    co_return std::unexpected(mount_failure(std::move(result.error()), ios_version));
  }
  observe.disk_image(DiskImageFact::mounted);
  co_return ready(Mounted{build->folder});
}

std::shared_ptr<DiskImageStage> mounting_disk_image_stage() {
  // A function-local static is built once, on the first call, and then every caller shares the
  // same stage object.
  static const auto stage = std::make_shared<MountingStage>();
  return stage;
}

}  // namespace korvane::core::pipeline
