/*
 * Runs one command without a window. It checks the argument count and parses the JSON strictly,
 * and returns on a usage error before the host starts. It then sends the log and every emitted
 * event to standard error, starts the host and calls the command once. The answer goes to standard
 * output before the exit steps run.
 */
#include "shell/invoke.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "app/host/app_host.hpp"
#include "app/host/standard_neighbours.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/panic.hpp"

namespace korvane::shell {
namespace {

constexpr int exit_rejected = 1;
constexpr int exit_usage = 2;

// Events go to standard error, one per line, so that standard output holds only the answer.
class StderrEventSink final : public app::EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::fprintf(stderr, "event %.*s %.*s\n", static_cast<int>(event.size()), event.data(),
                 static_cast<int>(payload.size()), payload.data());
  }
};

}  // namespace

int run_invoke(int argc, char** argv) {
  // argv[0] is the program and argv[1] the invoke word, so 3 means a name alone and 4 adds the
  // JSON; "korvane invoke ping" has argc 3 and gets "{}".
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: korvane invoke NAME [JSON]\n";
    return exit_usage;
  }
  const std::string_view name = argv[2];
  auto arguments = base::json::parse_strict<nlohmann::json>(argc == 4 ? argv[3] : "{}");
  if (!arguments) {
    std::cerr << "korvane invoke: the arguments are not valid JSON: " << arguments.error().message << '\n';
    return exit_usage;
  }

  base::mark_main_thread();
  // The log goes to standard error too.
  const auto config = base::log::config_from_env(std::getenv("KORVANE_LOG"), std::getenv("NO_COLOR"));
  base::log::install(config, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  });

  app::StandardNeighbours neighbours;
  app::AppHost host(neighbours, {.events = std::make_shared<StderrEventSink>()});
  host.start();
  const app::Answer answer = host.call(name, std::move(*arguments));
  // Printed and flushed before host.exit(), so the answer leaves ahead of anything the exit steps
  // write.
  std::cout << answer.json << '\n' << std::flush;
  host.exit();
  // A rejection prints its JSON too; only the exit code, 1 instead of 0, tells it apart.
  return answer.ok ? EXIT_SUCCESS : exit_rejected;
}

}  // namespace korvane::shell
