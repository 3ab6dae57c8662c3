// A phone whose session fails, driven through the dispatcher: what reaches the report queue.
#include <regex>

#include "app/diagnostics/queue/report_queue.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "command_rig.hpp"

namespace korvane::testing {
namespace {

constexpr std::string_view phone_name = "Kitchen iPhone";

std::vector<app::diagnostics::queue::Entry> queued(CommandRig& rig) {
  const auto diagnostics = rig.app()->shared().get<app::diagnostics::state::Diagnostics>();
  if (!diagnostics) return {};
  auto entries = diagnostics->queue.entries.lock();
  return *entries;
}

TEST(FailureReports, SessionThatFailsAtTheTunnelQueuesOneRedactedReport) {
  CommandRig rig(1, [](phonesim::PhoneConfig& phone) {
    phone.values.insert("DeviceName", std::string(phone_name));
    phone.tunnel.handshake_fault = phonesim::HandshakeFault::garbage;
  });
  const std::string& udid = rig.udid();
  // The listing teaches diagnostics the phone's name and row.
  ASSERT_TRUE(rig.call("devices_list").ok);
  ASSERT_TRUE(rig.call("session_open", {{"udid", udid}}).ok);
  ASSERT_TRUE(rig.wait_for_envelope(udid, [](const Json& e) { return link_of(e) == "fault"; }));

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (queued(rig).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // A second report would be built as quickly as the first.
  std::this_thread::sleep_for(300ms);
  const auto entries = queued(rig);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].crash);

  const std::string& body = entries[0].body;
  const Json report = Json::parse(body);
  EXPECT_EQ(report["source"], "phone");
  EXPECT_EQ(report["failure"]["phase"], "connect");
  EXPECT_EQ(report["failure"]["step"], "tunnel_probe");
  // A handshake answer that is not JSON is a device error, not a refused tunnel.
  EXPECT_EQ(report["failure"]["kind"], "device_error");
  EXPECT_EQ(report["failure"]["tier"], "fault");
  EXPECT_EQ(report["failure"]["trigger"], "open");
  EXPECT_EQ(report["failure"]["attempt"], 1);
  EXPECT_EQ(report["failure"]["seen_at_first_poll"], true);
  EXPECT_EQ(report["failure"]["steps_ok"], Json::parse(R"(["provider","developer_mode"])"));
  EXPECT_EQ(report["phone"]["listed_as"], "available");
  // Every tunnel attempt left its own detail.
  EXPECT_NE(report["failure"]["raw"].get<std::string>().find("attempt 3"), std::string::npos) << body;

  EXPECT_EQ(body.find(udid), std::string::npos) << body;
  EXPECT_EQ(body.find(udid.substr(9)), std::string::npos) << body;
  EXPECT_EQ(body.find("Kitchen"), std::string::npos) << body;
  EXPECT_EQ(body.find(rig.data_dir().string()), std::string::npos) << body;
  EXPECT_FALSE(std::regex_search(body, std::regex(R"((^|[^\w])/(tmp|home|usr|var)/)"))) << body;
  EXPECT_FALSE(std::regex_search(body, std::regex(R"(-?\d{1,3}\.\d{4,})"))) << "a coordinate: " << body;
}

}  // namespace
}  // namespace korvane::testing
