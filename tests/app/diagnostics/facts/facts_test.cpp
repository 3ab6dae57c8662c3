/*
 * Checks the phone and computer facts that go into diagnostic reports. One part covers which
 * model, iOS, webview and kernel strings are kept and which become "unknown". Another covers how a
 * listing row, an observation and a failure kind combine into a Phone. The last covers how a Phone
 * is written as ordered JSON and read back from either a keyed object or a positional array.
 */
#include <gtest/gtest.h>

#include "app/diagnostics/facts/computer_facts.hpp"
#include "app/diagnostics/facts/phone.hpp"

namespace korvane::app::diagnostics::facts {
namespace {

using core::device::DeviceRow;
using core::device::DeviceUnavailable;
using core::observe::ObserveRecord;

TEST(PhoneFacts, ModelAndIosPatternsKeepOnlyKnownShapes) {
  struct Case {
    std::string_view text;
    bool kept;
  };
  // Known model shapes are kept verbatim, including identifier forms such as "iPhone12,8" and
  // "iPad13,1". Unknown models, empty text, a trailing newline or a name the owner chose all give
  // "unknown", so free text never passes through.
  for (const Case c : {Case{"iPhone 16e", true}, {"iPhone 15 Pro Max", true}, {"iPhone12,8", true},
                       {"iPhone SE (3rd gen)", true}, {"iPhone XS Max", true}, {"iPad13,1", true},
                       {"iPhone 7", false}, {"Pixel 8", false}, {"iPhone 15 Ultra", false}, {"", false},
                       {"iPhone 15\n", false}, {"Kitchen's iPhone", false}}) {
    EXPECT_EQ(model_or_unknown(c.text), c.kept ? std::string(c.text) : "unknown") << c.text;
  }
  // One to three numeric parts are kept, and the Arabic-Indic "١٧.٤" is accepted too. Four parts,
  // "1000", a suffix, a trailing point or a newline give "unknown".
  for (const Case c : {Case{"17.4", true}, {"18.0.1", true}, {"26", true}, {"١٧.٤", true}, {"17.4.1.2", false},
                       {"1000", false}, {"17.4 beta", false}, {"", false}, {"17.", false}, {"17.4\n", false}}) {
    EXPECT_EQ(ios_or_unknown(c.text), c.kept ? std::string(c.text) : "unknown") << c.text;
  }
}

// Every row is a supported iPhone 15 Pro on USB with iOS 17.4.1; only the unavailable reason
// varies.
DeviceRow row(std::optional<DeviceUnavailable> unavailable) {
  return DeviceRow{.udid = "00008110-000A1B2C3D4E5F60",
                   .name = "Kitchen iPhone",
                   .model = "iPhone 15 Pro",
                   .version = {{17, 4, 1}, "17.4.1"},
                   .transport = core::device::Transport::usb,
                   .supported = true,
                   .unavailable = unavailable};
}

TEST(PhoneFacts, ListingDecidesListedAsAndTrustWhileOnlyDeveloperModeFollowsTheKind) {
  struct Case {
    std::optional<DeviceUnavailable> unavailable;
    std::string_view listed_as;
    std::string_view trust;
  };
  // listed_as mirrors the unavailable reason, or is "available" when there is none. trust is known
  // only for available (trusted), not_trusted and trust_pending (pending); every other reason
  // gives "unknown".
  for (const Case c : {Case{std::nullopt, "available", "trusted"}, {DeviceUnavailable::locked, "locked", "unknown"},
                       {DeviceUnavailable::not_trusted, "not_trusted", "not_trusted"},
                       {DeviceUnavailable::trust_pending, "trust_pending", "pending"},
                       {DeviceUnavailable::unsupported_ios, "unsupported_ios", "unknown"},
                       {DeviceUnavailable::network_only, "network_only", "unknown"},
                       {DeviceUnavailable::unreadable, "unreadable", "unknown"}}) {
    // known_here false, an empty observation, kind "not_paired" and source "system" are fixed
    // here, so only the row decides listed_as and trust.
    const Phone phone = phone_from_row(row(c.unavailable), false, {}, "not_paired", "system");
    EXPECT_EQ(phone.listed_as, c.listed_as);
    EXPECT_EQ(phone.trust, c.trust);
  }

  ObserveRecord observed;
  observed.developer_mode = "on";
  observed.disk_image = "mounted";
  // developer_mode and disk_image come from the observation, the disk image source "imported"
  // passes through, and the tunnel_failed kind changes neither.
  const Phone listed = phone_from_row(row(std::nullopt), true, observed, "tunnel_failed", "imported");
  EXPECT_EQ(listed, (Phone{"iPhone 15 Pro", "17.4.1", "usb", "available", "trusted", "on", "mounted", "imported", true}));
  // The failure kind overrides the observed "on": devmode_pending gives "pending",
  // devmode_disabled gives "off". With no observation at all the result is "unknown".
  EXPECT_EQ(phone_from_row(row(std::nullopt), true, observed, "devmode_pending", "none").developer_mode, "pending");
  EXPECT_EQ(phone_from_row(row(std::nullopt), true, observed, "devmode_disabled", "none").developer_mode, "off");
  EXPECT_EQ(phone_from_row(row(std::nullopt), true, {}, "none", "none").developer_mode, "unknown");
  // A hint without a listing knows only the model. It is treated as a USB phone that is listed as,
  // and trusted as, not_trusted.
  EXPECT_EQ(phone_from_hint("iPhone 14", "Kitchen", false),
            (Phone{"iPhone 14", "unknown", "usb", "not_trusted", "not_trusted", "unknown", "unknown", "unknown", false}));
}

TEST(PhoneFacts, JsonKeepsTheKeyOrderAndReadsBackObjectsAndArrays) {
  const Phone phone = phone_from_row(row(DeviceUnavailable::locked), true, {}, "device_locked", "none");
  base::json::OrderedJson report = base::json::OrderedJson::object();
  serialize_phone(report, phone);
  const std::string text = report.dump();
  // Keys follow the Phone field order exactly, and report.dump keeps insertion order.
  EXPECT_EQ(text,
            R"({"phone":{"model":"iPhone 15 Pro","ios":"17.4.1","transport":"usb","listed_as":"locked",)"
            R"("trust":"unknown","developer_mode":"unknown","disk_image":"unknown","disk_image_source":"none",)"
            R"("known_here":true}})");
  // An absent phone is written as JSON null.
  EXPECT_EQ(phone_to_json(std::nullopt).dump(), "null");

  const auto object = base::json::Json::parse(text)["phone"];
  EXPECT_EQ(read_phone(object), phone);
  base::json::Json with_extra = object;
  with_extra["later"] = 1;
  // Unknown extra keys are ignored when reading.
  EXPECT_EQ(read_phone(with_extra), phone);
  // The array form holds the same nine fields by position, in the same order as the object keys.
  const auto array = base::json::Json::parse(
      R"(["iPhone 15 Pro","17.4.1","usb","locked","unknown","unknown","unknown","none",true])");
  EXPECT_EQ(read_phone(array), phone);

  base::json::Json missing = object;
  missing.erase("trust");
  // A missing key, a value of the wrong type, or a short array each make reading fail.
  EXPECT_FALSE(read_phone(missing));
  base::json::Json wrong = object;
  wrong["known_here"] = "yes";
  EXPECT_FALSE(read_phone(wrong));
  EXPECT_FALSE(read_phone(base::json::Json::parse(R"(["iPhone 15 Pro"])")));
}

// A webview version is kept only when it is made of digits and points and is at most 24 characters
// long: 24 ones pass, 25 do not.
TEST(ComputerFacts, VersionsKeepOnlyDigitsAndPoints) {
  EXPECT_EQ(webview_or_unknown("2.44.2"), "2.44.2");
  EXPECT_EQ(webview_or_unknown(std::string(24, '1')), std::string(24, '1'));
  EXPECT_EQ(webview_or_unknown(std::string(25, '1')), "unknown");
  EXPECT_EQ(webview_or_unknown("2.44a"), "unknown");
  EXPECT_EQ(webview_or_unknown(""), "unknown");
  EXPECT_EQ(webview_or_unknown(std::nullopt), "unknown");

  // Only the leading dotted number is kept, and the trailing point in "6.8.0." is dropped. Text
  // with no leading number gives "unknown".
  EXPECT_EQ(kernel_version("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(kernel_version("6.8.0.-custom-host"), "6.8.0");
  EXPECT_EQ(kernel_version("custom"), "unknown");

  // These facts read the real host, and this test expects to run on Linux.
  const ComputerFacts facts = computer_facts();
  EXPECT_EQ(facts.platform, "linux");
  EXPECT_NE(facts.os_version, "unknown");
  EXPECT_FALSE(facts.arch.empty());
}

}  // namespace
}  // namespace korvane::app::diagnostics::facts
