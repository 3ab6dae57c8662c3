#pragma once

#include <functional>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/map/pack_scheme.hpp"

namespace korvane::app::map {

// Takes the one response of a request (the shell's responder).
using PackResponder = std::function<void(PackResponse)>;

// The per-request task of the "pack" scheme: serves the request on the blocking pool and hands
// the response to the responder exactly once.
asio::awaitable<void> respond_pack_request(PackService& service, asio::thread_pool& blocking, PackRequest request,
                                           PackResponder responder);

}  // namespace korvane::app::map
