#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace plist {

// A property list that could not be read or written: what went wrong and, for readers, where.
struct Error {
  std::string message;

  // "plist error: <message>"
  std::string describe() const { return "plist error: " + message; }
  friend bool operator==(const Error&, const Error&) = default;
};

// How readers treat a dictionary that names the same key twice.
enum class DuplicateKeys {
  replace,  // the later value replaces the earlier one where it stands
  reject,   // the document is refused
};

struct ReadOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::replace;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace plist
