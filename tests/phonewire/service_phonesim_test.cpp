// The device wire end to end against the simulated phone: listing, the provider, lockdown and
// the services it starts, and every scripted fault coming back as its error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "phonesim/simulator.hpp"
#include "phonewire/pairing/openssl_handles.hpp"
#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/services/amfi.hpp"
#include "phonewire/services/heartbeat.hpp"
#include "phonewire/services/image_mounter_connect.hpp"
#include "phonewire/services/lockdown.hpp"
#include "phonewire/usbmuxd/client.hpp"
#include "phonewire/usbmuxd/provider.hpp"
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace phonewire {
namespace {

// Connections outlive single operations here, so every operation of this file runs on one
// io_context that lives as long as the test program.
asio::io_context& test_io() {
  // A function-local static that is built on first use and kept until the program exits, so
  // connections opened by one run() stay usable in the next.
  static asio::io_context io;
  return io;
}

// Spawns the operation on the shared context and runs it until no work is left, then returns the
// value. The operation has to finish before the context runs out of work, because the value is
// read from result afterwards. An exception thrown inside the operation is rethrown from the
// completion handler and leaves through run().
template <typename T>
T run(asio::awaitable<T> operation) {
  std::optional<T> result;
  asio::co_spawn(test_io(), std::move(operation), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  // A context whose run() has returned for lack of work does not run again until it is restarted.
  test_io().restart();
  test_io().run();
  return std::move(*result);
}
using usbmuxd::UsbmuxdAddress;
using usbmuxd::UsbmuxdProvider;

// Registered on every simulator by start_simulator and opened through lockdown by the
// plain-service tests.
constexpr const char* kPlainService = "com.korvane.test.echo";

// Creates a simulator, adds the echo service, starts listening where asked (TCP by default) and
// stores the address it listens on in address. Setup failures are reported with EXPECT, so the
// test continues and reports them.
std::unique_ptr<phonesim::Simulator> start_simulator(phonesim::SimConfig config, UsbmuxdAddress& address,
                                                     phonesim::ListenAt where = phonesim::ListenTcp{}) {
  auto simulator = phonesim::Simulator::create(std::move(config));
  EXPECT_TRUE(simulator.has_value()) << simulator.error();
  // A plain (no TLS) service that answers every dictionary with itself.
  (*simulator)->add_service(kPlainService, phonesim::ServiceEntry{
                                               // Reads one plist at a time and sends it straight
                                               // back. It ends when a read or a send fails, for
                                               // example when the client closes.
                                               [](phonesim::ServiceSession session) -> asio::awaitable<void> {
                                                 for (;;) {
                                                   auto message = co_await read_plist(session.connection);
                                                   if (!message) co_return;
                                                   const plist::Value echo(std::move(*message));
                                                   if (!co_await send_plist(session.connection, echo)) co_return;
                                                 }
                                               },
                                               false});
  auto started = (*simulator)->start(where);
  EXPECT_TRUE(started.has_value()) << started.error();
  address = *started;
  return std::move(*simulator);
}

// One phone with the udid "00008030-SIMULATED0001" and the number 5. adjust runs after the
// defaults are set, which is how the fault tests change a single setting.
phonesim::SimConfig one_phone(const std::function<void(phonesim::PhoneConfig&)>& adjust = {}) {
  phonesim::SimConfig config;
  config.phones.push_back(phonesim::default_phone("00008030-SIMULATED0001", 5));
  if (adjust) adjust(config.phones.back());
  return config;
}

// The label "Korvane" is the one that heartbeat->label() reports later.
UsbmuxdProvider provider_for(const UsbmuxdAddress& address, const phonesim::PhoneConfig& phone) {
  return UsbmuxdProvider(address, phone.device_id, phone.udid, phone.device_id, "Korvane");
}

// Opens a usbmuxd connection with tag 0 and lists the devices. A failed connect is returned as its
// error.
PhonewireResult<std::vector<usbmuxd::UsbmuxdDevice>> list_at(const UsbmuxdAddress& address) {
  return run([](UsbmuxdAddress where) -> asio::awaitable<PhonewireResult<std::vector<usbmuxd::UsbmuxdDevice>>> {
    auto connection = co_await usbmuxd::connect_usbmuxd(where, 0);
    if (!connection) co_return std::unexpected(connection.error());
    co_return co_await usbmuxd::usbmuxd_list_devices(*connection);
  }(address));
}

// A service connection started through lockdown, with TLS or without, as the service requires.
PhonewireResult<DeviceConnection> open_service(const DeviceProvider& provider, std::string service) {
  return run(services::connect_lockdown_service(provider, std::move(service)));
}

// One request and its answer on an open service connection.
PhonewireResult<plist::Dictionary> ask(DeviceConnection& connection, plist::Dictionary request) {
  // If the send fails, its error is returned without reading.
  return run([](DeviceConnection& c, plist::Value message) -> asio::awaitable<PhonewireResult<plist::Dictionary>> {
    if (auto sent = co_await send_plist(c, message); !sent) co_return std::unexpected(sent.error());
    co_return co_await read_plist(c);
  }(connection, plist::Value(std::move(request))));
}

// Three phones numbered 1 to 3: one on USB, one on the network with an IPv4 address and one with
// an IPv6 link-local address.
phonesim::SimConfig listing_config() {
  phonesim::SimConfig config;
  config.phones.push_back(phonesim::default_phone("USB-PHONE", 1));
  auto wifi = phonesim::default_phone("WIFI-PHONE", 2);
  wifi.connection_type = "Network";
  wifi.network_address = "192.168.1.20";
  config.phones.push_back(wifi);
  auto wifi6 = phonesim::default_phone("WIFI6-PHONE", 3);
  wifi6.connection_type = "Network";
  wifi6.network_address = "fe80::1";
  config.phones.push_back(wifi6);
  return config;
}

// Devices must come back in configuration order, with each network address parsed into an IP
// address.
void expect_listing(const PhonewireResult<std::vector<usbmuxd::UsbmuxdDevice>>& devices) {
  ASSERT_TRUE(devices.has_value()) << devices.error().debug();
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0], (usbmuxd::UsbmuxdDevice{"USB-PHONE", usbmuxd::Usb{}, 1}));
  EXPECT_EQ((*devices)[1],
            (usbmuxd::UsbmuxdDevice{"WIFI-PHONE", usbmuxd::Network{asio::ip::make_address("192.168.1.20")}, 2}));
  EXPECT_EQ((*devices)[2], (usbmuxd::UsbmuxdDevice{"WIFI6-PHONE", usbmuxd::Network{asio::ip::make_address("fe80::1")}, 3}));
}

// The same listing is read three ways: over TCP directly, through the address given in
// USBMUXD_SOCKET_ADDRESS, and over a Unix socket.
TEST(ServicePhonesim, ListingOverTcpEnvironmentAndUnixSocket) {
  UsbmuxdAddress tcp;
  auto over_tcp = start_simulator(listing_config(), tcp);
  expect_listing(list_at(tcp));

  ::setenv("USBMUXD_SOCKET_ADDRESS", usbmuxd::describe(tcp).c_str(), 1);
  // The variable is unset straight after the read so that no other test picks it up.
  const auto from_env = usbmuxd::usbmuxd_address_from_env();
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  ASSERT_TRUE(from_env.has_value());
  expect_listing(list_at(*from_env));

  // The directory name includes the process id, so runs of the test program at the same time do
  // not share a socket path.
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("phonesim-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto path = (folder / "usbmuxd").string();
  UsbmuxdAddress unix_address;
  auto over_unix = start_simulator(listing_config(), unix_address, phonesim::ListenUnix{path});
  EXPECT_EQ(unix_address, UsbmuxdAddress(usbmuxd::UnixAddress{path}));
  expect_listing(list_at(unix_address));
  over_unix->stop();
  // Stopping the simulator removes its Unix socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(folder);
}

TEST(ServicePhonesim, TlsServiceThroughLockdown) {
  UsbmuxdAddress address;
  auto simulator = start_simulator(one_phone(), address);
  const auto provider = provider_for(address, simulator->config().phones[0]);

  // Heartbeat is a TLS service, which the describe() check below confirms.
  auto heartbeat = run(services::connect_heartbeat(provider));
  ASSERT_TRUE(heartbeat.has_value()) << heartbeat.error().debug();
  EXPECT_EQ(heartbeat->udid(), std::optional<std::string>("00008030-SIMULATED0001"));
  EXPECT_EQ(heartbeat->label(), "Korvane");
  EXPECT_NE(heartbeat->socket()->describe().find("TLS"), std::string::npos);
  auto marco = run(read_plist(*heartbeat));
  ASSERT_TRUE(marco.has_value());
  // The first message the heartbeat service sends carries an Interval of 10.
  EXPECT_EQ(*marco->find("Interval")->as_integer(), plist::Integer(10));

  // The TLS path reads the pair record twice, whereas the plain service in
  // PlainServiceFetchesThePairRecordOnce reads it once.
  EXPECT_EQ(simulator->mux_request_count("ReadPairRecord"), 2u);
  const auto requests = simulator->mux_requests();
  std::vector<plist::Integer> ports;
  for (const auto& request : requests) {
    // Every mux request carries the tag 5.
    EXPECT_EQ(request.tag, 5u);
    if (*request.body.find("MessageType")->as_string() == "Connect") ports.push_back(*request.body.find("PortNumber")->as_integer());
  }
  // There are two Connect requests, and the first goes to lockdown. The port 62078 is 0xF27E, so
  // the swapped value on the wire is 0x7EF2.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], plist::Integer(32498));  // 62078 with its bytes swapped

  // The lockdown conversation: the session and the service request carry what they should.
  const auto lockdown = simulator->lockdown_requests();
  std::vector<std::string> kinds;
  for (const auto& request : lockdown) kinds.push_back(*request.body.find("Request")->as_string());
  // Lockdown requests arrive in order: GetValue, then StartSession, GetValue and StartService.
  EXPECT_EQ(kinds, (std::vector<std::string>{"GetValue", "StartSession", "GetValue", "StartService"}));
  // The simulator's pair record uses "HOST-" followed by the udid as its host id.
  EXPECT_EQ(*lockdown[1].body.find("HostID")->as_string(), "HOST-00008030-SIMULATED0001");
  // The StartService request is sent without a Label.
  EXPECT_FALSE(lockdown[3].body.contains("Label"));
}

TEST(ServicePhonesim, OlderHostKeysStillStartTls) {
  UsbmuxdAddress address;
  auto simulator = start_simulator(one_phone([](phonesim::PhoneConfig& phone) { phone.legacy_host_keys = true; }), address);
  const auto provider = provider_for(address, simulator->config().phones[0]);

  // The record really holds an older host's identity: a SHA-1 signature over a 1024-bit key.
  const auto record = run(provider.get_pairing_file());
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  // d2i_X509 advances the pointer it is given, so a local copy of the data pointer is passed.
  const unsigned char* der = record->host_certificate.data();
  // X509Ptr owns the parsed certificate and frees it when it goes out of scope.
  pairing::X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(record->host_certificate.size())));
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha1WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())), 1024);

  // Even with the older keys, the TLS session is established and the first heartbeat message can
  // be read.
  auto heartbeat = run(services::connect_heartbeat(provider));
  ASSERT_TRUE(heartbeat.has_value()) << heartbeat.error().debug();
  EXPECT_NE(heartbeat->socket()->describe().find("TLS"), std::string::npos);
  auto marco = run(read_plist(*heartbeat));
  ASSERT_TRUE(marco.has_value()) << marco.error().debug();
}

TEST(ServicePhonesim, PlainServiceFetchesThePairRecordOnce) {
  UsbmuxdAddress address;
  auto simulator = start_simulator(one_phone(), address);
  const auto provider = provider_for(address, simulator->config().phones[0]);
  auto echo = open_service(provider, kPlainService);
  ASSERT_TRUE(echo.has_value()) << echo.error().debug();
  EXPECT_EQ(simulator->mux_request_count("ReadPairRecord"), 1u);
  // The plain service's socket description does not mention TLS.
  EXPECT_EQ(echo->socket()->describe().find("TLS"), std::string::npos);
  const auto answer = ask(*echo, plist::Dictionary{{"Hello", "phone"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer->find("Hello")->as_string(), "phone");
}

TEST(ServicePhonesim, DeveloperModeAndImageMounterQueries) {
  UsbmuxdAddress address;
  auto simulator = start_simulator(one_phone(), address);
  const auto provider = provider_for(address, simulator->config().phones[0]);

  auto amfi = run(services::connect_amfi(provider));
  ASSERT_TRUE(amfi.has_value()) << amfi.error().debug();
  // amfi action 3 must be answered with both success and status set to true.
  const auto status = ask(*amfi, plist::Dictionary{{"action", 3}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status->find("success")->as_boolean(), true);
  EXPECT_EQ(*status->find("status")->as_boolean(), true);

  auto mounter = run(services::connect_image_mounter(provider));
  ASSERT_TRUE(mounter.has_value()) << mounter.error().debug();
  const auto identifiers = ask(*mounter, plist::Dictionary{{"Command", "QueryPersonalizationIdentifiers"}});
  ASSERT_TRUE(identifiers.has_value());
  EXPECT_TRUE(identifiers->find("PersonalizationIdentifiers")->as_dictionary()->contains("BoardId"));
  const auto nonce = ask(*mounter, plist::Dictionary{{"Command", "QueryNonce"}, {"PersonalizedImageType", "DeveloperDiskImage"}});
  ASSERT_TRUE(nonce.has_value());
  // The nonce for a developer disk image comes back as exactly 20 bytes of data.
  EXPECT_EQ(nonce->find("PersonalizationNonce")->as_data()->size(), 20u);
  const auto manifest = ask(*mounter, plist::Dictionary{{"Command", "QueryPersonalizationManifest"}});
  ASSERT_FALSE(manifest.has_value());
  // The manifest query comes back as an InternalError instead of a reply.
  EXPECT_EQ(manifest.error().kind(), PhonewireError::Kind::InternalError);
}

// Each case sets one fault on a fresh simulator and checks the error that connect_heartbeat
// returns. Lockdown error names map to their own kinds. An unrecognised StartService error keeps
// its name as text under UnknownErrorType.
TEST(ServicePhonesim, ScriptedFaultsComeBackAsTheirErrors) {
  using Kind = PhonewireError::Kind;
  struct Case {
    const char* name;
    std::function<void(phonesim::PhoneConfig&)> fault;
    Kind kind;
    // An empty text means the case does not check the error text.
    std::string text;  // for errors that carry one
  };
  const std::vector<Case> cases = {
      {"untrusted", [](auto& p) { p.paired = false; }, Kind::UnexpectedResponse,
       "missing PairRecordData in pair record response"},
      {"locked", [](auto& p) { p.faults.lockdown_errors["StartSession"] = "PasswordProtected"; }, Kind::PasswordProtected, ""},
      {"device locked", [](auto& p) { p.faults.lockdown_errors["StartSession"] = "DeviceLocked"; }, Kind::DeviceLocked, ""},
      {"user denied", [](auto& p) { p.faults.lockdown_errors["StartSession"] = "UserDeniedPairing"; }, Kind::UserDeniedPairing, ""},
      {"dialog pending", [](auto& p) { p.faults.lockdown_errors["StartSession"] = "PairingDialogResponsePending"; },
       Kind::PairingDialogResponsePending, ""},
      {"invalid host", [](auto& p) { p.faults.lockdown_errors["StartSession"] = "InvalidHostID"; }, Kind::InvalidHostID, ""},
      {"service refused", [](auto& p) { p.faults.lockdown_errors["StartService"] = "InvalidService"; },
       Kind::UnknownErrorType, "InvalidService"},
      {"refused connect", [](auto& p) { p.faults.connect_results[62078] = 3; }, Kind::Usbmuxd, ""},
      {"dropped connection", [](auto& p) { p.faults.drop_on.insert("StartSession"); }, Kind::Socket, ""},
      {"certificate mismatch", [](auto& p) { p.faults.tls_mismatch = true; }, Kind::TlsError, ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside the loop.
    SCOPED_TRACE(c.name);
    UsbmuxdAddress address;
    // A new simulator for each case, so a fault never carries over to the next one.
    auto simulator = start_simulator(one_phone(c.fault), address);
    const auto provider = provider_for(address, simulator->config().phones[0]);
    const auto result = run(services::connect_heartbeat(provider));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(*result.error().text(), c.text);
    }
    // A connect result of 3 for port 62078 must come back as a usbmuxd error whose nested kind is
    // ConnectionRefused.
    if (c.kind == Kind::Usbmuxd) {
      EXPECT_EQ(result.error().nested<UsbmuxdError>()->kind, UsbmuxdError::Kind::ConnectionRefused);
    }
  }
}

// The lookup of UniqueDeviceID fails with MissingValue, every answer is delayed by 20 ms, and the
// product version is old. None of these stops the service from opening.
TEST(ServicePhonesim, ToleratedFaults) {
  UsbmuxdAddress address;
  auto simulator = start_simulator(one_phone([](auto& p) {
                                     p.faults.get_value_errors["UniqueDeviceID"] = "MissingValue";
                                     p.faults.delay_ms = 20;
                                     p.values.insert("ProductVersion", "4.3.5");  // legacy: a warning only
                                   }),
                                   address);
  const auto provider = provider_for(address, simulator->config().phones[0]);
  auto echo = open_service(provider, kPlainService);
  ASSERT_TRUE(echo.has_value()) << echo.error().debug();
  // The udid stays unset because the UniqueDeviceID lookup failed.
  EXPECT_FALSE(echo->udid().has_value());
}

TEST(ServicePhonesim, ConnectToAClosedPortIsRefused) {
  UsbmuxdAddress address;
  auto simulator = start_simulator(one_phone(), address);
  const auto provider = provider_for(address, simulator->config().phones[0]);
  // Nothing listens on port 1234 in the simulator, so usbmuxd refuses the connection.
  const auto result = run(provider.connect(1234));
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), PhonewireError::Kind::Usbmuxd);
  EXPECT_EQ(result.error().nested<UsbmuxdError>()->kind, UsbmuxdError::Kind::ConnectionRefused);
}

// The provider is created before any daemon listens on its path, so the first call fails with a
// Socket error. The same provider object then succeeds once the simulator listens there, so a
// failed attempt leaves it usable.
TEST(ServicePhonesim, ProviderRecoversOnceTheDaemonAnswers) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("phonesim-late-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto path = (folder / "usbmuxd").string();
  const auto config = one_phone();
  // The two 5s match the number that one_phone gives its phone.
  const UsbmuxdProvider provider(usbmuxd::UnixAddress{path}, 5, config.phones[0].udid, 5, "Korvane");
  const auto unreachable = run(provider.get_pairing_file());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind(), PhonewireError::Kind::Socket);

  UsbmuxdAddress address;
  auto simulator = start_simulator(config, address, phonesim::ListenUnix{path});
  const auto record = run(provider.get_pairing_file());
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  // The record's host id is "HOST-" followed by the udid.
  EXPECT_EQ(record->host_id, "HOST-" + config.phones[0].udid);
  simulator->stop();
  std::filesystem::remove_all(folder);
}

TEST(ServicePhonesim, BuidAndSavedPairRecord) {
  UsbmuxdAddress address;
  auto simulator = start_simulator(one_phone(), address);
  const auto buid = run([](UsbmuxdAddress where) -> asio::awaitable<PhonewireResult<std::string>> {
    auto connection = co_await usbmuxd::connect_usbmuxd(where, 0);
    co_return co_await usbmuxd::usbmuxd_read_buid(*connection);
  }(address));
  // The BUID that usbmuxd reports must equal the simulator's configured one.
  EXPECT_EQ(buid.value(), simulator->config().buid);
  const auto saved = run([](UsbmuxdAddress where, std::string udid) -> asio::awaitable<PhonewireResult<void>> {
    auto connection = co_await usbmuxd::connect_usbmuxd(where, 0);
    // The three bytes must come back unchanged from saved_pair_records under the udid they were
    // saved for.
    plist::Data record(3);
    record = {1, 2, 3};
    co_return co_await usbmuxd::usbmuxd_save_pair_record(*connection, udid, std::move(record));
  }(address, "NEW-PHONE"));
  EXPECT_TRUE(saved.has_value());
  EXPECT_EQ(simulator->saved_pair_records().at("NEW-PHONE"), (plist::Data{1, 2, 3}));
}

}  // namespace
}  // namespace phonewire
