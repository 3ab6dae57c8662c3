/*
 * Converts crash records to and from JSON. Writing uses ordered objects so the keys keep a fixed
 * order, and it shrinks the backtrace until the text fits the size limit. Reading checks each
 * required field's presence and type, and returns an error text naming the first field that fails.
 * read_crash_file deletes the file on such an error.
 */
#include "app/diagnostics/crash/crash_record.hpp"

namespace korvane::app::diagnostics::crash {
namespace {

using base::json::Json;
using base::json::OrderedJson;

OrderedJson optional_text(const std::optional<std::string>& text) {
  // An absent text is written as JSON null, which optional_text_member reads back as none.
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

std::string dump(const OrderedJson& value) {
  // The output is compact, with no indentation; invalid UTF-8 in a text is replaced instead of
  // making dump throw.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::expected<const Json*, std::string> member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  // The error names the key, for example "missing field `survived`".
  if (found == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  return &*found;
}

std::expected<std::optional<std::string>, std::string> optional_text_member(const Json& object,
                                                                            std::string_view key) {
  const auto found = object.find(key);
  // Missing and null both read as none; any other non-string value is an error.
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) return std::unexpected("`" + std::string(key) + "` is not a text");
  return found->get<std::string>();
}

}  // namespace

OrderedJson serialize_crash(const Crash& crash) {
  OrderedJson out = OrderedJson::object();
  out["message"] = crash.message;
  out["location"] = optional_text(crash.location);
  out["thread"] = optional_text(crash.thread);
  out["survived"] = crash.survived;
  out["uptime_s"] = crash.uptime_s;
  out["backtrace"] = crash.backtrace;
  return out;
}

std::string serialize_crash_file(CrashFile file) {
  // Each round re-dumps the whole file after dropping the last, outermost frame. Example: a
  // 17,000-byte text with 64 frames loses frames from its end until it is at most 16,384 bytes. If
  // it is still longer once no frames are left, it is returned as it is.
  for (;;) {
    OrderedJson out = OrderedJson::object();
    out["v"] = file.v;
    out["at_unix"] = file.at_unix;
    out["surface"] = file.surface;
    out["crash"] = serialize_crash(file.crash);
    facts::serialize_phone(out, file.phone);
    auto text = dump(out);
    if (text.size() <= max_crash_file_bytes || file.crash.backtrace.empty()) return text;
    file.crash.backtrace.pop_back();
  }
}

std::expected<Crash, std::string> read_crash(const Json& value) {
  if (!value.is_object()) return std::unexpected("the crash is not an object");
  Crash crash;
  const auto message = member(value, "message");
  if (!message) return std::unexpected(message.error());
  if (!(*message)->is_string()) return std::unexpected("`message` is not a text");
  crash.message = (*message)->get<std::string>();

  auto location = optional_text_member(value, "location");
  auto thread = optional_text_member(value, "thread");
  // Both optional fields are read before either error is checked, so a bad location is reported
  // ahead of a bad thread.
  if (!location) return std::unexpected(location.error());
  if (!thread) return std::unexpected(thread.error());
  crash.location = std::move(*location);
  crash.thread = std::move(*thread);

  const auto survived = member(value, "survived");
  if (!survived) return std::unexpected(survived.error());
  if (!(*survived)->is_boolean()) return std::unexpected("`survived` is not a boolean");
  crash.survived = (*survived)->get<bool>();

  const auto uptime = member(value, "uptime_s");
  if (!uptime) return std::unexpected(uptime.error());
  const auto seconds = base::json::as_u64(**uptime);
  if (!seconds) return std::unexpected("`uptime_s` is not an unsigned integer");
  crash.uptime_s = *seconds;

  const auto backtrace = member(value, "backtrace");
  if (!backtrace) return std::unexpected(backtrace.error());
  if (!(*backtrace)->is_array()) return std::unexpected("`backtrace` is not a list");
  // One frame that is not a text rejects the whole record rather than being dropped.
  for (const auto& frame : **backtrace) {
    if (!frame.is_string()) return std::unexpected("a backtrace frame is not a text");
    crash.backtrace.push_back(frame.get<std::string>());
  }
  return crash;
}

std::expected<CrashFile, std::string> parse_crash_file(std::string_view text) {
  const auto parsed = base::json::parse_strict<Json>(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  const auto& value = *parsed;
  if (!value.is_object()) return std::unexpected("a crash file is not an object");

  CrashFile file;
  const auto version = member(value, "v");
  if (!version) return std::unexpected(version.error());
  const auto v = base::json::as_u64(**version);
  // The version must fit the 8-bit field; 256 or more is rejected rather than truncated.
  if (!v || *v > 0xFF) return std::unexpected("`v` is not an unsigned 8-bit integer");
  file.v = static_cast<std::uint8_t>(*v);

  const auto at = member(value, "at_unix");
  if (!at) return std::unexpected(at.error());
  const auto at_unix = base::json::as_u64(**at);
  if (!at_unix) return std::unexpected("`at_unix` is not an unsigned integer");
  file.at_unix = *at_unix;

  const auto surface = member(value, "surface");
  if (!surface) return std::unexpected(surface.error());
  if (!(*surface)->is_string()) return std::unexpected("`surface` is not a text");
  file.surface = (*surface)->get<std::string>();

  const auto crash_value = member(value, "crash");
  if (!crash_value) return std::unexpected(crash_value.error());
  auto crash = read_crash(**crash_value);
  if (!crash) return std::unexpected(crash.error());
  file.crash = std::move(*crash);

  const auto phone = value.find("phone");
  // A missing or null phone leaves the field empty; any other value must pass read_phone, or the
  // whole file is rejected.
  if (phone != value.end() && !phone->is_null()) {
    auto facts = facts::read_phone(*phone);
    if (!facts) return std::unexpected(facts.error());
    file.phone = std::move(*facts);
  }
  return file;
}

}  // namespace korvane::app::diagnostics::crash
