/*
 * Test doubles for driving the app's session layer without a phone. A ScriptedSession spawns a
 * task on the runtime that drains a request channel, logs each request's name into a shared
 * script, optionally blocks until released, and answers from the script. The same channel and
 * state cell back the SessionHandle and SessionEntry it hands to the app. Tests steer it with
 * hold, release and answer_with, and end it by closing the channel, after which it publishes a
 * Closed link. The polling helpers wait in real time, even while the app runs on a virtual clock.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/state/app_state.hpp"
#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"
#include "core/session/handle.hpp"

namespace korvane::app::testing {

using namespace std::chrono_literals;

// Waits (in real time, at most `cap`) until `done` holds.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds cap = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + cap;
  // done is checked before the deadline each time, so a condition that already holds returns true
  // without sleeping; false comes only once the cap has passed with done still false.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `work` on the runtime and waits (in real time, at most `cap`) until it has ended.
inline bool run_to_end(base::Runtime& runtime, asio::awaitable<void> work, std::chrono::milliseconds cap = 5000ms) {
  // The awaitable can be produced only once, so the mutable lambda moves it out when called.
  auto task = runtime.spawn([work = std::move(work)]() mutable { return std::move(work); }, "test work");
  // False means the work had not finished within cap.
  return eventually([&] { return task.finished(); }, cap);
}

// The failures a session's failure hook is told of, as their phase numbers.
class RecordingObserver final : public core::session::SessionObserver {
 public:
  void attempt_started(core::session::ConnectTrigger) override {}
  void attempt_succeeded(const core::observe::ObserveRecord&) override {}
  void attempt_abandoned(const core::observe::ObserveRecord&) override {}
  void link_failed(const core::session::LinkFailure& failure) override {
    // link_failed may run on a runtime thread while the test thread reads phases, so both go
    // through the mutex and phases returns a copy.
    std::lock_guard lock(mutex_);
    phases_.push_back(failure.phase);
  }
  std::vector<core::session::FailurePhase> phases() const {
    std::lock_guard lock(mutex_);
    return phases_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::session::FailurePhase> phases_;
};

// A session task that serves every request from a script: it records the request's name,
// waits while held, and answers with the scripted result (success unless told otherwise).
// Shutdown succeeds (once released) and ends the task.
class ScriptedSession {
 public:
  ScriptedSession(base::Runtime& runtime, core::session::LinkState link,
                  std::shared_ptr<core::session::SessionObserver> observer = nullptr)
      : requests_(core::session::request_capacity), cell_(core::session::new_state_cell()), observer_(std::move(observer)) {
    core::session::SessionState state;
    state.link = std::move(link);
    // The initial link is published before the task starts, so a handle taken right after
    // construction already sees it.
    cell_.publish(state);
    // The task shares the script through the shared pointer, so names, errors and the held flag
    // set on this object reach it.
    task_ = runtime.spawn([script = script_, requests = requests_, cell = cell_]() { return serve(script, requests, cell); },
                          "scripted session");
  }
  // Release comes before end so that a request held in serve can finish and the loop can then see
  // the closed channel; the wait is capped at one second.
  ~ScriptedSession() {
    release();
    end();
    eventually([&] { return task_.finished(); }, 1000ms);
  }
  ScriptedSession(const ScriptedSession&) = delete;
  ScriptedSession& operator=(const ScriptedSession&) = delete;

  core::session::SessionHandle handle() const { return core::session::SessionHandle::over(requests_, cell_, observer_); }
  // The forwarder slot is left empty; callers that need one fill it in.
  SessionEntry entry(std::string udid, std::uint64_t epoch) const { return SessionEntry{std::move(udid), handle(), {}, epoch}; }

  void answer_with(core::device::DeviceError error) {
    std::lock_guard lock(script_->mutex);
    script_->error = std::move(error);
  }
  // Requests wait until release().
  void hold() { script_->held = true; }
  // held is cleared before the notify, so serve, once woken, finds it false and does not wait
  // again.
  void release() {
    script_->held = false;
    script_->released.notify();
  }
  // The task ends: later requests find no one to answer them.
  void end() { requests_.close(); }
  void publish(core::session::SessionState state) { cell_.publish(std::move(state)); }
  void close_state() { cell_.close(); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(script_->mutex);
    return script_->names;
  }
  std::size_t served() const { return script_->served.load(); }
  bool finished() const { return task_.finished(); }

 private:
  struct Script {
    std::mutex mutex;
    std::vector<std::string> names;
    std::optional<core::device::DeviceError> error;
    std::atomic<bool> held{false};
    std::atomic<std::size_t> served{0};
    base::Notify released;
  };

  static asio::awaitable<void> serve(std::shared_ptr<Script> script, base::Channel<core::session::SessionRequest> requests,
                                     core::session::StateCell cell) {
    // receive yields nothing once the channel is closed, which ends the loop.
    while (auto request = co_await requests.receive()) {
      {
        std::lock_guard lock(script->mutex);
        // The name is recorded before the held wait, so requests() shows a request that has not
        // been answered yet while served() stays unchanged.
        script->names.emplace_back(request->name());
      }
      while (script->held) co_await script->released.wait();
      // Shutdown is answered with success even when an error is scripted, and it ends the loop.
      if (request->is<core::session::request::Shutdown>()) {
        ++script->served;
        request->reply.send(core::session::RequestResult{});
        break;
      }
      // A default RequestResult is success; a scripted error replaces it under the same lock that
      // answer_with takes.
      core::session::RequestResult result;
      {
        std::lock_guard lock(script->mutex);
        if (script->error) result = std::unexpected(*script->error);
      }
      ++script->served;
      request->reply.send(std::move(result));
    }
    // After the loop the channel is closed, then a copy of the last state with a Closed link is
    // published and the cell closed, so observers see Closed before the cell ends.
    requests.close();
    auto last = cell.current();
    last.link = core::session::link::Closed{};
    cell.publish(std::move(last));
    cell.close();
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  base::Channel<core::session::SessionRequest> requests_;
  core::session::StateCell cell_;
  std::shared_ptr<core::session::SessionObserver> observer_;
  base::TaskHandle task_;
};

}  // namespace korvane::app::testing
