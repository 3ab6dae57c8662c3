/*
 * Tests the device-list helpers. iOS version text is parsed into unsigned components, and parsed
 * versions are checked against the 17.4 minimum. Hardware identifiers are mapped to display names.
 * Error kinds are mapped to row unavailability, and a list is serialized to JSON. Each table test
 * traces every case with SCOPED_TRACE, so a failure names the input that broke.
 */
#include <gtest/gtest.h>

#include "core/device/device_list.hpp"

namespace korvane::core::device {
namespace {

TEST(IosVersion, ParsesDottedUnsignedNumbers) {
  const struct {
    const char* text;
    std::optional<std::vector<std::uint32_t>> components;
    // The text the parsed version is expected to keep, which drops outer spaces only. Rejected
    // inputs leave it empty and it is never compared.
    const char* trimmed;
  } cases[] = {
      {"17.4", std::vector<std::uint32_t>{17, 4}, "17.4"},
      {" 17.4 ", std::vector<std::uint32_t>{17, 4}, "17.4"},
      {"18", std::vector<std::uint32_t>{18}, "18"},
      {"+17. 5", std::vector<std::uint32_t>{17, 5}, "+17. 5"},
      {"4294967295.0", std::vector<std::uint32_t>{4294967295u, 0}, "4294967295.0"},
      {"4294967296", std::nullopt, ""},
      {"17.x", std::nullopt, ""},
      {"17..4", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"  ", std::nullopt, ""},
      {"-17", std::nullopt, ""},
      {"17.4.", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_ios_version(c.text);
    // ASSERT rather than EXPECT: a has_value mismatch leaves the test before the comparison below
    // dereferences an empty c.components.
    ASSERT_EQ(parsed.has_value(), c.components.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->components, *c.components);
      EXPECT_EQ(parsed->text, c.trimmed);
    }
  }
}

TEST(IosVersion, SupportedFromTheMinimumOn) {
  const struct {
    const char* text;
    bool supported;
  } cases[] = {{"17.4", true}, {"17.4.0", true}, {"17.3.9", false}, {"18", true}, {"17", false}, {"16.7.10", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Dereferenced without a check because every input in the table parses.
    EXPECT_EQ(is_supported(*parse_ios_version(c.text)), c.supported);
  }
}

// Unknown identifiers, other device families and near misses such as a trailing space all come
// back unchanged, so the lookup is an exact match with the input as fallback.
TEST(MarketingName, LooksUpOnlyKnownTenCharacterTypes) {
  EXPECT_EQ(marketing_name("iPhone17,5"), "iPhone 16e");
  EXPECT_EQ(marketing_name("iPhone12,8"), "iPhone SE (2nd gen)");
  EXPECT_EQ(marketing_name("iPhone18,1"), "iPhone18,1");
  EXPECT_EQ(marketing_name("iPad13,1"), "iPad13,1");
  EXPECT_EQ(marketing_name("iPhone17,5 "), "iPhone17,5 ");
  EXPECT_EQ(marketing_name(""), "");
}

TEST(DeviceList, UnreadablePhonesAreListedWithTheKindOfTheirError) {
  // Each phone-side failure kind maps to the unavailability shown on its row; an error of the
  // plain device kind becomes unreadable.
  EXPECT_EQ(unavailable_for(DeviceErrorKind::not_paired), DeviceUnavailable::not_trusted);
  EXPECT_EQ(unavailable_for(DeviceErrorKind::device_locked), DeviceUnavailable::locked);
  EXPECT_EQ(unavailable_for(DeviceErrorKind::developer_mode_pending), DeviceUnavailable::trust_pending);
  EXPECT_EQ(unavailable_for(DeviceErrorKind::unsupported_ios), DeviceUnavailable::unsupported_ios);
  EXPECT_EQ(unavailable_for(DeviceErrorKind::device), DeviceUnavailable::unreadable);

  DeviceList list;
  list.devices.push_back(DeviceRow{.udid = "A",
                                   .name = "Ann's \"phone\"",
                                   .model = "iPhone 15",
                                   .version = *parse_ios_version("17.5.1"),
                                   .transport = Transport::usb,
                                   .supported = true,
                                   .unavailable = std::nullopt});
  // The expected JSON shows the fields unreadable_row fills in: name "iPhone", empty model and
  // version, supported false, and a hint chosen by the unavailability.
  list.devices.push_back(unreadable_row("B", Transport::network, DeviceUnavailable::unsupported_ios));
  EXPECT_EQ(device_list_to_json(list),
            R"({"devices":[{"udid":"A","name":"Ann's \"phone\"","model":"iPhone 15","ios":"17.5.1","transport":"usb",)"
            R"("supported":true,"unavailable":null},{"udid":"B","name":"iPhone","model":"","ios":"","transport":)"
            R"("network","supported":false,"unavailable":{"kind":"unsupported_ios","hint":"Update the iPhone to iOS )"
            R"(17.4 or later. Older releases need an admin prompt on every launch."}}],"error":null})");

  // A list with no rows and a top-level error serializes the error with its kind, message, hint
  // and transient flag in place of the null.
  const DeviceList failed{.devices = {}, .error = error_reason(DeviceError{NoDevice{}})};
  EXPECT_EQ(device_list_to_json(failed),
            R"({"devices":[],"error":{"kind":"no_device","message":"No iPhone is connected.","hint":"Connect your )"
            R"(iPhone with a cable, then unlock it.","transient":false}})");
}

}  // namespace
}  // namespace korvane::core::device
