/*
 * Downloads one build of disk image files into a fresh staging folder, checks each file against
 * its listed size and SHA-256, and hands the finished folder to the cache. download_ddi_build
 * walks the build's file list in order and runs fetch_file for each file on the thread pool.
 * fetch_file streams the body through a FileCheck into a newly created file, while one shared
 * Progress turns bytes into whole percentages. The first failure stops the walk, and the staging
 * folder is removed whatever the outcome. Network and disk trouble give "failed" records; content
 * that disagrees with the index gives "rejected" ones.
 */
#include "app/ddi/build_download.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/ddi/ddi_cache.hpp"
#include "base/async/blocking.hpp"
#include "base/fs/path_parts.hpp"

namespace korvane::app::ddi {
namespace {

namespace fs = std::filesystem;
using core::device::DeviceError;
using Outcome = std::expected<void, DeviceError>;

DeviceError failed(std::string reason) { return DeviceError{core::device::DdiDownloadFailed{std::move(reason)}}; }
DeviceError rejected(std::string reason) { return DeviceError{core::device::DdiDownloadRejected{std::move(reason)}}; }

// The staging folder is named by process id and current time in nanoseconds, so separate processes
// and repeated runs get separate folders; a clock before the epoch is held at 0.
fs::path staging_folder(const fs::path& root) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return root / fmt::format("{}-{}", ::getpid(), nanos);
}

// The file's place below the staging folder, one component at a time.
fs::path destination(const fs::path& staging, std::string_view path) {
  // Each component is appended separately and "." components are dropped, so "a/./b.dmg" becomes
  // staging/a/b.dmg.
  fs::path place = staging;
  for (const std::string_view part : base::path_components(path)) {
    if (part != ".") place /= fs::path(std::string(part));
  }
  return place;
}

// Progress across all files of a build. total is the sum of listed sizes, at least 1; done counts
// the bytes of files already finished; last holds the percentage most recently reported.
struct Progress {
  std::uint64_t total = 1;
  std::uint64_t done = 0;
  std::optional<std::uint8_t> last;
  const ProgressCallback* callback = nullptr;

  void report(std::uint64_t received) {
    // received is the current file's running count, so the position is done plus received, capped
    // at total. With total 200, done 100 and 50 received, 75 is reported; a repeat of the last
    // percentage is not sent.
    const std::uint64_t reached = std::min(total, done + received);
    const auto percent = static_cast<std::uint8_t>(reached * 100 / total);
    if (last == percent) return;
    last = percent;
    // callback must point at a live ProgressCallback; an empty one is skipped.
    if (*callback) (*callback)(percent);
  }
};

// One file, start to finish; blocking.
Outcome fetch_file(const std::string& url, const fs::path& place, const Listed& listed, const base::http::Client& client,
                   Progress& progress) {
  std::error_code error;
  // Parent folders are created first, so the exclusive open in on_head can succeed for nested
  // paths.
  fs::create_directories(place.parent_path(), error);
  if (error) return std::unexpected(failed(fmt::format("{}: {}", place.parent_path().string(), error.message())));

  FileCheck check(listed);
  std::optional<DeviceError> refusal;
  int fd = -1;
  // Runs on the response head, before any body arrives. A non-2xx status or a Content-Length other
  // than the listed size refuses the transfer; only then is the file created, and O_EXCL turns an
  // existing file at that place into a failure.
  auto on_head = [&](long status, const base::http::Headers& headers) {
    if (status < 200 || status > 299) {
      refusal = failed(fmt::format("{}: HTTP {}", url, status_text(status)));
      return false;
    }
    for (const auto& [name, value] : headers) {
      // The header name is matched case-insensitively, but the value is compared as exact decimal
      // text against the listed size.
      if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
      if (value != std::to_string(listed.size)) {
        refusal = rejected(fmt::format("{}: {} bytes on offer, {} listed", url, value, listed.size));
        return false;
      }
    }
    fd = ::open(place.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      refusal = failed(fmt::format("{}: {}", place.string(), std::strerror(errno)));
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::span<const char> piece) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    // Bytes are checked before they are written, so a piece that overruns the listed size is never
    // written.
    if (auto fed = check.feed(bytes); !fed) {
      refusal = rejected(fmt::format("{}: {}", url, fed.error()));
      return false;
    }
    // write may take fewer bytes than given; the loop retries interrupted calls and continues with
    // the remainder until the whole piece is written.
    for (auto rest = bytes; !rest.empty();) {
      const ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        refusal = failed(fmt::format("{}: {}", place.string(), written < 0 ? std::strerror(errno) : "nothing was written"));
        return false;
      }
      rest = rest.subspan(static_cast<std::size_t>(written));
    }
    progress.report(check.received());
    return true;
  };
  base::http::Request request{"GET", url, {}, {}};
  request.as_sent = true;
  auto response = client.stream(request, on_chunk, {}, on_head);
  Outcome outcome;
  // A refusal set by either callback is reported in preference to the client's own error.
  if (refusal) {
    outcome = std::unexpected(std::move(*refusal));
  } else if (!response) {
    const auto& failure = response.error();
    // A timeout is reported as the configured idle timeout in whole seconds; other errors carry
    // the client's message.
    if (failure.kind == base::http::Error::Kind::timeout && client.config().idle_timeout) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*client.config().idle_timeout).count();
      outcome = std::unexpected(failed(fmt::format("{}: nothing for {} seconds", url, seconds)));
    } else {
      outcome = std::unexpected(failed(fmt::format("{}: {}", url, failure.message)));
    }
  } else if (fd >= 0 && ::fsync(fd) != 0) {
    outcome = std::unexpected(failed(fmt::format("{}: {}", place.string(), std::strerror(errno))));
  }
  // The descriptor, once opened, is closed on every path before the outcome is returned.
  if (fd >= 0) ::close(fd);
  if (!outcome) return outcome;
  // Size and hash are judged only after the whole body. A passing file adds its listed size to
  // done, so the next file's percentages start from there.
  if (auto finished = check.finish(); !finished) return std::unexpected(rejected(fmt::format("{}: {}", url, finished.error())));
  progress.done += listed.size;
  return {};
}

}  // namespace

std::expected<void, std::string> FileCheck::feed(std::span<const std::uint8_t> piece) {
  // received_ counts the overrunning piece too, and that piece is refused before it is hashed.
  received_ += piece.size();
  if (received_ > listed_.size) return std::unexpected(fmt::format("more than the {} bytes listed", listed_.size));
  hash_.update(piece);
  return {};
}

std::expected<void, std::string> FileCheck::finish() {
  if (received_ != listed_.size) return std::unexpected(fmt::format("{} bytes arrived, {} listed", received_, listed_.size));
  const std::string digest = base::crypto::hex_lower(hash_.finish());
  // The computed digest is lowercase hex, and the listed one is lowered character by character, so
  // an uppercase listed hash still matches.
  const bool same = digest.size() == listed_.sha256.size() &&
                    std::equal(digest.begin(), digest.end(), listed_.sha256.begin(),
                               [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  if (!same) return std::unexpected(fmt::format("SHA-256 {}, listed {}", digest, listed_.sha256));
  return {};
}

asio::awaitable<std::expected<fs::path, DeviceError>> download_ddi_build(std::string location, fs::path staging_root,
                                                                         fs::path cache, ProgressCallback progress,
                                                                         const base::http::Client& client,
                                                                         const Build& build, asio::thread_pool& pool) {
  const fs::path staging = staging_folder(staging_root);
  Progress state;
  state.callback = &progress;
  std::uint64_t total = 0;
  for (const Listed& file : build.files) total += file.size;
  // A build with no bytes listed divides by 1 instead. last starts at 0 to match the 0 sent just
  // below, so that value is not sent twice.
  state.total = total == 0 ? 1 : total;
  state.last = 0;
  if (progress) progress(0);

  std::expected<fs::path, DeviceError> outcome = std::unexpected(failed("no file was fetched"));
  Outcome files;
  for (const Listed& file : build.files) {
    // A path that escapes the build rejects the whole build before that file is fetched.
    if (!is_build_relative_path(file.path)) {
      files = std::unexpected(rejected(fmt::format("index names a path outside its build: {}", file.path)));
      break;
    }
    // location and path are joined as plain text, with nothing added between them.
    const std::string url = location + file.path;
    const fs::path place = destination(staging, file.path);
    // The lambda captures by reference; the coroutine waits at co_await, so url, place and state
    // stay alive while it runs.
    files = co_await base::run_blocking(pool, [&] { return fetch_file(url, place, file, client, state); });
    if (!files) break;
  }
  if (!files) {
    outcome = std::unexpected(std::move(files.error()));
  } else {
    auto adopted = co_await base::run_blocking(pool, [&] { return adopt_ddi_folder(staging, cache); });
    if (adopted) {
      outcome = std::move(*adopted);
    } else if (adopted.error().kind == "ddi_cache_unavailable") {
      outcome = std::unexpected(failed(adopted.error().message));
    } else {
      outcome = std::unexpected(rejected(adopted.error().message));
    }
  }
  // The staging folder is removed after success and failure alike, and errors in removing it are
  // ignored.
  co_await base::run_blocking(pool, [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  });
  co_return outcome;
}

// Known codes get their reason phrase, so 404 gives "404 Not Found"; any other code is followed by
// "<unknown status code>".
std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> phrases[] = {
      {400, "Bad Request"},  {401, "Unauthorized"}, {403, "Forbidden"},       {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {304, "Not Modified"}, {100, "Continue"}, {204, "No Content"},
  };
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace korvane::app::ddi
