/*
 * Checks DeviceService against a fake file system and a virtual clock. check_gated reports what it
 * finds at most once per thirty seconds of clock time and otherwise returns nullopt, and
 * forget_check lifts that gate. installed and facts read the fake file system directly, with no
 * gate.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/device_service.hpp"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

// The service's existence test looks paths up in `present`, so tests install things by inserting
// paths. present and clock are declared before service because service's initializer uses both.
struct Machine {
  std::set<std::filesystem::path> present;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  DeviceService service{[this](const std::filesystem::path& path) { return present.contains(path); }, clock};
};

TEST(DeviceService, ChecksWhatIsInstalledAtMostEveryThirtySeconds) {
  Machine machine;
  EXPECT_EQ(machine.service.facts().started, "already");

  EXPECT_EQ(machine.service.check_gated(), ServiceCheck::nothing);
  machine.clock->advance(29s);
  machine.present.insert(std::filesystem::path(usbmuxd_socket_path));
  // Only 29 seconds have passed since the first check, so the new socket goes unreported until the
  // clock reaches 30.
  EXPECT_EQ(machine.service.check_gated(), std::nullopt);
  machine.clock->advance(1s);
  EXPECT_EQ(machine.service.check_gated(), ServiceCheck::socket_present);
  EXPECT_EQ(machine.service.check_gated(), std::nullopt);
  machine.service.forget_check();
  EXPECT_EQ(machine.service.check_gated(), ServiceCheck::socket_present);
}

TEST(DeviceService, FactsNameWhatWasFound) {
  Machine machine;
  EXPECT_FALSE(machine.service.installed());
  machine.present.insert("/usr/bin/usbmuxd");
  EXPECT_TRUE(machine.service.installed());
  EXPECT_EQ(machine.service.check_gated(), ServiceCheck::nothing);
  auto facts = machine.service.facts();
  EXPECT_EQ(facts.present, std::vector<std::string_view>{"usbmuxd"});
  EXPECT_EQ(facts.version, std::nullopt);
  EXPECT_EQ(facts.started, "none");

  // facts is not gated, so the socket added right after a check already shows up.
  machine.present.insert(std::filesystem::path(usbmuxd_socket_path));
  facts = machine.service.facts();
  EXPECT_EQ(facts.present, (std::vector<std::string_view>{"usbmuxd", "usbmuxd_socket"}));
}

}  // namespace
}  // namespace korvane::platform
