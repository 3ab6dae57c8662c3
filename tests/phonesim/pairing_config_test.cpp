/*
 * Checks that parse_config reads a phone's pairing script and silent requests, that a phone
 * without them gets accept with zero pending rounds, and that an unknown answer word, a negative
 * round count or a non-text silent request is refused.
 */
#include <gtest/gtest.h>

#include "phonesim/config.hpp"

namespace phonesim {
namespace {

TEST(PhonesimPairingConfig, ReadsTheTrustScriptAndSilentRequests) {
  const auto config = parse_config(R"({"phones": [{"udid": "A", "device_id": 1, "paired": false,
      "pairing": {"pending_rounds": 4, "answer": "decline", "unreadable_record": true},
      "faults": {"silent_on": ["GetValue"]}}, {"udid": "B", "device_id": 2}]})");
  ASSERT_TRUE(config.has_value()) << config.error();
  const auto& scripted = config->phones[0];
  EXPECT_EQ(scripted.pairing.pending_rounds, 4u);
  EXPECT_EQ(scripted.pairing.answer, TrustAnswer::decline);
  EXPECT_TRUE(scripted.pairing.unreadable_record);
  EXPECT_EQ(scripted.faults.silent_on, std::set<std::string>{"GetValue"});
  // Phone B sets none of these keys, so these values are the defaults.
  EXPECT_EQ(config->phones[1].pairing.answer, TrustAnswer::accept);
  EXPECT_EQ(config->phones[1].pairing.pending_rounds, 0u);

  for (const char* bad : {R"({"phones": [{"udid": "A", "pairing": {"answer": "maybe"}}]})",
                          R"({"phones": [{"udid": "A", "pairing": {"pending_rounds": -1}}]})",
                          R"({"phones": [{"udid": "A", "faults": {"silent_on": [1]}}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_config(bad).has_value());
  }
}

}  // namespace
}  // namespace phonesim
