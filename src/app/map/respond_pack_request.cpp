/*
 * Runs one "pack" scheme request on the blocking pool and hands the responder one response, with
 * any std::exception from the task logged and turned into a 500 "short read".
 */
#include "app/map/respond_pack_request.hpp"

#include <exception>

#include "base/async/blocking.hpp"
#include "base/log/log.hpp"

namespace korvane::app::map {

asio::awaitable<void> respond_pack_request(PackService& service, asio::thread_pool& blocking, PackRequest request,
                                           PackResponder responder) {
  std::optional<PackResponse> response;
  try {
    response = co_await base::run_blocking(blocking, [&service, &request] { return serve_pack_request(service, request); });
  } catch (const std::exception& error) {
    KLOG(warn, "korvane_app::packs", "pack read task failed", {"path", request.path}, {"error", error.what()});
    response = static_response(500, "short read");
  }
  // Both the success path and the catch set `response`, so the dereference has a value.
  responder(std::move(*response));
}

}  // namespace korvane::app::map
