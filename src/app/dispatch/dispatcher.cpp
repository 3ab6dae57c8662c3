/*
 * Finds a command row by its exact name and starts it with the call, or rejects the call when no
 * row matches. The table is copied once into an index sorted by name length, where first_[n] is
 * where the names of length n start and first_[n + 1] where they end. A lookup therefore compares
 * only the names of the call's length.
 */
#include "app/dispatch/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/command_result.hpp"

namespace korvane::app {
namespace {

// The longest command name, in bytes; longer names are unknown at once.
constexpr std::size_t max_name_bytes = 32;

// The table grouped by name length, so that a lookup compares only names of the call's length.
class CommandIndex {
 public:
  // Example: names of lengths 3, 3 and 5 give first_[3] = 0, first_[4] = 2, first_[5] = 2 and
  // first_[6] = 3 onward, so a 4-byte lookup scans the empty range [2, 2).
  explicit CommandIndex(std::span<const CommandRow> table) : sorted_(table.begin(), table.end()) {
    std::sort(sorted_.begin(), sorted_.end(),
              [](const CommandRow& a, const CommandRow& b) { return a.name.size() < b.name.size(); });
    std::size_t position = 0;
    for (std::size_t length = 0; length <= max_name_bytes; ++length) {
      first_[length] = position;
      while (position < sorted_.size() && sorted_[position].name.size() == length) ++position;
    }
    // This closes the last length, so first_[name.size() + 1] exists even for a 32-byte name.
    first_[max_name_bytes + 1] = position;
  }

  const CommandRow* find(std::string_view name) const {
    if (name.size() > max_name_bytes) return nullptr;
    for (std::size_t i = first_[name.size()]; i < first_[name.size() + 1]; ++i) {
      // Both names have the same length, so memcmp over name.size() bytes is an exact,
      // case-sensitive match.
      if (std::memcmp(sorted_[i].name.data(), name.data(), name.size()) == 0) return &sorted_[i];
    }
    return nullptr;
  }

 private:
  std::vector<CommandRow> sorted_;
  std::array<std::size_t, max_name_bytes + 2> first_{};
};

}  // namespace

const CommandRow* find_command(std::string_view name) {
  // The index is built on first use, and a function-local static is initialised only once, even
  // under concurrent calls.
  static const CommandIndex index(command_table());
  return index.find(name);
}

bool invoke_handler(const AppHandle& app, Call& call) {
  const CommandRow* command = find_command(call.name);
  if (!command) return false;
  // The row's name is passed rather than call.name, because that string moves away with the call
  // here, while task commands keep this view inside their task.
  command->start(app, command->name, std::move(call));
  return true;
}

void dispatch_call(const AppHandle& app, Call call) {
  // invoke_handler leaves the call untouched when it returns false, so the reply is still here to
  // reject.
  if (invoke_handler(app, call)) return;
  call.reply.reject(json_string(fmt::format("Command {} not found", call.name)));
}

}  // namespace korvane::app
