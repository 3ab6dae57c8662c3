// Help destinations, support details and the open-source notice.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/support/license_notice.hpp"
#include "app/support/support_links.hpp"
#include "fakes.hpp"

namespace korvane::app::support {
namespace {

using testing::RecordingClipboard;
using testing::RecordingLauncher;

// The fields are the site, the docs site, the mail address and the developer docs site. The docs_*
// links below are built from the second and support_mail from the third.
const SupportSites sites{"https://korvane.test", "https://docs.korvane.test", "help@korvane.test",
                         "https://developer.apple.test"};

TEST(OpenLink, OpensOnlyTheNamedDestinations) {
  // Docs names are the docs site plus a fixed path, and support_mail is the address with a mailto:
  // prefix.
  const std::pair<const char*, const char*> opened[] = {
      {"docs_home", "https://docs.korvane.test/"},
      {"docs_connection", "https://docs.korvane.test/troubleshooting/connection"},
      {"docs_routes", "https://docs.korvane.test/troubleshooting/routes"},
      {"support_mail", "mailto:help@korvane.test"},
      {"developer_mode_docs", "https://developer.apple.test/documentation/xcode/enabling-developer-mode-on-a-device"},
  };
  for (const auto& [name, destination] : opened) {
    RecordingLauncher launcher;
    ASSERT_TRUE(open_link(sites, name, launcher).has_value()) << name;
    EXPECT_EQ(launcher.opened, std::vector<std::string>{destination});
  }
  // Names are matched exactly: a different case, a leading or trailing space, or an empty name
  // gets unknown_link and opens nothing.
  for (const char* unknown : {"Docs_Home", " docs_home", "docs_home ", ""}) {
    RecordingLauncher launcher;
    const auto refused = open_link(sites, unknown, launcher);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, "unknown_link");
    EXPECT_TRUE(launcher.opened.empty());
  }
}

TEST(OpenLink, UnconfiguredOrFailingDestinationIsUnavailable) {
  RecordingLauncher launcher;
  // A known name whose site is empty gets link_unavailable rather than unknown_link, and nothing
  // is launched.
  const SupportSites unconfigured{"", "", "", "https://developer.apple.test"};
  EXPECT_EQ(open_link(unconfigured, "docs_home", launcher).error().kind, "link_unavailable");
  EXPECT_EQ(open_link(unconfigured, "support_mail", launcher).error().kind, "link_unavailable");
  EXPECT_TRUE(launcher.opened.empty());
  // A launcher that fails also gives link_unavailable, with the fixed message below.
  launcher.fail = true;
  const auto failed = open_link(sites, "docs_routes", launcher);
  EXPECT_EQ(failed.error().kind, "link_unavailable");
  EXPECT_EQ(failed.error().message, "That page couldn't be opened.");
}

TEST(OpenSupport, OnlyConnectionFaultsHaveAnEntry) {
  RecordingLauncher launcher;
  // Valid codes open the site's support page with the code as its fragment.
  ASSERT_TRUE(open_support(sites, "tunnel_failed", launcher).has_value());
  EXPECT_EQ(launcher.opened, std::vector<std::string>{"https://korvane.test/support#tunnel_failed"});
  // device_locked is refused as a code. device_gone and device_error pass the code check and fail
  // only at the empty site or at the failing launcher.
  EXPECT_EQ(open_support(sites, "device_locked", launcher).error().kind, "invalid_support_code");
  EXPECT_EQ(open_support(SupportSites{}, "device_gone", launcher).error().kind, "support_page_unavailable");
  launcher.fail = true;
  EXPECT_EQ(open_support(sites, "device_error", launcher).error().kind, "support_page_unavailable");
  // Only the first call reached the launcher successfully.
  EXPECT_EQ(launcher.opened.size(), 1u);
}

TEST(SupportDetails, TwoOrThreeLinesAsReceived) {
  // With no device there are two lines. The platform is shown capitalised, and the message is
  // followed by the code in parentheses.
  EXPECT_EQ(support_details_text("0.3.5", "linux", "tunnel_failed", "The tunnel failed.", std::nullopt),
            "Korvane 0.3.5 (Linux)\nError: The tunnel failed. (tunnel_failed)");
  DeviceDto phone{"udid", "Anna's iPhone", "iPhone15,2", "17.5", true};
  // An empty code still gives "()", and newlines inside the message are kept as received. A device
  // adds a third line with only its model and OS version.
  EXPECT_EQ(support_details_text("0.3.5", "windows", "", "Two\nlines", phone),
            "Korvane 0.3.5 (Windows)\nError: Two\nlines ()\nDevice: iPhone15,2, iOS 17.5");

  RecordingClipboard clipboard;
  ASSERT_TRUE(copy_support_details("device_gone", "Gone.", std::nullopt, &clipboard).has_value());
  ASSERT_EQ(clipboard.texts.size(), 1u);
  EXPECT_TRUE(clipboard.texts[0].ends_with("\nError: Gone. (device_gone)"));
  clipboard.fail = true;
  // A failing clipboard and a null clipboard both give clipboard_unavailable.
  EXPECT_EQ(copy_support_details("k", "m", std::nullopt, &clipboard).error().kind, "clipboard_unavailable");
  EXPECT_EQ(copy_support_details("k", "m", std::nullopt, nullptr).error().kind, "clipboard_unavailable");
}

TEST(LicenseNotice, ReadEveryTimeAndRefusedWhenDamaged) {
  // The process id keeps this folder apart from other runs.
  const auto folder = std::filesystem::temp_directory_path() / ("korvane-notice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / license_notice_file;
  const auto write = [&](const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; };

  // The notice file has not been written yet, so reading fails as licenses_unavailable.
  EXPECT_EQ(read_license_notice(folder).error().kind, "licenses_unavailable");
  write("# Third-party components\n");
  EXPECT_EQ(read_license_notice(folder).value(), "# Third-party components\n");
  // An empty file is a valid notice; it is re-read here and returns "".
  write("");
  EXPECT_EQ(read_license_notice(folder).value(), "");
  // These bytes make the notice count as damaged, and the read is refused with the missing-notice
  // message.
  write("caf\xe9");
  EXPECT_EQ(read_license_notice(folder).error().message, "The license notice is missing from this copy of the app.");
  // An empty folder path is refused too.
  EXPECT_FALSE(read_license_notice({}).has_value());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvane::app::support
