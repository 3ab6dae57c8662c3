// Faults that make one stage of the computer's preparation fail: the heartbeat falling silent or
// closing, the Developer Mode service answering an error, the tunnel service refused, its
// handshake unanswered or garbled, and the directory without the hub.
#include <gtest/gtest.h>

#include "phonesim/core_device_proxy.hpp"
#include "phonewire/services/amfi.hpp"
#include "phonewire/services/core_device_proxy.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "phonewire/services/heartbeat.hpp"
#include "sim_rig.hpp"

namespace phonesim::testing {
namespace {

namespace services = phonewire::services;
using Kind = phonewire::PhonewireError::Kind;

TEST(PhonesimFaults, HeartbeatFallsSilentOrCloses) {
  // Each case sets at most one of the two heartbeat faults and states how many Marcos arrive
  // before it.
  struct Case {
    const char* name;
    std::optional<std::uint32_t> silent_after;
    std::optional<std::uint32_t> close_after;
    int marcos;   // sent before the fault
    bool closes;  // else stays open and silent
  };
  const Case cases[] = {
      {"silent from the start", 0, std::nullopt, 0, false},
      {"silent after two", 2, std::nullopt, 2, false},
      {"closed at once", std::nullopt, 0, 0, true},
      {"closed after two", std::nullopt, 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig([&](PhoneConfig& phone) {
      phone.values.insert("HeartbeatInterval", 0);  // a healthy phone would send the next at once
      phone.faults.heartbeat_silent_after = c.silent_after;
      phone.faults.heartbeat_close_after = c.close_after;
    });
    auto heartbeat = rig.run(services::connect_heartbeat(rig.provider()));
    ASSERT_TRUE(heartbeat && *heartbeat);
    auto& connection = **heartbeat;
    // Each Marco must carry Interval 0 and is answered with a Polo before the next read.
    for (int i = 0; i < c.marcos; ++i) {
      const auto marco = rig.run(phonewire::read_plist(connection));
      ASSERT_TRUE(marco && *marco);
      EXPECT_EQ(*(*marco)->find("Interval")->as_integer(), plist::Integer(0));
      ASSERT_TRUE(*rig.run(phonewire::send_plist(connection, plist::Value(plist::Dictionary{{"Command", "Polo"}}))));
    }
    // A close comes at once; silence is waited out for a while.
    const auto next = rig.run(read_within(connection, c.closes ? 5000ms : 300ms));
    // The outer check passes when read_within finished; for a close the inner result is present
    // and is itself a failed read, for silence it is absent after 300 ms.
    ASSERT_TRUE(next);
    if (c.closes) {
      ASSERT_TRUE(next->has_value());
      EXPECT_FALSE(**next);
    } else {
      EXPECT_FALSE(next->has_value()) << "the phone spoke";
    }
  }
}

TEST(PhonesimFaults, EachStageCanFail) {
  enum class Stage { developer_mode, tunnel };
  // A case names its fault, the stage it targets, the expected error kind and, when not empty, the
  // error text.
  struct Case {
    const char* name;
    std::function<void(PhoneConfig&)> fault;
    Stage stage;
    std::optional<Kind> kind;  // none: the stage succeeds
    std::string text;          // for errors that carry one
  };
  // The last case refuses a different service name, showing service_errors applies per service and
  // the tunnel still opens.
  const std::vector<Case> cases = {
      {"developer mode service error", [](auto& p) { p.faults.amfi_error = "InternalError"; }, Stage::developer_mode,
       Kind::InternalError, ""},
      {"tunnel service refused",
       [](auto& p) { p.faults.service_errors[kCoreDeviceProxyServiceName] = "InvalidService"; }, Stage::tunnel,
       Kind::UnknownErrorType, "InvalidService"},
      {"handshake closed", [](auto& p) { p.tunnel.handshake_fault = HandshakeFault::close; }, Stage::tunnel, Kind::Socket,
       ""},
      {"handshake garbled", [](auto& p) { p.tunnel.handshake_fault = HandshakeFault::garbage; }, Stage::tunnel, Kind::Json,
       ""},
      {"other services start", [](auto& p) { p.faults.service_errors["com.example.other"] = "InvalidService"; },
       Stage::tunnel, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig(c.fault);
    const auto provider = rig.provider();
    std::optional<phonewire::PhonewireError> error;
    if (c.stage == Stage::developer_mode) {
      auto amfi = rig.run(services::connect_amfi(provider));
      ASSERT_TRUE(amfi && *amfi);
      auto status = rig.run(ask(**amfi, plist::Dictionary{{"action", 3}}));
      ASSERT_TRUE(status);
      // error is set only when the phone answered with an error; a plain status answer leaves it
      // empty.
      if (!*status) error = status->error();
    } else {
      auto opened = rig.run(open_tunnel_once(provider));
      ASSERT_TRUE(opened);
      if (!*opened) {
        // Every tunnel failure here must be reported at the device stage.
        EXPECT_EQ(opened->error().stage, services::TunnelOpenError::Stage::device);
        error = opened->error().error;
      }
    }
    // Fails when an error appears where none was expected, or the reverse; the message shows the
    // error's debug text.
    ASSERT_EQ(error.has_value(), c.kind.has_value()) << (error ? error->debug() : "no error");
    if (!error) continue;
    EXPECT_EQ(error->kind(), *c.kind) << error->debug();
    // An empty text in a case means the error text is not checked.
    if (!c.text.empty()) {
      EXPECT_EQ(*error->text(), c.text);
    }
  }
}

TEST(PhonesimFaults, DirectoryWithoutTheHub) {
  // With list_instruments off the tunnel still opens, but its service directory lacks the hub's
  // service name.
  SimRig rig([](PhoneConfig& phone) { phone.tunnel.list_instruments = false; });
  auto opened = rig.run(open_tunnel_once(rig.provider()));
  ASSERT_TRUE(opened && *opened) << (*opened).error().display();
  EXPECT_FALSE((*opened)->services.services.contains(std::string(services::dvt::kServiceName)));
}

}  // namespace
}  // namespace phonesim::testing
