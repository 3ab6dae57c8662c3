/*
 * Checks parse_config on phone simulator configurations. It reads the example file shipped in the
 * source tree, then the faults and stage-fault sections and the defaults left by absent keys. A
 * list of malformed inputs must each be refused with a message. Configs of exactly kMaxPhones
 * phones are accepted and one more is refused.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "phonesim/config.hpp"

namespace phonesim {
namespace {

TEST(PhonesimConfig, ExampleReads) {
  // KORVANE_SOURCE_DIR must be defined at build time; the example is read from the source tree, so
  // this test depends on that file's exact contents.
  const auto text = korvane::base::fs::read_all(std::string(KORVANE_SOURCE_DIR) + "/tools/phonesim/example.json");
  ASSERT_TRUE(text.has_value());
  const auto config = parse_config(*text);
  ASSERT_TRUE(config.has_value()) << config.error();
  // The example must hold exactly three phones; the test reads the second as the network phone and
  // the third as the faulty one.
  ASSERT_EQ(config->phones.size(), 3u);
  const auto& wifi = config->phones[1];
  EXPECT_EQ(wifi.connection_type, "Network");
  EXPECT_EQ(wifi.network_address, std::optional<std::string>("192.168.1.20"));
  EXPECT_EQ(wifi.faults.lockdown_errors.at("StartSession"), "PasswordProtected");
  EXPECT_EQ(wifi.faults.delay_ms, 200u);
  // Values not given keep the defaults.
  EXPECT_EQ(*config->phones[0].values.find("DeviceName")->as_string(), "Desk iPhone");
  // Only the presence of UniqueChipID is checked, not its value.
  EXPECT_TRUE(config->phones[0].values.contains("UniqueChipID"));
  const auto& faulty = config->phones[2];
  EXPECT_EQ(faulty.faults.heartbeat_silent_after, std::optional<std::uint32_t>(2));
  EXPECT_EQ(faulty.tunnel.handshake_fault, HandshakeFault::garbage);
}

TEST(PhonesimConfig, FaultsAndErrors) {
  const auto faults = parse_config(R"({"phones": [{"udid": "A", "device_id": 1, "faults": {
      "connect_results": {"62078": 3}, "drop_on": ["ListDevices"], "tls_mismatch": true,
      "get_value_errors": {"UniqueDeviceID": "MissingValue"}}}]})");
  ASSERT_TRUE(faults.has_value()) << faults.error();
  // The JSON key "62078" is read back as the integer port 62078.
  EXPECT_EQ(faults->phones[0].faults.connect_results.at(62078), 3);
  EXPECT_TRUE(faults->phones[0].faults.drop_on.contains("ListDevices"));
  EXPECT_TRUE(faults->phones[0].faults.tls_mismatch);

  // Each input must fail with a non-empty message: empty text, a top-level array, phones as an
  // object, a missing udid, a negative or fractional device_id, port 70000 (above 65535), a text
  // delay, a null value, and phones given twice.
  for (const char* bad : {
           "", "[]", R"({"phones": {}})", R"({"phones": [{"device_id": 1}]})",
           R"({"phones": [{"udid": "A", "device_id": -1}]})", R"({"phones": [{"udid": "A", "device_id": 1.5}]})",
           R"({"phones": [{"udid": "A", "device_id": 1, "faults": {"connect_results": {"70000": 3}}}]})",
           R"({"phones": [{"udid": "A", "device_id": 1, "faults": {"delay_ms": "slow"}}]})",
           R"({"phones": [{"udid": "A", "device_id": 1, "values": {"x": null}}]})",
           R"({"phones": [], "phones": []})"}) {
    const auto config = parse_config(bad);
    ASSERT_FALSE(config.has_value()) << bad;
    EXPECT_FALSE(config.error().empty());
  }
}

TEST(PhonesimConfig, StageFaults) {
  const auto config = parse_config(R"({"phones": [{"udid": "A", "device_id": 1,
      "faults": {"service_errors": {"com.apple.internal.devicecompute.CoreDeviceProxy": "InvalidService"},
                 "amfi_error": "InternalError", "heartbeat_silent_after": 0, "heartbeat_close_after": 3},
      "tunnel": {"handshake_fault": "garbage"}}, {"udid": "B", "device_id": 2}]})");
  ASSERT_TRUE(config.has_value()) << config.error();
  const auto& faults = config->phones[0].faults;
  EXPECT_EQ(faults.service_errors.at("com.apple.internal.devicecompute.CoreDeviceProxy"), "InvalidService");
  EXPECT_EQ(faults.amfi_error, std::optional<std::string>("InternalError"));
  // Zero is kept as a set value, distinct from an absent key.
  EXPECT_EQ(faults.heartbeat_silent_after, std::optional<std::uint32_t>(0));
  EXPECT_EQ(faults.heartbeat_close_after, std::optional<std::uint32_t>(3));
  EXPECT_EQ(config->phones[0].tunnel.handshake_fault, HandshakeFault::garbage);
  // Absent keys leave a healthy phone.
  const auto& healthy = config->phones[1];
  EXPECT_FALSE(healthy.faults.amfi_error || healthy.faults.heartbeat_silent_after || healthy.faults.heartbeat_close_after);
  EXPECT_EQ(healthy.tunnel.handshake_fault, HandshakeFault::none);

  for (const char* bad : {R"("faults": {"heartbeat_silent_after": -1})", R"("faults": {"heartbeat_close_after": true})",
                          R"("faults": {"amfi_error": 5})", R"("faults": {"service_errors": {"x": 1}})",
                          R"("tunnel": {"handshake_fault": "slow"})"}) {
    // Each fragment is spliced in after device_id; the last one yields {"phones": [{"udid": "A",
    // "device_id": 1, "tunnel": {"handshake_fault": "slow"}}]}.
    const std::string text = std::string(R"({"phones": [{"udid": "A", "device_id": 1, )") + bad + "}]}";
    EXPECT_FALSE(parse_config(text).has_value()) << bad;
  }
}

// One phonesim serves a bounded number of phones, each with its own tunnel; more is refused at
// once rather than left to hang when the tunnels open.
TEST(PhonesimConfig, RefusesMorePhonesThanItServes) {
  // Builds phones P0, P1, ... with device ids from 1, a comma before every entry but the first,
  // and doubled braces escaping literal braces for fmt; two phones give [{"udid": "P0",
  // "device_id": 1},{"udid": "P1", "device_id": 2}].
  auto config_of = [](std::size_t phones) {
    std::string json = R"({"phones": [)";
    for (std::size_t i = 0; i < phones; ++i) {
      json += fmt::format(R"({}{{"udid": "P{}", "device_id": {}}})", i == 0 ? "" : ",", i, i + 1);
    }
    return parse_config(json + "]}");
  };
  const auto most = config_of(kMaxPhones);
  ASSERT_TRUE(most.has_value()) << most.error();
  EXPECT_EQ(most->phones.size(), kMaxPhones);
  const auto too_many = config_of(kMaxPhones + 1);
  ASSERT_FALSE(too_many.has_value());
  // The refusal must contain this phrase, so rewording the error message breaks the test.
  EXPECT_NE(too_many.error().find("several phonesim processes"), std::string::npos) << too_many.error();
}

}  // namespace
}  // namespace phonesim
