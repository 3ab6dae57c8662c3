/*
 * Lists the phones the usbmuxd multiplexer knows and reads each one's details over lockdown into a
 * DeviceRow. list_devices fetches the multiplexer's entries first, then reads the phones one after
 * another. Each read goes through read_phone_bounded, which races read_phone against the per-phone
 * time limit and keeps its own observation record. read_phone reads the name, product type and
 * version, then decides why the phone can't be driven; it asks has_pair_record only for supported
 * USB phones. A phone that fails to read still gets a row, plus a ListingFailure for diagnostics.
 */
#include "core/device/listing.hpp"

#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/log/log.hpp"
#include "core/wire/open_device.hpp"
#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/services/lockdown.hpp"
#include "phonewire/usbmuxd/client.hpp"

namespace korvane::core::device {
namespace {

namespace mux = phonewire::usbmuxd;
using observe::Observe;
using observe::ObserveStep;

constexpr const char* log_target = "korvane_core::device";

Transport transport_of(const mux::UsbmuxdDevice& entry) {
  // Only a USB connection counts as usb; any other connection type is reported as network.
  return std::holds_alternative<mux::Usb>(entry.connection_type) ? Transport::usb : Transport::network;
}

std::shared_ptr<mux::UsbmuxdProvider> provider_for(const mux::UsbmuxdAddress& address, const mux::UsbmuxdDevice& entry) {
  return std::make_shared<mux::UsbmuxdProvider>(address, entry.device_id, entry.udid, entry.device_id,
                                                std::string(wire::provider_label));
}

// A lockdown value as text. Values that cannot be read, or are not text, read as empty; only a
// phone that refuses because it is locked or shows its trust dialog ends the reading, since
// nothing else can be learnt from it until its user acts.
asio::awaitable<std::expected<std::string, DeviceError>> read_text_value(phonewire::services::LockdownClient& lockdown,
                                                                        std::string_view key, Observe observe) {
  auto request = phonewire::services::lockdown_get_value(lockdown, std::string(key), std::nullopt);
  auto value = co_await std::move(request);
  if (!value) {
    using K = PhonewireError::Kind;
    const auto kind = value.error().kind();
    // Locked and trust-dialog refusals end the whole reading; device_error_from turns them into
    // DeviceLocked and DeveloperModePending. Any other failure reads as empty, so the caller goes
    // on to the next key.
    if (kind == K::PasswordProtected || kind == K::DeviceLocked || kind == K::PairingDialogResponsePending) {
      co_return std::unexpected(device_error_from(std::move(value.error()), observe));
    }
    co_return std::string();
  }
  const std::string* text = value->as_string();
  // A value of any type other than text also reads as empty.
  co_return text != nullptr ? *text : std::string();
}

// Whether the multiplexer holds a readable pair record for the phone: true, false when it holds
// none (not a failure), or the error of a lookup that failed.
asio::awaitable<std::expected<bool, DeviceError>> has_pair_record(const mux::UsbmuxdAddress& address,
                                                                 const mux::UsbmuxdDevice& entry, Observe observe) {
  auto connection = co_await mux::connect_usbmuxd(address, entry.device_id);
  if (!connection) co_return std::unexpected(DeviceError{MuxdUnavailable{std::move(connection.error())}});
  auto record = co_await mux::usbmuxd_get_pair_record(*connection, entry.udid);
  if (record) co_return true;
  const std::string* text = record.error().text();
  // The multiplexer's missing-pair-record answer means the phone holds no pairing here, which is
  // an answer rather than a failure. Any other error is mapped and ends the reading.
  if (record.error().kind() == PhonewireError::Kind::UnexpectedResponse && text != nullptr &&
      *text == mux::kMissingPairRecordData) {
    co_return false;
  }
  co_return std::unexpected(device_error_from(std::move(record.error()), observe));
}

asio::awaitable<std::expected<DeviceRow, DeviceError>> read_phone(mux::UsbmuxdAddress address,
                                                                 mux::UsbmuxdDevice entry, Observe observe) {
  observe.step(ObserveStep::service);
  observe.step(ObserveStep::listed);
  observe.step(ObserveStep::lockdown);
  const auto provider = provider_for(address, entry);
  auto lockdown = co_await phonewire::services::connect_lockdown(*provider);
  if (!lockdown) co_return std::unexpected(device_error_from(std::move(lockdown.error()), observe));

  auto name = co_await read_text_value(*lockdown, "DeviceName", observe);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto product_type = co_await read_text_value(*lockdown, "ProductType", observe);
  if (!product_type) co_return std::unexpected(std::move(product_type.error()));
  auto product_version = co_await read_text_value(*lockdown, "ProductVersion", observe);
  if (!product_version) co_return std::unexpected(std::move(product_version.error()));

  // An empty version, as left by a read failure in read_text_value, cannot parse. It is reported
  // as UnsupportedIos with found "unknown", and the listing then marks the phone unsupported_ios
  // through unavailable_for.
  auto version = parse_ios_version(*product_version);
  if (!version) {
    co_return std::unexpected(DeviceError{UnsupportedIos{
        product_version->empty() ? std::string("unknown") : *product_version, std::string(MINIMUM_IOS)}});
  }
  const bool supported = is_supported(*version);
  const auto transport = transport_of(entry);

  observe.step(ObserveStep::pair_record_lookup);
  std::optional<DeviceUnavailable> unavailable;
  // The reasons are checked in this order. So an old iOS over the network shows unsupported_ios,
  // and the pair-record lookup, which opens a second multiplexer connection, runs only for
  // supported USB phones.
  if (!supported) {
    unavailable = DeviceUnavailable::unsupported_ios;
  } else if (transport == Transport::network) {
    unavailable = DeviceUnavailable::network_only;
  } else {
    auto paired = co_await has_pair_record(address, entry, observe);
    if (!paired) co_return std::unexpected(std::move(paired.error()));
    if (!*paired) unavailable = DeviceUnavailable::not_trusted;
  }
  // A phone without a name is shown as "iPhone"; marketing_name keeps an unknown product type as
  // it is.
  co_return DeviceRow{.udid = entry.udid,
                      .name = name->empty() ? std::string("iPhone") : std::move(*name),
                      .model = marketing_name(*product_type),
                      .version = std::move(*version),
                      .transport = transport,
                      .supported = supported,
                      .unavailable = unavailable};
}

// One phone's reading in its own observation scope, given up after the read limit.
asio::awaitable<std::pair<std::expected<DeviceRow, DeviceError>, observe::ObserveRecord>> read_phone_bounded(
    const mux::UsbmuxdAddress& address, const mux::UsbmuxdDevice& entry, const ListOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  observe::ObserveRecord record;
  const Observe observe{record};
  const auto deadline = options.clock->mono_now() + options.phone_read_limit;
  // Whichever finishes first wins, and the other is cancelled. Index 0 means the read finished, as
  // a row or an error, within phone_read_limit.
  auto raced = co_await (read_phone(address, entry, observe) || options.clock->sleep_until(deadline));
  if (raced.index() == 0) co_return std::pair{std::move(std::get<0>(raced)), std::move(record)};
  // A read that hits the limit becomes a timed-out socket error, mapped like any protocol error,
  // so its detail still lands in this phone's record.
  auto silent = device_error_from(PhonewireError::socket(make_error_code(asio::error::timed_out)), observe);
  co_return std::pair{std::expected<DeviceRow, DeviceError>(std::unexpected(std::move(silent))), std::move(record)};
}

}  // namespace

asio::awaitable<std::expected<DeviceListing, DeviceError>> list_devices(mux::UsbmuxdAddress address,
                                                                        ListOptions options) {
  std::vector<mux::UsbmuxdDevice> entries;
  {
    // The multiplexer connection lives only in this block, so it is closed before the phones are
    // read. Only a failure to connect or to list fails the whole listing, as MuxdUnavailable.
    auto connection = co_await mux::connect_usbmuxd(address, 0);
    if (!connection) co_return std::unexpected(DeviceError{MuxdUnavailable{std::move(connection.error())}});
    auto listed = co_await mux::usbmuxd_list_devices(*connection);
    if (!listed) co_return std::unexpected(DeviceError{MuxdUnavailable{std::move(listed.error())}});
    entries = std::move(*listed);
  }

  DeviceListing listing;
  listing.rows.reserve(entries.size());
  // Phones are read one at a time, so each entry can add up to one phone_read_limit to the
  // listing.
  for (const auto& entry : entries) {
    auto [row, record] = co_await read_phone_bounded(address, entry, options);
    if (row) {
      listing.rows.push_back(std::move(*row));
      continue;
    }
    const DeviceError& error = row.error();
    KLOG(debug, log_target, "listing device without details", {"udid", entry.udid},
         {"error", describe_device_error(error)});
    listing.failures.push_back(ListingFailure{.udid = entry.udid,
                                              .kind = error.code(),
                                              .message = describe_device_error(error),
                                              .detail = device_error_chain(error),
                                              .observe = std::move(record)});
    // Every entry gets a row. A failed phone still appears, with a reason taken from its error
    // kind: a DeviceLocked error gives a row marked locked.
    listing.rows.push_back(unreadable_row(entry.udid, transport_of(entry), unavailable_for(error.kind())));
  }
  co_return listing;
}

}  // namespace korvane::core::device
