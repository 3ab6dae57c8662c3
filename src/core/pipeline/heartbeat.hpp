#pragma once

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "core/pipeline/phone_link.hpp"

namespace korvane::core::pipeline {

// Shared between the heartbeat task, which lowers it once when it stops answering, and the
// session, which reads it. Never raised again: a new connection brings a new flag.
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// Answers the phone's heartbeats (Marco → Polo) for as long as it can. The first Marco must come
// within 15 s, each later one within the announced interval plus 5 s. Any failure ends the task
// with a DEBUG line and lowers `alive`; cancelling the task ends it quietly and leaves the flag.
asio::awaitable<void> heartbeat_task(std::unique_ptr<HeartbeatConnection> connection, AliveFlag alive,
                                     std::shared_ptr<base::Clock> clock);

}  // namespace korvane::core::pipeline
