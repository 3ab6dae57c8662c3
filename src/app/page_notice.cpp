/*
 * Serializes a PageNotice into the JSON payload of notice_event and emits it through the
 * application.
 */
#include "app/page_notice.hpp"

#include <nlohmann/json.hpp>

#include "app/application.hpp"

namespace korvane::app {

void post_notice(Application& app, const PageNotice& notice) {
  // ordered_json keeps the keys in the order they are set.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["message"] = notice.message;
  payload["hint"] = notice.hint;
  payload["tier"] = notice.tier;
  payload["persistent"] = notice.persistent;
  app.emit(notice_event, payload.dump());
}

}  // namespace korvane::app
