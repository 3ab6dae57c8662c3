#include <gtest/gtest.h>

#include "base/fs/files.hpp"
#include "phonesim/config.hpp"

namespace phonesim {
namespace {

TEST(PhonesimConfig, ExampleReads) {
  const auto text = korvane::base::fs::read_all(std::string(KORVANE_SOURCE_DIR) + "/tools/phonesim/example.json");
  ASSERT_TRUE(text.has_value());
  const auto config = parse_config(*text);
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_EQ(config->phones.size(), 2u);
  const auto& wifi = config->phones[1];
  EXPECT_EQ(wifi.connection_type, "Network");
  EXPECT_EQ(wifi.network_address, std::optional<std::string>("192.168.1.20"));
  EXPECT_EQ(wifi.faults.lockdown_errors.at("StartSession"), "PasswordProtected");
  EXPECT_EQ(wifi.faults.delay_ms, 200u);
  // Values not given keep the defaults.
  EXPECT_EQ(*config->phones[0].values.find("DeviceName")->as_string(), "Desk iPhone");
  EXPECT_TRUE(config->phones[0].values.contains("UniqueChipID"));
}

TEST(PhonesimConfig, FaultsAndErrors) {
  const auto faults = parse_config(R"({"phones": [{"udid": "A", "device_id": 1, "faults": {
      "connect_results": {"62078": 3}, "drop_on": ["ListDevices"], "tls_mismatch": true,
      "get_value_errors": {"UniqueDeviceID": "MissingValue"}}}]})");
  ASSERT_TRUE(faults.has_value()) << faults.error();
  EXPECT_EQ(faults->phones[0].faults.connect_results.at(62078), 3);
  EXPECT_TRUE(faults->phones[0].faults.drop_on.contains("ListDevices"));
  EXPECT_TRUE(faults->phones[0].faults.tls_mismatch);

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

}  // namespace
}  // namespace phonesim
