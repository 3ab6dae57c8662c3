#pragma once

#include <asio/awaitable.hpp>

#include "app/updates/update_status.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::updates {

// One whole update check: asks the download service for a newer version, downloads and
// verifies it and stages it, publishing a record at every step. Answers the last record it
// published; while an update is staged, the current record, without asking the service. Never
// fails: every failure ends in a "failed" record. One check runs at a time; others wait.
asio::awaitable<UpdateStatus> check_for_update(Application& app, UpdateTrigger trigger);

// The background task: a check 30 seconds after it starts and then 21,600 seconds after each
// check, until one answers "ready".
asio::awaitable<void> update_loop(Application& app);

// Starts the background task on the application's runtime without waiting for it.
void start_update_loop(Application& app);

// Takes the staged update out and installs it; true when one was installed. The slot is empty
// afterwards whatever happened.
bool install_staged_update(Application& app);

}  // namespace korvane::app::updates
