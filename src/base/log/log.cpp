/*
 * Keeps one process-wide logging pipeline, a filter plus a sink, behind a shared pointer guarded
 * by a reader-writer lock. install publishes the pipeline once and uninstall clears it. enabled
 * and write take a snapshot through current before filtering, and write turns each passing event
 * into a line with timestamp_now and format_line, then hands that line to the sink.
 */
#include "base/log/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/debug_text.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"

namespace korvane::base::log {
namespace {

struct Pipeline {
  Config config;
  Sink sink;
};

std::shared_mutex pipeline_mutex;
std::shared_ptr<const Pipeline> pipeline;

std::shared_ptr<const Pipeline> current() {
  std::shared_lock lock(pipeline_mutex);
  // Returning a copy of the pointer keeps the pipeline alive for the caller even if uninstall
  // resets the global in the meantime.
  return pipeline;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// RFC 3339 in UTC with microseconds: 2026-12-13T14:05:09.123456Z
std::string timestamp_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  // gmtime_r fills a struct owned by the caller, not a shared static one, so loggers running at
  // the same time do not overwrite each other's time.
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, (now - seconds).count());
}

}  // namespace

Config config_from_env(const char* korvane_log, const char* no_color) {
  Config config;
  if (korvane_log && is_valid_utf8(korvane_log)) {
    if (auto filter = Filter::parse(korvane_log)) config.filter = std::move(*filter);
  }
  // Colour stays on unless NO_COLOR is non-empty and valid UTF-8.
  config.colour = !(no_color && *no_color && is_valid_utf8(no_color));
  return config;
}

bool install(Config config, Sink sink) {
  std::unique_lock lock(pipeline_mutex);
  // A second install is refused instead of replacing the sink the program is already writing to.
  if (pipeline) return false;
  pipeline = std::make_shared<const Pipeline>(Pipeline{std::move(config), std::move(sink)});
  return true;
}

void uninstall() {
  std::unique_lock lock(pipeline_mutex);
  pipeline.reset();
}

void init_logging() {
  auto config = config_from_env(std::getenv("KORVANE_LOG"), std::getenv("NO_COLOR"));
  auto sink = [](std::string_view line) {
    // The static mutex makes concurrent calls to this sink take turns, so their lines do not
    // interleave, and the flush puts each line out at once.
    static std::mutex out_mutex;
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  if (!install(std::move(config), std::move(sink))) panic("failed to set global default subscriber");
}

bool enabled(Level level, std::string_view target) {
  auto p = current();
  return p && p->config.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto p = current();
  // The filter is checked again because write can be called without KLOG's check, and the pipeline
  // may have changed since then.
  if (!p || !p->config.filter.enabled(level, target)) return;
  p->sink(format_line(timestamp_now(), level, target, message, fields, p->config.colour));
}

std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour) {
  std::string line;
  line.reserve(64 + message.size());
  const auto name = level_name(level);
  if (colour) {
    line += "\x1b[2m";
    line += timestamp;
    line += "\x1b[0m ";
    line += level_colour(level);
    // The name is right-aligned in five columns, so "INFO" becomes " INFO" and lines up with
    // "ERROR".
    line += fmt::format("{:>5}", name);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += timestamp;
    line += ' ';
    line += fmt::format("{:>5}", name);
    line += ' ';
    line += target;
    line += ": ";
  }
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += field.name;
    if (colour) line += "\x1b[0m";
    line += '=';
    // Text fields go through append_debug_quoted. Numbers and booleans were already formatted by
    // Field's constructors and are appended bare.
    if (field.quoted) {
      append_debug_quoted(line, field.value);
    } else {
      line += field.value;
    }
  }
  return line;
}

}  // namespace korvane::base::log
