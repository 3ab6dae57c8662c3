#pragma once

#include <span>
#include <string_view>

#include "app/application.hpp"
#include "app/dispatch/call.hpp"
#include "app/dispatch/command.hpp"

namespace korvane::app {

// Every command of the program (defined with the command bodies, in app/commands).
std::span<const CommandRow> command_table();

// The table row whose name equals `name` exactly (byte for byte, case-sensitive, no
// trimming), or null. Allocates nothing.
const CommandRow* find_command(std::string_view name);

// The dispatcher. False when `name` is not a command of the program: the call is left
// untouched for the shell to reject. True when the call was taken: an inline command has
// been answered already, a task command has been started and answers on its own.
bool invoke_handler(const AppHandle& app, Call& call);

// What the shells do with a call: hand it to the dispatcher, and reject it with
// "Command {} not found" when the dispatcher does not take it.
void dispatch_call(const AppHandle& app, Call call);

}  // namespace korvane::app
