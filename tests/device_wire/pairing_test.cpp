/*
 * Tests core::device::pair_device against simulated phones whose trust dialog accepts, declines or
 * reports the phone locked, after a set number of pending rounds. `pair` runs one pairing with a
 * 20ms pause between rounds and keeps the last observed step in the caller's record.
 * `pair_requests` filters the simulator's lockdown log down to Pair requests, and `record_of`
 * takes the PairRecord out of one of them. The accepting case then opens an AMFI service with the
 * saved record to show the phone trusts it.
 */
#include <gtest/gtest.h>

#include "core/wire/open_device.hpp"
#include "core/device/pairing.hpp"
#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/services/amfi.hpp"
#include "phones_rig.hpp"

namespace korvane::testing {
namespace {

using PairResult = std::expected<void, core::device::DeviceError>;

PairResult pair(PhonesRig& rig, const std::string& udid, core::observe::ObserveRecord& record) {
  auto done = rig.run(core::device::pair_device(
      udid, rig.address,
      core::device::PairOptions{.clock = base::system_clock(), .pending_pause = 20ms, .blocking = nullptr},
      core::observe::Observe{record}));
  // No value means the 20s cap passed; throwing fails the test instead of reading a result that
  // never came.
  if (!done) throw std::runtime_error("pairing did not end");
  return *done;
}

std::vector<plist::Dictionary> pair_requests(const phonesim::Simulator& simulator) {
  std::vector<plist::Dictionary> requests;
  for (const auto& request : simulator.lockdown_requests()) {
    const plist::Value* name = request.body.find("Request");
    // Entries without a Request key, or whose Request is not text, are skipped.
    if (name != nullptr && name->as_string() != nullptr && *name->as_string() == "Pair") requests.push_back(request.body);
  }
  return requests;
}

// Expects a PairRecord dictionary to be present; it is only used on requests picked by
// pair_requests.
const plist::Dictionary& record_of(const plist::Dictionary& request) { return *request.find("PairRecord")->as_dictionary(); }

phonesim::PhoneConfig untrusted(const std::string& name, phonesim::TrustAnswer answer, std::uint32_t pending_rounds) {
  auto config = phone(name);
  config.paired = false;
  config.pairing.answer = answer;
  config.pairing.pending_rounds = pending_rounds;
  return config;
}

TEST(Pairing, RepeatsWhileTheDialogWaitsThenSavesARecordWithTheKeysTheRequestNeverHeld) {
  // Three pending rounds and then acceptance give the four Pair requests checked below.
  PhonesRig rig({untrusted("ACCEPTS", phonesim::TrustAnswer::accept, 3)});
  const std::string udid = "00008120-ACCEPTS";
  core::observe::ObserveRecord record;
  const auto paired = pair(rig, udid, record);
  ASSERT_TRUE(paired) << core::device::describe_device_error(paired.error());
  EXPECT_EQ(record.step, static_cast<std::uint8_t>(core::observe::ObserveStep::pair_record_save));

  // Four identical requests, on one plain lockdown connection, with certificates and identifiers only.
  const auto requests = pair_requests(*rig.simulator);
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_EQ(request, requests.front());
  // The BUID is read once and reused in every repeated request.
  EXPECT_EQ(rig.simulator->mux_request_count("ReadBUID"), 1u);
  std::vector<std::string> sent_keys;
  for (const auto& [key, value] : record_of(requests.front())) sent_keys.push_back(key);
  // The request carries no private keys; they appear only in the record saved afterwards.
  EXPECT_EQ(sent_keys, (std::vector<std::string>{"DevicePublicKey", "DeviceCertificate", "HostCertificate", "HostID",
                                                 "RootCertificate", "WiFiMACAddress", "SystemBUID"}));
  EXPECT_EQ(*requests.front().find("ProtocolVersion")->as_string(), "2");
  EXPECT_EQ(*requests.front().find("Label")->as_string(), "Korvane");
  for (const auto& request : rig.simulator->lockdown_requests()) {
    // No request name mentions a session, so pairing never starts a lockdown session.
    EXPECT_EQ(request.body.find("Request")->as_string()->find("Session"), std::string::npos);
  }

  // The saved record parses and holds both private keys and the phone's escrow bag.
  const auto saved = rig.simulator->saved_pair_records();
  ASSERT_TRUE(saved.contains(udid));
  const auto file = phonewire::pairing::pairing_file_from_bytes(saved.at(udid));
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_FALSE(file->host_private_key.empty());
  EXPECT_FALSE(file->root_private_key.empty());
  EXPECT_TRUE(file->escrow_bag.has_value());
  const std::string host_id = *record_of(requests.front()).find("HostID")->as_string();
  EXPECT_EQ(file->host_id, host_id);
  // 36 characters and no lower-case a–f: the form of a hyphenated UUID written in upper case.
  EXPECT_EQ(host_id.size(), 36u);
  EXPECT_EQ(std::string(host_id).find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(file->system_buid, rig.simulator->config().buid);

  // The phone now trusts the record: a service opens through a lockdown session and TLS.
  const auto provider = rig.run(core::wire::open_device(rig.address, udid));
  // An optional result around an expected around the provider, hence the triple dereference below.
  ASSERT_TRUE(provider && provider->has_value());
  const auto service = rig.run(phonewire::services::connect_amfi(***provider));
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->has_value()) << service->error().display();
}

TEST(Pairing, DeclinedOrLockedPhonesSaveNothing) {
  const struct {
    phonesim::TrustAnswer answer;
    std::string_view code;
  } cases[] = {{phonesim::TrustAnswer::decline, "not_paired"}, {phonesim::TrustAnswer::locked, "device_locked"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // One pending round and then the answer, so two Pair requests go out.
    PhonesRig rig({untrusted("REFUSES", c.answer, 1)});
    core::observe::ObserveRecord record;
    const auto paired = pair(rig, "00008120-REFUSES", record);
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().code(), c.code);
    // Pairing stops at the trust_answer step, before anything is saved.
    EXPECT_EQ(record.step, static_cast<std::uint8_t>(core::observe::ObserveStep::trust_answer));
    EXPECT_EQ(pair_requests(*rig.simulator).size(), 2u);
    EXPECT_EQ(rig.simulator->mux_request_count("SavePairRecord"), 0u);
    EXPECT_TRUE(rig.simulator->saved_pair_records().empty());
  }
}

TEST(Pairing, PhonesThatCannotBeAsked) {
  // Not listed at all.
  PhonesRig rig({phone("PRESENT")});
  core::observe::ObserveRecord record;
  // The record is reused for the second pairing below, which overwrites its step.
  const auto gone = pair(rig, "00008120-ABSENT", record);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "device_gone");

  // A Wi-Fi address that is no text: no Pair request goes out.
  auto odd = phone("ODDWIFI");
  // An integer where text is expected, so pairing fails while gathering its values, before any
  // Pair request.
  odd.values.insert("WiFiAddress", 42);
  PhonesRig odd_rig({odd});
  const auto refused = pair(odd_rig, "00008120-ODDWIFI", record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "device_error");
  EXPECT_NE(core::device::describe_device_error(refused.error()).find("missing WiFiAddress string in pair response"),
            std::string::npos);
  EXPECT_TRUE(pair_requests(*odd_rig.simulator).empty());
}

}  // namespace
}  // namespace korvane::testing
