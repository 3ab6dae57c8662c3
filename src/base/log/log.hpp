#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/log/filter.hpp"
#include "base/log/level.hpp"
#include "base/number_format.hpp"

namespace korvane::base::log {

// One named value of a log event. Text is written quoted and escaped, numbers and booleans bare.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;

  Field(std::string_view n, std::string_view v) : name(n), value(v), quoted(true) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v), quoted(true) {}
  Field(std::string_view n, const char* v) : name(n), value(v), quoted(true) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(format_shortest(static_cast<double>(v))) {}
};

struct Config {
  Filter filter = Filter::default_filter();
  bool colour = true;
};

// Reads the configuration from the values of KORVANE_LOG and NO_COLOR (null when unset).
// An unset, non-UTF-8 or unparsable filter falls back to the default without a message;
// colour is off only when NO_COLOR holds a non-empty value.
Config config_from_env(const char* korvane_log, const char* no_color);

using Sink = std::function<void(std::string_view line)>;

// Installs the process-wide pipeline; false when one is installed already.
bool install(Config config, Sink sink);
// Removes the pipeline (tests only).
void uninstall();
// Installs from the environment, writing to standard output. Panics when already installed.
void init_logging();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The line an event becomes, without the trailing newline.
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace korvane::base::log

// Fields are only built when the event passes the filter.
#define KLOG(level, target, message, ...)                                                   \
  do {                                                                                      \
    if (::korvane::base::log::enabled(::korvane::base::log::Level::level, target))          \
      ::korvane::base::log::write(::korvane::base::log::Level::level, target, message,      \
                                  {__VA_ARGS__});                                           \
  } while (0)
