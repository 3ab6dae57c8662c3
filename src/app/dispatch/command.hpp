#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "app/dispatch/arguments.hpp"
#include "app/dispatch/call.hpp"
#include "app/dispatch/command_result.hpp"

namespace korvane::app {

// Inline commands answer on the thread that delivers calls, before the dispatcher returns;
// task commands run as a task of their own on the async runtime.
enum class Runs { inline_call, task };

// One row of the command table.
struct CommandRow {
  std::string_view name;
  Runs runs;
  // Reads the arguments, runs the body and answers (inline), or starts the task that does.
  void (*start)(const AppHandle& app, std::string_view name, Call call);
};

namespace dispatch_detail {

void answer(Reply& reply, CommandResult result);
void reject_arguments(Reply& reply, const std::string& message);

template <auto Body, typename... Args>
void run_inline(const AppHandle& app, std::string_view name, Call call) {
  auto args = arguments::read_all<Args...>(arguments::Source{name, call.arguments, app});
  if (!args) return reject_arguments(call.reply, args.error());
  answer(call.reply, std::apply(Body, std::move(*args)));
}

template <auto Body, typename... Args>
void run_task(const AppHandle& app, std::string_view name, Call call) {
  // The task owns the call; the dispatcher keeps nothing of it.
  app->runtime().spawn([app, name, call = std::move(call)]() mutable -> asio::awaitable<void> {
    auto args = arguments::read_all<Args...>(arguments::Source{name, call.arguments, app});
    if (!args) {
      reject_arguments(call.reply, args.error());
      co_return;
    }
    answer(call.reply, co_await std::apply(Body, std::move(*args)));
  }, name);
}

}  // namespace dispatch_detail

// Table rows. `Body` takes the declared arguments' values in order and gives a CommandResult
// (inline) or an awaitable of one (task).
template <auto Body, typename... Args>
constexpr CommandRow inline_command(std::string_view name) {
  return CommandRow{name, Runs::inline_call, &dispatch_detail::run_inline<Body, Args...>};
}

template <auto Body, typename... Args>
constexpr CommandRow task_command(std::string_view name) {
  return CommandRow{name, Runs::task, &dispatch_detail::run_task<Body, Args...>};
}

}  // namespace korvane::app
