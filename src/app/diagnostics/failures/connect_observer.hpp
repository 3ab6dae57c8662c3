#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/diagnostics/failures/failure.hpp"
#include "core/session/request.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::failures {

// The diagnostics side of one session's failure hook: counts each connection attempt of the
// phone, adds its outcome to the day's attempt rows, refreshes the last phone's facts once it
// is ready, and reports each failure with the trigger and timing of the attempt it belongs to.
class ConnectObserver final : public core::session::SessionObserver {
 public:
  ConnectObserver(Application& app, std::string udid) : app_(app), udid_(std::move(udid)) {}

  void attempt_started(core::session::ConnectTrigger trigger) override;
  void attempt_succeeded(const core::observe::ObserveRecord& record) override;
  void attempt_abandoned(const core::observe::ObserveRecord& record) override;
  void link_failed(const core::session::LinkFailure& failure) override;

 private:
  struct Attempt {
    FailureTrigger trigger = FailureTrigger::open;
    tracking::TrackSnapshot timing;
  };

  Application& app_;
  const std::string udid_;
  std::mutex mutex_;  // guards only `attempt_`
  Attempt attempt_;
};

// The failure hook `open_session` and `reset` give a phone's session.
std::shared_ptr<ConnectObserver> connect_observer(Application& app, std::string udid);

// The failure trigger of a session's connection trigger.
FailureTrigger failure_trigger(core::session::ConnectTrigger trigger);

}  // namespace korvane::app::diagnostics::failures
