/*
 * Adapts the phonewire device library to the pipeline's abstract phone interfaces. WirePhoneLink
 * holds only a provider, a udid and options. Each operation opens a new service connection through
 * the provider and returns a wrapper that owns it. From a WireTunnel, connect_tcp yields a stream,
 * and start_instruments turns that stream into a remote server. The server opens location channels
 * that set or clear the simulated position. Library errors pass through as WireResult, or become
 * DeviceError where the interface asks for one.
 */
#include "core/wire/phone_link.hpp"

#include <utility>

#include <asio/this_coro.hpp>

#include "core/device/device_error.hpp"
#include "phonewire/connection.hpp"
#include "phonewire/services/amfi.hpp"
#include "phonewire/services/core_device_proxy.hpp"
#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/heartbeat.hpp"
#include "phonewire/services/image_mounter.hpp"
#include "phonewire/services/image_mounter_connect.hpp"
#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/services/lockdown.hpp"
#include "phonewire/tcp/tunnel_stack.hpp"

namespace korvane::core::wire {
namespace {

namespace dvt = phonewire::services::dvt;
using pipeline::DeveloperModeAnswer;
using pipeline::DeviceResult;
using pipeline::HeartbeatMessage;
using pipeline::WireResult;
using phonewire::PhonewireError;

// Tells a missing key apart from a key that is present but not boolean, so the caller can tell an
// incomplete answer from a malformed one.
DeveloperModeAnswer::Entry boolean_entry(const plist::Dictionary& answer, std::string_view key) {
  const plist::Value* value = answer.find(key);
  if (value == nullptr) return DeveloperModeAnswer::Entry::missing;
  const bool* flag = value->as_boolean();
  if (flag == nullptr) return DeveloperModeAnswer::Entry::not_boolean;
  return *flag ? DeveloperModeAnswer::Entry::is_true : DeveloperModeAnswer::Entry::is_false;
}

// Only fields that are present change the result; an absent Interval, or a Command that is not a
// string, leaves that member at its default. An integer Interval that to_u64 cannot convert is
// classed as negative_integer.
HeartbeatMessage read_heartbeat_message(const plist::Dictionary& message) {
  HeartbeatMessage read;
  if (const plist::Value* interval = message.find("Interval")) {
    const plist::Integer* integer = interval->as_integer();
    if (integer == nullptr) {
      read.interval_form = HeartbeatMessage::Interval::not_integer;
    } else if (auto seconds = integer->to_u64()) {
      read.interval_form = HeartbeatMessage::Interval::unsigned_integer;
      read.interval_secs = *seconds;
    } else {
      read.interval_form = HeartbeatMessage::Interval::negative_integer;
    }
  }
  if (const plist::Value* command = message.find("Command")) {
    if (const std::string* text = command->as_string()) read.command = *text;
  }
  return read;
}

class WireHeartbeat final : public pipeline::HeartbeatConnection {
 public:
  explicit WireHeartbeat(phonewire::DeviceConnection connection) : connection_(std::move(connection)) {}

  // Each call reads one whole plist message; a read error is passed through unchanged.
  asio::awaitable<WireResult<HeartbeatMessage>> read_message() override {
    auto message = co_await phonewire::read_plist(connection_);
    if (!message) co_return std::unexpected(std::move(message.error()));
    co_return read_heartbeat_message(*message);
  }

  // Answers the heartbeat with a dictionary whose Command is Polo and returns the send result as
  // it is.
  asio::awaitable<WireResult<void>> send_polo() override {
    const plist::Value polo(plist::Dictionary{{"Command", "Polo"}});
    co_return co_await phonewire::send_plist(connection_, polo);
  }

 private:
  phonewire::DeviceConnection connection_;
};

class WireLocationChannel final : public pipeline::LocationChannel {
 public:
  explicit WireLocationChannel(dvt::DtxChannel channel) : simulation_(std::move(channel)) {}

  asio::awaitable<DeviceResult<void>> simulate_location(double latitude, double longitude,
                                                        observe::Observe observe) override {
    auto sent = co_await simulation_.simulate(latitude, longitude);
    co_return as_device_result(std::move(sent), observe);
  }

  asio::awaitable<DeviceResult<void>> clear_location(observe::Observe observe) override {
    // Clearing goes through the simulation's own channel, so it uses the same DTX channel that
    // positions are sent on.
    auto sent = co_await dvt::clear_location(simulation_.channel());
    co_return as_device_result(std::move(sent), observe);
  }

 private:
  // A failure's raw error becomes the attempt's detail.
  static DeviceResult<void> as_device_result(std::expected<void, PhonewireError> sent, observe::Observe observe) {
    if (!sent) return std::unexpected(device::device_error_from(std::move(sent.error()), observe));
    return {};
  }

  dvt::LocationSimulation simulation_;
};

class WireInstruments final : public pipeline::InstrumentsConnection {
 public:
  explicit WireInstruments(dvt::RemoteServer server) : server_(std::move(server)) {}

  // Each call opens a new channel on the one remote server, and that server stays owned by this
  // object.
  asio::awaitable<WireResult<std::unique_ptr<pipeline::LocationChannel>>> open_location_channel() override {
    auto channel = co_await dvt::make_channel(server_, dvt::kLocationSimulationService);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return std::make_unique<WireLocationChannel>(std::move(*channel));
  }

 private:
  dvt::RemoteServer server_;
};

class WireTunnelStream final : public pipeline::TunnelStream {
 public:
  explicit WireTunnelStream(phonewire::DeviceSocketPtr socket) : socket_(std::move(socket)) {}
  // Moves the socket out and leaves this stream empty, so only the first call returns a socket.
  phonewire::DeviceSocketPtr take() { return std::move(socket_); }

 private:
  phonewire::DeviceSocketPtr socket_;
};

class WireTunnel final : public pipeline::DeviceTunnel {
 public:
  WireTunnel(phonewire::services::DeviceTunnel tunnel, WireLinkOptions options)
      : tunnel_(std::move(tunnel)), options_(std::move(options)) {}

  // Looks the name up among the services the tunnel advertised; an unknown name gives nullopt, not
  // an error.
  std::optional<std::uint16_t> service_port(std::string_view service) const override {
    const auto& services = tunnel_.services.services;
    const auto found = services.find(std::string(service));
    if (found == services.end()) return std::nullopt;
    return found->second.port;
  }

  asio::awaitable<WireResult<std::unique_ptr<pipeline::TunnelStream>>> connect_tcp(std::uint16_t port) override {
    auto socket = co_await phonewire::tcp::connect_tunnel_tcp(tunnel_.stack, port);
    if (!socket) co_return std::unexpected(PhonewireError::socket(socket.error()));
    co_return std::make_unique<WireTunnelStream>(std::move(*socket));
  }

  asio::awaitable<WireResult<std::shared_ptr<pipeline::InstrumentsConnection>>> start_instruments(
      std::unique_ptr<pipeline::TunnelStream> stream) override {
    // Only the type is checked. Any stream that is not a WireTunnelStream fails with
    // internal_error, and the stream is consumed either way.
    auto* wire_stream = dynamic_cast<WireTunnelStream*>(stream.get());
    if (wire_stream == nullptr) {
      co_return std::unexpected(PhonewireError::internal_error("instruments stream was not opened by this tunnel"));
    }
    // The server runs on the same clock and reply bound that the link was given.
    dvt::RemoteServerOptions server_options{.clock = options_.clock, .reply_timeout = options_.reply_timeout};
    phonewire::DeviceSocketPtr socket = wire_stream->take();
    auto server = co_await dvt::open_remote_server(std::move(socket), std::move(server_options));
    if (!server) co_return std::unexpected(std::move(server.error()));
    co_return std::make_shared<WireInstruments>(std::move(*server));
  }

 private:
  phonewire::services::DeviceTunnel tunnel_;
  WireLinkOptions options_;
};

class WireImageMounter final : public pipeline::ImageMounter {
 public:
  WireImageMounter(phonewire::DeviceConnection connection, phonewire::DeviceProviderPtr provider,
                   phonewire::tss::TssEndpoint signing)
      : connection_(std::move(connection)), provider_(std::move(provider)), signing_(std::move(signing)) {}

  asio::awaitable<WireResult<bool>> personalized_image_mounted() override {
    return phonewire::services::lookup_personalized_image(connection_);
  }

  asio::awaitable<WireResult<void>> mount_personalized_image(const ddi::DdiBuild& build,
                                                             std::uint64_t unique_chip_id) override {
    // trust_cache is a span over build's bytes and build is held by reference, so the caller must
    // keep build alive until this coroutine finishes.
    const phonewire::services::PersonalizedImage image{
        .image = build.image,
        .trust_cache = std::span<const std::uint8_t>(build.trust_cache),
        .build_manifest = build.manifest,
        .info_plist = std::nullopt,
        .unique_chip_id = unique_chip_id,
    };
    // Each mount builds a new poster bound to the signing endpoint.
    const auto post = phonewire::tss::http_tss_poster(signing_);
    co_return co_await phonewire::services::mount_personalized_image(connection_, *provider_, image, post);
  }

 private:
  phonewire::DeviceConnection connection_;
  phonewire::DeviceProviderPtr provider_;
  phonewire::tss::TssEndpoint signing_;
};

class WirePhoneLink final : public pipeline::PhoneLink {
 public:
  WirePhoneLink(phonewire::DeviceProviderPtr provider, std::string udid, WireLinkOptions options)
      : provider_(std::move(provider)), udid_(std::move(udid)), options_(std::move(options)) {}

  std::string udid() const override { return udid_; }

  // The action's enumerator value is sent as the integer "action". The success and status keys are
  // each classified rather than required, so an answer missing either one still succeeds here.
  asio::awaitable<WireResult<DeveloperModeAnswer>> developer_mode_request(pipeline::DeveloperModeAction action) override {
    auto connection = co_await phonewire::services::connect_amfi(*provider_);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    const plist::Value request(plist::Dictionary{{"action", static_cast<std::int64_t>(action)}});
    if (auto sent = co_await phonewire::send_plist(*connection, request); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
    auto answer = co_await phonewire::read_plist(*connection);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return DeveloperModeAnswer{.success = boolean_entry(*answer, "success"),
                                  .status = boolean_entry(*answer, "status")};
  }

  asio::awaitable<DeviceResult<std::unique_ptr<pipeline::DeviceTunnel>>> open_tunnel(observe::Observe observe) override {
    // Every failed attempt's own detail, for the attempt's record when all of them fail.
    std::string attempt_details;
    phonewire::services::TunnelOpenOptions tunnel_options{.clock = options_.clock};
    // The callback appends to a local string in the coroutine frame, which lives across the await
    // below. Two failed attempts give "attempt A: ...; attempt B: ..." in the order they were
    // reported.
    tunnel_options.on_failed_attempt = [&attempt_details](int attempt, const phonewire::services::TunnelOpenError& error) {
      if (!attempt_details.empty()) attempt_details += "; ";
      attempt_details += "attempt " + std::to_string(attempt) + ": " + error.error.debug();
    };
    // The options are moved in apart from the co_await: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    auto opening = phonewire::services::open_tunnel(*provider_, std::move(tunnel_options));
    auto opened = co_await std::move(opening);
    if (!opened) {
      // The collected detail is recorded only when opening fails; on success it is dropped.
      observe.detail(std::move(attempt_details));
      auto& failure = opened.error();
      // A failure at the tunnel_failed stage keeps its cause inside TunnelFailed; a failure at any
      // other stage goes through the general mapping.
      if (failure.stage == phonewire::services::TunnelOpenError::Stage::tunnel_failed) {
        co_return std::unexpected(device::DeviceError{device::TunnelFailed{std::move(failure.error)}});
      }
      co_return std::unexpected(device::device_error_from(std::move(failure.error)));
    }
    // The tunnel gets its own copy of the options, because options_ is passed without a move.
    co_return std::make_unique<WireTunnel>(std::move(*opened), options_);
  }

  asio::awaitable<WireResult<std::unique_ptr<pipeline::HeartbeatConnection>>> connect_heartbeat() override {
    auto connection = co_await phonewire::services::connect_heartbeat(*provider_);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return std::make_unique<WireHeartbeat>(std::move(*connection));
  }

  asio::awaitable<WireResult<std::unique_ptr<pipeline::ImageMounter>>> connect_image_mounter() override {
    auto connection = co_await phonewire::services::connect_image_mounter(*provider_);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The mounter keeps its own reference to the provider, because mounting takes the provider as
    // well as the mounter connection.
    co_return std::make_unique<WireImageMounter>(std::move(*connection), provider_, options_.signing);
  }

  asio::awaitable<WireResult<std::uint64_t>> read_unique_chip_id() override {
    // Opens lockdown, fetches the pairing file and starts a session on that connection, in that
    // order, before reading UniqueChipID. The first step that fails ends the call with its own
    // error.
    auto lockdown = co_await phonewire::services::connect_lockdown(*provider_);
    if (!lockdown) co_return std::unexpected(std::move(lockdown.error()));
    auto pairing_file = co_await provider_->get_pairing_file();
    if (!pairing_file) co_return std::unexpected(std::move(pairing_file.error()));
    if (auto session = co_await phonewire::services::start_lockdown_session(*lockdown, *pairing_file); !session) {
      co_return std::unexpected(std::move(session.error()));
    }
    auto value = co_await phonewire::services::lockdown_get_value(*lockdown, "UniqueChipID", std::nullopt);
    if (!value) co_return std::unexpected(std::move(value.error()));
    const plist::Integer* integer = value->as_integer();
    // A value that is not an integer, or that to_u64 cannot convert, becomes unexpected_response.
    const auto chip = integer != nullptr ? integer->to_u64() : std::nullopt;
    if (!chip) co_return std::unexpected(PhonewireError::unexpected_response("UniqueChipID was not an integer"));
    co_return *chip;
  }

  // Unlike the chip ID read, this starts no session. Every failure, including a value that is not
  // a string, becomes nullopt and the error is discarded.
  asio::awaitable<std::optional<std::string>> read_product_version() override {
    auto lockdown = co_await phonewire::services::connect_lockdown(*provider_);
    if (!lockdown) co_return std::nullopt;
    auto value = co_await phonewire::services::lockdown_get_value(*lockdown, "ProductVersion", std::nullopt);
    if (!value || value->as_string() == nullptr) co_return std::nullopt;
    co_return *value->as_string();
  }

 private:
  phonewire::DeviceProviderPtr provider_;
  std::string udid_;
  WireLinkOptions options_;
};

}  // namespace

// Moves all three arguments into one WirePhoneLink, which every holder of the returned pointer
// shares.
std::shared_ptr<pipeline::PhoneLink> make_wire_phone_link(phonewire::DeviceProviderPtr provider, std::string udid,
                                                          WireLinkOptions options) {
  return std::make_shared<WirePhoneLink>(std::move(provider), std::move(udid), std::move(options));
}

}  // namespace korvane::core::wire
