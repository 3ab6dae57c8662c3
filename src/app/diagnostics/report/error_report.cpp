/*
 * Serializes an ErrorReport into one JSON object whose keys keep insertion order. It writes the
 * header fields, the app version and build kind, computer facts, optional service facts, the phone
 * facts written by facts::serialize_phone, the failure and the crash record. Absent optionals
 * written here become JSON null instead of being left out, so these keys are present in every
 * report.
 */
#include "app/diagnostics/report/error_report.hpp"

namespace korvane::app::diagnostics::report {
namespace {

using base::json::OrderedJson;

// The report format this writer produces.
constexpr int schema_version = 1;
// Every report of this application is a release build's.
constexpr std::string_view build_kind = "release";

template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  // Gives the value as JSON when present and JSON null otherwise, keeping the key in place.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson computer_json(const facts::ComputerFacts& computer) {
  OrderedJson object = OrderedJson::object();
  object["platform"] = computer.platform;
  object["os_version"] = computer.os_version;
  object["arch"] = computer.arch;
  object["webview"] = computer.webview;
  return object;
}

OrderedJson apple_service_json(const std::optional<platform::ServiceFacts>& facts) {
  // An absent facts struct becomes a single null for the whole entry, not an object of nulls.
  if (!facts) return nullptr;
  OrderedJson present = OrderedJson::array();
  // Each listed word is copied into a std::string before it goes into the array.
  for (const auto word : facts->present) present.push_back(std::string(word));
  OrderedJson object = OrderedJson::object();
  object["present"] = std::move(present);
  object["version"] = or_null(facts->version);
  object["started"] = std::string(facts->started);
  return object;
}

OrderedJson failure_json(const std::optional<ReportedFailure>& failure) {
  if (!failure) return nullptr;
  OrderedJson object = OrderedJson::object();
  object["phase"] = failure->phase;
  object["step"] = or_null(failure->step);
  object["command"] = or_null(failure->command);
  object["kind"] = failure->kind;
  object["tier"] = or_null(failure->tier);
  object["message"] = failure->message;
  object["detail"] = or_null(failure->detail);
  object["raw"] = or_null(failure->raw);
  object["attempt"] = or_null(failure->attempt);
  object["trigger"] = failure->trigger;
  object["seconds_since_plug_in"] = or_null(failure->seconds_since_plug_in);
  object["seen_at_first_poll"] = or_null(failure->seen_at_first_poll);
  object["locked_waits"] = failure->locked_waits;
  object["steps_ok"] = failure->steps_ok;
  return object;
}

}  // namespace

std::string write_error_report(const ErrorReport& report) {
  OrderedJson object = OrderedJson::object();
  object["schema"] = schema_version;
  object["report_id"] = report.report_id;
  object["source"] = report.source;
  object["surface"] = report.surface;
  OrderedJson app = OrderedJson::object();
  app["version"] = report.version;
  app["build"] = std::string(build_kind);
  object["app"] = std::move(app);
  object["computer"] = computer_json(report.computer);
  object["apple_service"] = apple_service_json(report.apple_service);
  // serialize_phone writes its keys into the object directly, so they land after apple_service and
  // before failure in the output order.
  facts::serialize_phone(object, report.phone);
  object["failure"] = failure_json(report.failure);
  // The crash record is already JSON and is inserted as it is; an absent one becomes null.
  object["crash"] = report.crash ? *report.crash : OrderedJson(nullptr);
  // Texts were redacted from valid and invalid UTF-8 alike; a stray byte becomes U+FFFD.
  return object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace korvane::app::diagnostics::report
