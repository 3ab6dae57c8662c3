#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app::diagnostics::state {

// What the account service last accepted, kept in "last-sent.json"; only the sender changes it.
struct LastSent {
  std::optional<std::string> report;       // the last accepted error report, exactly as sent
  std::optional<std::uint64_t> report_at;  // Unix seconds
  std::optional<std::string> counts;       // the last accepted daily counts, exactly as sent
  std::optional<std::uint64_t> counts_at;  // Unix seconds

  bool operator==(const LastSent&) const = default;
};

std::filesystem::path last_sent_path(const std::filesystem::path& diagnostics_dir);

// All four keys, null included, compact.
std::string serialize_last_sent(const LastSent& last_sent);
// Every key may be missing (null); none when the text does not hold such a record.
std::optional<LastSent> parse_last_sent(std::string_view text);

}  // namespace korvane::app::diagnostics::state
