// phonesim: simulated phones behind a multiplexer, for trying the application without a phone.
//
//   phonesim --config phones.json [--port N | --unix PATH]   (see example.json)
//
// Prints the address to give the application (USBMUXD_SOCKET_ADDRESS for TCP), then one JSON
// line {"udid","latitude","longitude"} for every location a phone records (null degrees for a
// clear), and serves until interrupted.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/log/log.hpp"
#include "core_device_proxy.hpp"
#include "simulator.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

int usage() {
  std::fputs("usage: phonesim --config FILE [--port N | --unix PATH]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  phonesim::ListenAt where = phonesim::ListenTcp{0};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--config") {
      config_path = value;
    } else if (arg == "--port") {
      const int port = std::atoi(value.c_str());
      if (port < 0 || port > 65535) return usage();
      where = phonesim::ListenTcp{static_cast<std::uint16_t>(port)};
    } else if (arg == "--unix") {
      where = phonesim::ListenUnix{value};
    } else {
      return usage();
    }
  }
  if (config_path.empty()) return usage();
  korvane::base::log::init_logging();  // KORVANE_LOG=phonesim=debug,phonewire=debug shows the traffic

  auto text = korvane::base::fs::read_all(config_path);
  if (!text) {
    std::fputs(fmt::format("phonesim: cannot read {}\n", config_path).c_str(), stderr);
    return 1;
  }
  auto config = phonesim::parse_config(*text);
  if (!config) {
    std::fputs(fmt::format("phonesim: {}\n", config.error()).c_str(), stderr);
    return 1;
  }
  auto simulator = phonesim::Simulator::create(std::move(*config));
  if (!simulator) {
    std::fputs(fmt::format("phonesim: {}\n", simulator.error()).c_str(), stderr);
    return 1;
  }
  // Every location a phone records or clears, one JSON line each, for whoever watches.
  (*simulator)->core_device_proxy()->set_location_observer(
      [](const std::string& udid, const phonesim::instruments::RecordedLocation& location) {
        const std::string line = phonesim::instruments::location_json(udid, location) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      });
  // Every request to reveal the Developer Mode setting, one JSON line each.
  (*simulator)->set_reveal_observer([](const std::string& udid) {
    const std::string line = nlohmann::ordered_json{{"udid", udid}, {"event", "developer_mode_reveal"}}.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  auto address = (*simulator)->start(where);
  if (!address) {
    std::fputs(fmt::format("phonesim: {}\n", address.error()).c_str(), stderr);
    return 1;
  }
  std::printf("%s\n", phonewire::usbmuxd::describe(*address).c_str());
  std::fflush(stdout);

  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  while (!stop_requested) pause();
  (*simulator)->stop();
  return 0;
}
