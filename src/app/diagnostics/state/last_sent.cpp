/*
 * Reads and writes the last-sent record as a JSON object of four keys. Serializing always writes
 * all four keys in a fixed order, with null for an absent value. Parsing uses the strict JSON
 * parser and treats a missing or null key as none; a key of the wrong type makes the whole record
 * unreadable, so a serialized record reads back equal.
 */
#include "app/diagnostics/state/last_sent.hpp"

#include "base/json/strict.hpp"
#include "base/json/write.hpp"

namespace korvane::app::diagnostics::state {
namespace {

using base::json::Json;

// Absent and null both give none; a value of another type makes the record unreadable.
bool read_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  // The result means "keep reading"; on an absent or null key `out` is left untouched and stays
  // none in a fresh record.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// A value that `as_u64` does not accept leaves `out` none, and the false result fails the whole
// record.
bool read_time(const Json& object, std::string_view key, std::optional<std::uint64_t>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  out = base::json::as_u64(*found);
  return out.has_value();
}

void append_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    base::json::append_string(out, *text);
  } else {
    out += "null";
  }
}

void append_time(std::string& out, const std::optional<std::uint64_t>& time) {
  out += time ? std::to_string(*time) : std::string("null");
}

}  // namespace

std::filesystem::path last_sent_path(const std::filesystem::path& diagnostics_dir) {
  return diagnostics_dir / "last-sent.json";
}

std::string serialize_last_sent(const LastSent& last_sent) {
  // Example: an empty record gives
  // {"report":null,"report_at":null,"counts":null,"counts_at":null}.
  std::string out = "{\"report\":";
  append_text(out, last_sent.report);
  out += ",\"report_at\":";
  append_time(out, last_sent.report_at);
  out += ",\"counts\":";
  append_text(out, last_sent.counts);
  out += ",\"counts_at\":";
  append_time(out, last_sent.counts_at);
  out += '}';
  return out;
}

std::optional<LastSent> parse_last_sent(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  // Anything other than an object, such as an array or a bare number, is unreadable; keys not
  // named below are ignored.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  LastSent record;
  // The reads stop at the first failing field, and the partly filled record is dropped.
  if (!read_text(*parsed, "report", record.report) || !read_time(*parsed, "report_at", record.report_at) ||
      !read_text(*parsed, "counts", record.counts) || !read_time(*parsed, "counts_at", record.counts_at)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace korvane::app::diagnostics::state
