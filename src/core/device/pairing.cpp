/*
 * Pairs a phone with this computer over its lockdown service and stores the result with the
 * usbmuxd multiplexer. pair_device drives the sequence: it opens the device, reads the
 * multiplexer's system BUID, connects to lockdown, reads the phone's public key and Wi-Fi address,
 * and makes certificates, on a thread pool when one is given. It then repeats the Pair request
 * until the user answers, and saves the record. The private keys are added only to the saved
 * record, never to the request. Each multiplexer exchange opens its own connection, and a failed
 * connection becomes MuxdUnavailable rather than going through device_error_from.
 */
#include "core/device/pairing.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/log/log.hpp"
#include "core/wire/open_device.hpp"
#include "phonewire/pairing/certificate_authority.hpp"
#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/services/lockdown.hpp"
#include "phonewire/services/rsd.hpp"
#include "phonewire/usbmuxd/client.hpp"

namespace korvane::core::device {
namespace {

namespace mux = phonewire::usbmuxd;
namespace pairing = phonewire::pairing;
using observe::ObserveStep;

constexpr const char* log_target = "korvane_core::device";
constexpr const char* lockdown_target = "phonewire::services::lockdown";

using PairResult = std::expected<void, DeviceError>;

// Wraps a text of this file's own making as an unexpected-response device error, so it is
// converted the same way as errors the phone reports.
DeviceError unexpected_answer(std::string text, observe::Observe observe) {
  return device_error_from(PhonewireError::unexpected_response(std::move(text)), observe);
}

// Opens a separate multiplexer connection just for this query. A connection failure becomes
// MuxdUnavailable, while a failed query is converted with device_error_from.
asio::awaitable<std::expected<std::string, DeviceError>> read_system_buid(const mux::UsbmuxdAddress& address,
                                                                         observe::Observe observe) {
  auto connection = co_await mux::connect_usbmuxd(address, 0);
  if (!connection) co_return std::unexpected(DeviceError{MuxdUnavailable{std::move(connection.error())}});
  auto buid = co_await mux::usbmuxd_read_buid(*connection);
  if (!buid) co_return std::unexpected(device_error_from(std::move(buid.error()), observe));
  co_return std::move(*buid);
}

// Like read_system_buid, this opens a fresh multiplexer connection of its own, and the record
// bytes are moved into the save request.
asio::awaitable<PairResult> save_record(const mux::UsbmuxdAddress& address, const std::string& udid,
                                        pairing::ByteBuffer record, observe::Observe observe) {
  auto connection = co_await mux::connect_usbmuxd(address, 0);
  if (!connection) co_return std::unexpected(DeviceError{MuxdUnavailable{std::move(connection.error())}});
  auto saved = co_await mux::usbmuxd_save_pair_record(*connection, udid, std::move(record));
  if (!saved) co_return std::unexpected(device_error_from(std::move(saved.error()), observe));
  co_return PairResult{};
}

// The lambda holds copies of the public key and the clock pointer, so it does not depend on this
// frame when it runs on the pool. With no pool it runs inline, and the calling thread is blocked
// during the RSA work.
asio::awaitable<pairing::CertificateResult<pairing::PairingCertificates>> make_certificates(
    const plist::Data& public_key, const PairOptions& options) {
  auto make = [public_key, clock = options.clock] {
    return pairing::generate_pairing_certificates(public_key, std::nullopt, *clock);
  };
  if (options.blocking == nullptr) co_return make();
  co_return co_await base::run_blocking(*options.blocking, std::move(make));
}

// Sends the Pair request, again after every pause while the phone's dialog is unanswered, and
// returns the phone's final answer.
asio::awaitable<std::expected<plist::Dictionary, DeviceError>> ask_until_answered(
    phonewire::services::LockdownClient& lockdown, const plist::Dictionary& request, const PairOptions& options,
    observe::Observe observe) {
  // Each pass sends the same request and reads one answer. A pending dialog falls out of the
  // switch to the pause and loops, while every other error returns at once. Example: with a 1 s
  // pause and a user who accepts after about 3.5 s, the request goes out roughly four times and
  // the fourth answer is returned.
  for (;;) {
    const plist::Value message(request);
    if (auto sent = co_await phonewire::send_plist(lockdown.connection(), message); !sent) {
      co_return std::unexpected(device_error_from(std::move(sent.error()), observe));
    }
    auto answer = co_await phonewire::read_plist(lockdown.connection());
    if (answer) co_return std::move(*answer);
    using K = PhonewireError::Kind;
    switch (answer.error().kind()) {
      // This is the only case that leaves the switch; all the others return.
      case K::PairingDialogResponsePending: break;
      // A declined dialog and a rejected host identifier both mean the phone is not paired, and
      // the raw error is kept as the detail.
      case K::UserDeniedPairing:
      case K::InvalidHostID:
        observe.detail(answer.error());
        co_return std::unexpected(DeviceError{NotPaired{}});
      // A passcode lock and a locked device are both reported as DeviceLocked.
      case K::PasswordProtected:
      case K::DeviceLocked:
        observe.detail(answer.error());
        co_return std::unexpected(DeviceError{DeviceLocked{}});
      default: co_return std::unexpected(device_error_from(std::move(answer.error()), observe));
    }
    // When the pause does not complete, the wait is treated as abandoned and reported as an
    // unexpected answer instead of being retried.
    if (!co_await options.clock->sleep_for(options.pending_pause)) {
      co_return std::unexpected(unexpected_answer("pairing was abandoned while the trust dialog waited", observe));
    }
  }
}

}  // namespace

// Prints the 16 random bytes in 8-4-4-4-12 groups of upper-case hex, which gives 36 characters: 32
// digits and four hyphens.
std::string new_host_id() {
  const auto b = phonewire::services::random_uuid_v4();
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// The record is taken by value, so pair_device passes a copy of its shared dictionary and keeps
// the original for the saved record.
plist::Dictionary pair_request(const std::string& label, plist::Dictionary record) {
  return plist::Dictionary{{"Label", label},
                           {"Request", "Pair"},
                           {"PairRecord", std::move(record)},
                           {"ProtocolVersion", "2"},
                           {"PairingOptions", plist::Dictionary{{"ExtendedPairingErrors", true}}}};
}

asio::awaitable<PairResult> pair_device(std::string udid, mux::UsbmuxdAddress address, PairOptions options,
                                        observe::Observe observe) {
  // Each step call marks the step it replaces as passed. From a fresh record, these three calls
  // leave service and listed in steps_ok and trust_request as the current step, before anything
  // touches the phone.
  observe.step(ObserveStep::service);
  observe.step(ObserveStep::listed);
  observe.step(ObserveStep::trust_request);
  // The provider's error is already a DeviceError and is passed on unchanged.
  auto provider = co_await wire::open_device(address, udid);
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto system_buid = co_await read_system_buid(address, observe);
  if (!system_buid) co_return std::unexpected(std::move(system_buid.error()));
  auto lockdown = co_await phonewire::services::connect_lockdown(**provider);
  if (!lockdown) co_return std::unexpected(device_error_from(std::move(lockdown.error()), observe));
  const std::string host_id = new_host_id();

  observe.step(ObserveStep::trust_answer);
  // The key must come back as data and the Wi-Fi address as a string. Any other value type stops
  // the pairing as an unexpected answer before any certificates are made.
  auto public_key_request = phonewire::services::lockdown_get_value(*lockdown, "DevicePublicKey", std::nullopt);
  auto public_key = co_await std::move(public_key_request);
  if (!public_key) co_return std::unexpected(device_error_from(std::move(public_key.error()), observe));
  if (public_key->as_data() == nullptr) {
    KLOG(warn, lockdown_target, "Did not get public key data response");
    co_return std::unexpected(unexpected_answer("missing DevicePublicKey data in pair response", observe));
  }
  auto wifi_request = phonewire::services::lockdown_get_value(*lockdown, "WiFiAddress", std::nullopt);
  auto wifi = co_await std::move(wifi_request);
  if (!wifi) co_return std::unexpected(device_error_from(std::move(wifi.error()), observe));
  if (wifi->as_string() == nullptr) {
    KLOG(warn, lockdown_target, "Did not get WiFiAddress string");
    co_return std::unexpected(unexpected_answer("missing WiFiAddress string in pair response", observe));
  }

  // The certificates are made from the phone's own public key, so they need the lookup above. A
  // failure carries the generator's message inside the unexpected-answer text.
  auto certificates = co_await make_certificates(*public_key->as_data(), options);
  if (!certificates) {
    co_return std::unexpected(
        unexpected_answer("could not make the pairing certificates: " + certificates.error().message, observe));
  }

  // What the phone is sent: certificates and identifiers only.
  plist::Dictionary shared{{"DevicePublicKey", *public_key->as_data()},
                           {"DeviceCertificate", certificates->device_certificate},
                           {"HostCertificate", certificates->root_certificate},
                           {"HostID", host_id},
                           {"RootCertificate", certificates->root_certificate},
                           {"WiFiMACAddress", *wifi->as_string()},
                           {"SystemBUID", *system_buid}};
  const auto request = pair_request(lockdown->label(), shared);
  auto answer = co_await ask_until_answered(*lockdown, request, options, observe);
  // Errors from the answer loop, including NotPaired and DeviceLocked, are returned as they are.
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // What is kept: the same record with the private keys and the phone's escrow bag.
  plist::Dictionary record = std::move(shared);
  record.insert("RootPrivateKey", certificates->host_private_key);
  record.insert("HostPrivateKey", std::move(certificates->host_private_key));
  // The escrow bag is kept only when the answer carries it as data; otherwise the record is saved
  // without one.
  if (const plist::Value* escrow = answer->find("EscrowBag"); escrow != nullptr && escrow->as_data() != nullptr) {
    record.insert("EscrowBag", *escrow->as_data());
  }
  // Turning the record into a pairing file can fail, and a rejected record ends the pairing before
  // anything is saved.
  auto file = pairing::pairing_file_from_value(plist::Value(std::move(record)));
  if (!file) co_return std::unexpected(device_error_from(std::move(file.error()), observe));

  observe.step(ObserveStep::pair_record_save);
  auto bytes = pairing::pairing_file_to_bytes(std::move(*file));
  if (!bytes) co_return std::unexpected(device_error_from(std::move(bytes.error()), observe));
  // Saving is the last step, and the pairing counts as done only when it succeeds.
  if (auto saved = co_await save_record(address, udid, std::move(*bytes), observe); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  KLOG(info, log_target, "paired and saved the record with Apple's service", {"udid", udid});
  co_return PairResult{};
}

}  // namespace korvane::core::device
