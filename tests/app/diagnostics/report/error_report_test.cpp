/*
 * Checks that write_error_report turns an ErrorReport into exact JSON text. A fully filled failure
 * report must match a stored fixture byte for byte. Missing optional groups and fields must appear
 * as null rather than being left out. A crash report carries its crash object with failure set to
 * null, and a stray invalid UTF-8 byte is replaced instead of stopping the write. Each test starts
 * from failure_report() and changes only the parts it checks.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/diagnostics/report/error_report.hpp"

namespace korvane::app::diagnostics::report {
namespace {

// Reads in binary mode so line endings in the fixture are compared exactly as stored; the path
// starts at KORVANE_SOURCE_DIR, so the tests do not depend on the working directory.
std::string fixture(std::string_view name) {
  std::ifstream file(std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/diagnostics/" + std::string(name),
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Leaves command, raw and crash empty so the golden output also covers null values inside an
// otherwise filled report; the later tests change copies of it.
ErrorReport failure_report() {
  return ErrorReport{
      .report_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
      .source = std::string(source::phone),
      .surface = "onboarding",
      .version = "0.3.5",
      .computer = {.platform = "linux", .os_version = "6.1.0", .arch = "x86_64", .webview = "2.44.2"},
      .apple_service = platform::ServiceFacts{.present = {"usbmuxd", "usbmuxd_socket"}, .version = {}, .started = "already"},
      .phone = facts::Phone{"iPhone 15 Pro", "17.4.1", "usb", "available", "trusted", "on", "mounted", "system", true},
      .failure = ReportedFailure{.phase = "connect",
                                 .step = "tunnel",
                                 .command = std::nullopt,
                                 .kind = "tunnel_failed",
                                 .tier = "retrying",
                                 .message = "The tunnel to the iPhone couldn’t be opened.",
                                 .detail = "The tunnel to the iPhone couldn’t be opened.: connection to <ip>:<port> refused",
                                 .raw = std::nullopt,
                                 .attempt = 2,
                                 .trigger = "rebuild",
                                 .seconds_since_plug_in = 41,
                                 .seen_at_first_poll = false,
                                 .locked_waits = 0,
                                 .steps_ok = {"provider", "developer_mode", "tunnel_probe", "image_lookup"}},
      .crash = std::nullopt};
}

TEST(ErrorReport, FailureReportMatchesTheGoldenBytes) {
  // Any change to key order, escaping or spacing in the writer breaks this comparison, so the
  // fixture has to change together with the writer.
  EXPECT_EQ(write_error_report(failure_report()), fixture("failure-report.json"));
}

TEST(ErrorReport, AbsentValuesAreNullNeverLeftOut) {
  ErrorReport report = failure_report();
  report.apple_service.reset();
  report.phone.reset();
  report.failure = ReportedFailure{.phase = "service", .kind = "muxd_unavailable", .message = "m", .trigger = "none"};
  // Only the tail from "apple_service" on is compared, which relies on the writer giving the same
  // text on both calls. locked_waits and steps_ok are not optional, so they show 0 and [] where
  // the other unset fields show null.
  EXPECT_EQ(write_error_report(report).substr(write_error_report(report).find("\"apple_service\"")),
            R"("apple_service":null,"phone":null,"failure":{"phase":"service","step":null,"command":null,)"
            R"("kind":"muxd_unavailable","tier":null,"message":"m","detail":null,"raw":null,"attempt":null,)"
            R"("trigger":"none","seconds_since_plug_in":null,"seen_at_first_poll":null,"locked_waits":0,)"
            R"("steps_ok":[]},"crash":null})");
}

TEST(ErrorReport, CrashReportCarriesTheCrashAndNoFailure) {
  ErrorReport report = failure_report();
  report.source = std::string(source::crash);
  report.failure.reset();
  // The crash is any parsed JSON value and is written back as given, including its own null
  // member.
  report.crash = base::json::OrderedJson::parse(R"({"message":"boom","location":null})");
  const std::string text = write_error_report(report);
  EXPECT_NE(text.find(R"("source":"crash")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("failure":null,"crash":{"message":"boom","location":null}})")) << text;
}

TEST(ErrorReport, InvalidUtf8IsReplacedNotFatal) {
  ErrorReport report = failure_report();
  report.failure->message = "bad \xff byte";
  // 0xFF can never appear in UTF-8; the writer puts U+FFFD, bytes EF BF BD, in its place and keeps
  // the text around it.
  EXPECT_NE(write_error_report(report).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

}  // namespace
}  // namespace korvane::app::diagnostics::report
