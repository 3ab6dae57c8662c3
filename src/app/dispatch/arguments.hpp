#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/dispatch/call.hpp"
#include "app/dispatch/json_reader.hpp"

// How a command declares its arguments, and how they are read from a call before its body
// runs. A command lists shared objects first, then the interface's arguments, in the order the
// body takes them:
//
//   Shared<AppState, "state">, Required<ConfigDto, "config">, Optional<std::string, "udid">
//
// Every interface type has a `read(const nlohmann::json&, T&)` overload, in json_reader or in
// the namespace of the type.
namespace korvane::app::arguments {

// A compile-time key text, usable as a template argument.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&literal)[N]) { std::copy_n(literal, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A shared object looked up by type in the registry; the body gets a non-null shared pointer.
template <typename T, Key K>
struct Shared {
  using type = std::shared_ptr<T>;
  static constexpr std::string_view key = K.view();
};

// The handle of the running application.
struct App {
  using type = AppHandle;
};

// An interface argument that must be present and non-null.
template <typename T, Key K>
struct Required {
  using type = T;
  static constexpr std::string_view key = K.view();
};

// An interface argument that may be absent or null (the body gets none).
template <typename T, Key K>
struct Optional {
  using type = std::optional<T>;
  static constexpr std::string_view key = K.view();
};

// Where arguments are read from for one call.
struct Source {
  std::string_view command;
  const Payload& payload;
  const AppHandle& app;
};

namespace detail {

template <typename T>
struct IsShared : std::false_type {};
template <typename T, Key K>
struct IsShared<Shared<T, K>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T, Key K>
struct IsOptional<Optional<T, K>> : std::true_type {};

// The member named `key` of an object payload; null when the payload is not an object or
// lacks the member.
inline const nlohmann::json* member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

}  // namespace detail

template <typename Arg>
std::expected<typename Arg::type, std::string> read_argument(const Source& source) {
  if constexpr (std::is_same_v<Arg, App>) {
    return source.app;
  } else if constexpr (detail::IsShared<Arg>::value) {
    using Object = typename Arg::type::element_type;
    if (auto object = source.app->shared().template get<Object>()) return object;
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        Arg::key, source.command));
  } else {
    const auto* json = std::get_if<nlohmann::json>(&source.payload);
    if (!json) {
      return std::unexpected(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         source.command, Arg::key));
    }
    const nlohmann::json* value = detail::member(*json, Arg::key);
    typename Arg::type out{};
    if (!value) {
      if constexpr (detail::IsOptional<Arg>::value) {
        return out;
      } else {
        return std::unexpected(fmt::format("command {} missing required key {}", source.command, Arg::key));
      }
    }
    // Readers of the commands' own records live beside those records and are found by their
    // argument type.
    using json_reader::read;
    if (auto read_value = read(*value, out); !read_value) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", Arg::key, source.command, read_value.error()));
    }
    return out;
  }
}

// Reads every argument in order; the first failure ends the reading with its rejection text.
template <typename... Args>
std::expected<std::tuple<typename Args::type...>, std::string> read_all(const Source& source) {
  std::optional<std::string> failure;
  [[maybe_unused]] auto read_one = [&]<typename Arg>() -> typename Arg::type {
    if (failure) return {};
    auto value = read_argument<Arg>(source);
    if (!value) {
      failure = std::move(value.error());
      return {};
    }
    return std::move(*value);
  };
  // A braced list evaluates left to right, so arguments are read in their declared order.
  std::tuple<typename Args::type...> values{read_one.template operator()<Args>()...};
  if (failure) return std::unexpected(std::move(*failure));
  return values;
}

}  // namespace korvane::app::arguments
