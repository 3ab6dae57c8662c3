// `korvane --browser` as a person starts it: the address comes first on standard output, the
// page answers at it, and an interrupt runs the exit steps.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "soup_client.hpp"

extern char** environ;

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;

// Reads standard output up to its first line break, waiting at most `timeout`.
std::string first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

TEST(BrowserShellProcess, PrintsItsAddressFirstServesAndStopsOnInterrupt) {
  const fs::path root = fs::temp_directory_path() / ("korvane-browser-process-" + std::to_string(getpid()));
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("KORVANE_LOG", "korvane_app=info", 1);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = KORVANE_EXECUTABLE;
  std::string option = "--browser";
  char* argv[] = {program.data(), option.data(), nullptr};
  const auto launched = std::chrono::steady_clock::now();
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  const std::string line = first_line(out[0], std::chrono::seconds(30));
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  const std::string address = line.substr(0, line.find('\n'));
  EXPECT_NE(address.find("/?token="), std::string::npos);

  testing::SoupClient client;
  const auto page = client.request("GET", address);
  const auto answered = std::chrono::steady_clock::now();
  // With web/ in the tree the build embeds the page; without it the shell says how to build one.
  if (page.status == 200) {
    EXPECT_NE(page.body.find("korvane-bridge.js"), std::string::npos) << "the page document loads the bridge";
  } else {
    EXPECT_EQ(page.status, 404) << "this build embeds no page, and says so";
    EXPECT_NE(page.body.find("npm run build"), std::string::npos);
  }
  ::testing::Test::RecordProperty(
      "launch_to_first_answer_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - launched).count()));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::shell
