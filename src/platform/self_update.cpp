/*
 * Installs, selects and starts application versions, kept as folders under a versions directory
 * with a `current` symlink naming the active one. install_update_package unpacks a tar package,
 * plain or compressed with gzip, xz or zstd, from memory into a temporary folder beside its
 * destination. It checks that the folder holds the executable and that running it with --version
 * prints the expected version, then renames it into place. It then switches `current` by renaming
 * a new link over it and prunes other version folders. At startup, handover_target uses
 * staged_executable to decide whether `current` names a newer version, and hand_over execs it,
 * marked so that it does not hand over again.
 */
#include "platform/self_update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/fs/path_parts.hpp"
#include "base/fs/temporaries.hpp"
#include "platform/child_process.hpp"
#include "platform/folders.hpp"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Name of the symlink in the versions folder. It must hold a bare version name, never a path, or
// readers below ignore it.
constexpr std::string_view current_link = "current";
// Bounds of what one package may unpack to.
constexpr std::size_t max_entries = 10'000;
// 2 GiB, since 2 shifted left by 30 is 2,147,483,648 bytes.
constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;

// Splits the text on dots and parses each part as a decimal with no sign and no leading zero. At
// most four parts are allowed. For example, "0.4.0" gives {0, 4, 0}, while "", "1..2", "1.02",
// "1.2." and "1.2.3.4.5" give none.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc{} || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    numbers.push_back(value);
    if (numbers.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

// Reads errno when called, so it has to run before anything else can change errno.
std::string errno_text(const fs::path& path) { return path.string() + ": " + std::error_code(errno, std::generic_category()).message(); }

// The entry's path below the target folder; none for an absolute path or one that climbs out.
std::optional<fs::path> relative_entry_path(std::string_view name) {
  // Empty names, absolute names and any name containing a backslash are refused before the name is
  // split.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return std::nullopt;
  fs::path relative;
  for (const auto part : base::path_components(name)) {
    // Any ".." part is refused, even one that would stay inside, such as "a/../b". "." parts are
    // dropped, so "./bin/app" becomes bin/app.
    if (part == "..") return std::nullopt;
    if (part != ".") relative /= part;
  }
  return relative;
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// O_EXCL makes a second entry with the same name fail instead of overwriting the first. Any
// executable bit gives 0755 and none gives 0644, so the package's other permission bits are not
// kept. unpacked is the running total across all entries and is checked before each block is
// written. Each block is written at its own offset.
std::expected<void, std::string> write_entry(archive* reader, const fs::path& target, mode_t permissions,
                                             std::uint64_t& unpacked) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (permissions & 0111) ? 0755 : 0644);
  if (fd < 0) return std::unexpected(errno_text(target));
  std::expected<void, std::string> result;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int status = ARCHIVE_OK;
  while ((status = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
    unpacked += size;
    if (unpacked > max_unpacked_bytes) {
      result = std::unexpected("the package unpacks to more than " + std::to_string(max_unpacked_bytes) + " bytes");
      break;
    }
    if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
      result = std::unexpected(errno_text(target));
      break;
    }
  }
  // Only ARCHIVE_EOF counts as a complete entry. Any other status from the reader ends with the
  // reader's message, unless an earlier error already set the result.
  if (result && status != ARCHIVE_EOF) result = std::unexpected(std::string("package: ") + archive_error_string(reader));
  // The data is flushed to disk before the file counts as written.
  if (result && ::fsync(fd) != 0) result = std::unexpected(errno_text(target));
  ::close(fd);
  return result;
}

// Only the tar format is read, plain or through one of the three filters. Entries are checked as
// they are read, so a bad entry stops unpacking with earlier files already in folder; the caller
// removes the folder.
std::expected<void, std::string> unpack(std::string_view package, const fs::path& folder) {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return std::unexpected(std::string("package: ") + archive_error_string(reader.get()));
  std::uint64_t unpacked = 0;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    // For example, the 10,001st header fails before its name is looked at.
    if (++entries > max_entries) return std::unexpected("the package holds more than 10000 entries");
    const char* name = archive_entry_pathname(entry);
    const auto relative = relative_entry_path(name ? name : "");
    if (!relative) return std::unexpected(std::string("the package names a path outside its folder: ") + (name ? name : ""));
    const auto target = folder / *relative;
    std::error_code error;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        fs::create_directories(target, error);
        if (error) return std::unexpected(target.string() + ": " + error.message());
        break;
      case AE_IFREG: {
        fs::create_directories(target.parent_path(), error);
        if (error) return std::unexpected(target.string() + ": " + error.message());
        if (auto wrote = write_entry(reader.get(), target, archive_entry_perm(entry), unpacked); !wrote) return wrote;
        break;
      }
      default:
        // Symbolic links, hard links, devices and any other entry type are refused.
        return std::unexpected(std::string("the package holds something other than files and folders: ") + name);
    }
  }
  if (status != ARCHIVE_EOF) return std::unexpected(std::string("package: ") + archive_error_string(reader.get()));
  return {};
}

// The most a program's --version may print that is looked at.
constexpr std::size_t max_version_report_bytes = 4096;

// This process's environment with the handed-over mark set.
std::vector<std::string> marked_environment() {
  // Every existing entry for the variable is dropped, whatever its value, and "VARIABLE=1" is
  // appended, so the child sees exactly one.
  const std::string mark = std::string(handed_over_variable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(mark)) entries.emplace_back(*entry);
  }
  entries.push_back(mark + "1");
  return entries;
}

// The pointers point into texts, with a null at the end for exec-style calls. They stay valid only
// while texts is neither changed nor destroyed.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads what the child writes until it closes its end or the deadline passes; keeps the first
// bytes only. False when the deadline passed.
bool read_until_closed(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buffer[1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    // Each wait is bounded by the time still left, so the whole read keeps to one deadline.
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means the child closed its end, which is reported as true.
    if (got <= 0) return true;
    // room drops to 0 once out holds 4,096 bytes. Later output is still read and thrown away, so
    // the child is not stalled on a full pipe.
    const auto room = max_version_report_bytes - std::min(out.size(), max_version_report_bytes);
    out.append(buffer, std::min(static_cast<std::size_t>(got), room));
  }
}

// The child's wait status once it has ended, or none when it still runs at the deadline.
std::optional<int> exit_status_by(pid_t child, std::chrono::steady_clock::time_point deadline) {
  // Polls waitpid every 10 ms instead of blocking, so the deadline can be kept, and the last sleep
  // is cut short to end at the deadline. A waitpid error other than EINTR gives none, which the
  // caller treats as still running.
  constexpr auto step = std::chrono::milliseconds(10);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0 && errno != EINTR) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
  }
}

// Runs `program --version`, marked as handed over so that it starts nothing else, and answers the
// last word of the first line it prints ("Korvane 0.4.0" reports "0.4.0"). A program that has not
// both closed its output and ended by the time limit is killed.
std::expected<std::string, std::string> reported_version(const fs::path& program, std::chrono::milliseconds limit) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(errno_text(program));
  std::vector<std::string> arguments{program.string(), "--version"};
  auto environment = marked_environment();
  // The child gets its own argv and the marked environment rather than this process's environ.
  const auto spawned = spawn_with_output(program.c_str(), pointers_to(arguments).data(), pointers_to(environment).data(),
                                         pipe_ends[1]);
  ::close(pipe_ends[1]);
  if (!spawned) {
    ::close(pipe_ends[0]);
    return std::unexpected(program.string() + ": " + spawned.error().message());
  }
  const pid_t child = *spawned;
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool closed = read_until_closed(pipe_ends[0], printed, deadline);
  ::close(pipe_ends[0]);
  // The exit is awaited only when the output closed in time, and against the same deadline.
  const auto ended = closed ? exit_status_by(child, deadline) : std::nullopt;
  if (!ended) {
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("the package's program did not report its version in time");
  }
  const int status = *ended;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("the package's program failed to report its version");
  std::string_view line(printed);
  // For example, "Korvane 0.4.0\r\n" keeps "Korvane 0.4.0\r", the loop below trims the "\r", and
  // the text after the last space, "0.4.0", is returned. A line with no space is returned whole,
  // because npos + 1 is 0.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line.substr(line.rfind(' ') + 1));
}

std::expected<void, std::string> check_reported_version(const fs::path& program, std::string_view version,
                                                        std::chrono::milliseconds limit) {
  auto reported = reported_version(program, limit);
  if (!reported) return std::unexpected(std::move(reported.error()));
  // The texts must match exactly, so "0.4" and "0.4.0" differ here even though is_newer_version
  // treats them as equal.
  if (*reported != version) {
    return std::unexpected("the package's program reports version \"" + *reported + "\", not " + std::string(version));
  }
  return {};
}

// The version `current` names, when it names one.
std::optional<std::string> current_version(const fs::path& versions) {
  std::error_code error;
  const auto named = fs::read_symlink(versions / current_link, error);
  // A link that names a path, or a name that is not version text, gives none.
  if (error || named.has_parent_path() || !is_version_text(named.string())) return std::nullopt;
  return named.string();
}

// Whether `file` (a resolved path) lies inside `folder`, compared once the folder is resolved too.
bool holds(const fs::path& folder, const fs::path& file) {
  std::error_code error;
  const auto resolved = fs::canonical(folder, error);
  if (error) return false;
  // For example, folder /v/1.0 and file /v/1.0/bin/app give "bin/app", which is inside. A result
  // that is empty or starts with ".." means outside.
  const auto inside = file.lexically_relative(resolved);
  return !inside.empty() && *inside.begin() != "..";
}

// Removes every version folder but these two and the one the running program was started from.
void remove_other_versions(const fs::path& versions, std::string_view kept, const std::optional<std::string>& previous,
                           const fs::path& self) {
  std::error_code error;
  // running is empty when self cannot be resolved, and then no folder is spared on that account.
  const auto running = fs::canonical(self, error);
  // An error while iterating ends the loop, leaving the remaining folders in place.
  for (fs::directory_iterator entries(versions, error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    const auto name = entries->path().filename().string();
    if (!is_version_text(name) || name == kept || name == previous) continue;
    std::error_code ignored;
    // symlink_status is used, so a link named like a version is neither followed nor removed.
    if (!fs::is_directory(entries->symlink_status(ignored))) continue;
    if (!running.empty() && holds(entries->path(), running)) continue;
    fs::remove_all(entries->path(), ignored);
  }
}

// Points versions/current at `version` by renaming a fresh link over it.
std::expected<void, std::string> switch_current(const fs::path& versions, std::string_view version) {
  // The new link is made beside `current`, then rename replaces `current` in one step, so
  // `current` always names either the old or the new target. Syncing the folder makes the rename
  // last; a failure to open the folder is ignored.
  const auto temporary = base::fs::temporary_beside(versions / current_link);
  const std::string target(version);
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return std::unexpected(errno_text(temporary));
  const auto link = versions / current_link;
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    const auto error = errno_text(link);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  const int folder = ::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

// Replaces this process by `executable` with the arguments it was started with.
std::error_code exec_own_arguments(const fs::path& executable) {
  // /proc/self/cmdline holds the arguments separated by NUL bytes. Each argument becomes a pointer
  // into command_line, which lives until execv. When nothing could be read, the executable's path
  // alone is argv[0].
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string command_line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<char*> arguments;
  // For example, "app\0--x\0" gives pointers at 0 and 4. at then becomes 8, the size, and the loop
  // ends.
  for (std::size_t at = 0; at < command_line.size(); at = command_line.find('\0', at) + 1) {
    arguments.push_back(command_line.data() + at);
    if (command_line.find('\0', at) == std::string::npos) break;
  }
  if (arguments.empty()) arguments.push_back(const_cast<char*>(executable.c_str()));
  arguments.push_back(nullptr);
  // execv returns only on failure, so errno then holds its error.
  restore_started_limits();
  ::execv(executable.c_str(), arguments.data());
  return {errno, std::generic_category()};
}

}  // namespace

// Not created here; install_update_package creates it.
fs::path update_versions_dir() { return local_data_dir() / "versions"; }

bool is_version_text(std::string_view text) { return version_numbers(text).has_value(); }

// Both versions are padded to four parts with zeros and compared part by part. "1.2" and "1.2.0"
// are equal, so not newer, and "1.10" is newer than "1.9" because 10 > 9. Invalid text on either
// side gives false.
bool is_newer_version(std::string_view candidate, std::string_view running) {
  const auto newer = version_numbers(candidate);
  const auto current = version_numbers(running);
  if (!newer || !current) return false;
  auto padded = [](std::vector<std::uint64_t> numbers) {
    numbers.resize(4, 0);
    return numbers;
  };
  return padded(*newer) > padded(*current);
}

std::expected<void, std::string> install_update_package(const fs::path& versions, std::string_view version,
                                                        std::string_view package, const InstallContext& context) {
  if (!is_version_text(version)) return std::unexpected("not a version: " + std::string(version));
  std::error_code error;
  fs::create_directories(versions, error);
  if (error) return std::unexpected(versions.string() + ": " + error.message());
  // Unpacking beside the final folder keeps the later rename within one folder.
  const auto unpacking = base::fs::temporary_beside(versions / std::string(version));
  auto unpacked = unpack(package, unpacking);
  const auto executable = unpacking / update_executable_name;
  // symlink_status is used, so a link in the package named like the executable does not count as
  // one.
  if (unpacked && (!fs::is_regular_file(fs::symlink_status(executable, error)) || ::access(executable.c_str(), X_OK) != 0))
    unpacked = std::unexpected("the package has no executable " + std::string(update_executable_name));
  if (unpacked) unpacked = check_reported_version(executable, version, context.version_limit);
  const auto folder = versions / std::string(version);
  if (unpacked) {
    // A folder left by an earlier install of the same version is replaced.
    fs::remove_all(folder, error);
    // The earlier folder has already been removed at this point, so a failed rename leaves this
    // version with no folder.
    if (::rename(unpacking.c_str(), folder.c_str()) != 0) unpacked = std::unexpected(errno_text(folder));
  }
  if (!unpacked) {
    // On any failure the temporary folder is removed and `current` is not switched.
    fs::remove_all(unpacking, error);
    return unpacked;
  }
  // previous is read before the switch, so remove_other_versions keeps the folder that `current`
  // named until now.
  const auto previous = current_version(versions);
  auto switched = switch_current(versions, version);
  // A version installed again switches nothing, so nothing is left behind either.
  if (switched && previous != version) remove_other_versions(versions, version, previous, context.self);
  return switched;
}

// Gives an executable only when `current` names a version newer than the running one and that
// version's folder holds an executable regular file.
std::optional<fs::path> staged_executable(const fs::path& versions, std::string_view running_version) {
  std::error_code error;
  const auto named = fs::read_symlink(versions / current_link, error);
  if (error || named.has_parent_path() || !is_newer_version(named.string(), running_version)) return std::nullopt;
  const auto executable = versions / named / update_executable_name;
  if (!fs::is_regular_file(executable, error) || ::access(executable.c_str(), X_OK) != 0) return std::nullopt;
  return executable;
}

// Gives none in a process started by a handover, so handovers cannot chain. It also gives none
// when the staged executable is this very program or the two cannot be compared.
std::optional<fs::path> handover_target(const fs::path& versions, std::string_view running_version, const fs::path& self) {
  if (::getenv(handed_over_variable) != nullptr) return std::nullopt;
  auto staged = staged_executable(versions, running_version);
  std::error_code error;
  if (!staged || fs::equivalent(*staged, self, error) || error) return std::nullopt;
  return staged;
}

// The variable is set in this process's environment, so execv passes it on. When execv fails, it
// is unset again, so later children of this process do not inherit it.
std::error_code hand_over(const fs::path& executable) {
  ::setenv(handed_over_variable, "1", 1);
  const auto error = exec_own_arguments(executable);
  ::unsetenv(handed_over_variable);
  return error;
}

// Execs without the mark, so the started program may hand over in turn.
std::error_code exec_with_own_arguments(const fs::path& executable) {
  ::unsetenv(handed_over_variable);
  return exec_own_arguments(executable);
}

}  // namespace korvane::platform
