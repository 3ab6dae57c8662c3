#pragma once

// Sessions driven through the whole device wire (multiplexer, lockdown, Developer Mode, tunnel,
// service directory, instruments) against simulated phones. The sessions run on a small thread
// pool, on the system clock, as they do in the application.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/session/handle.hpp"
#include "core/wire/phone_link.hpp"
#include "phonesim/core_device_proxy.hpp"
#include "phonesim/instruments/instruments_hub.hpp"
#include "phonesim/simulator.hpp"
#include "phonewire/usbmuxd/provider.hpp"

namespace korvane::testing {

using namespace std::chrono_literals;
using core::session::RequestResult;
using core::session::SessionHandle;
using core::session::SessionState;

// The link words of the session's failure reports ("retrying", "fault", "blocked"), in order.
class LinkFailureLog final : public core::session::SessionObserver {
 public:
  void attempt_started(core::session::ConnectTrigger) override {}
  void attempt_succeeded(const core::observe::ObserveRecord&) override {}
  void attempt_abandoned(const core::observe::ObserveRecord&) override {}
  void link_failed(const core::session::LinkFailure& failure) override {
    std::lock_guard lock(mutex_);
    words_.emplace_back(failure.kind.value_or("none"));
  }
  std::vector<std::string> words() const {
    std::lock_guard lock(mutex_);
    return words_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> words_;
};

// One simulated phone behind the multiplexer and one session driving it.
class WireRig {
 public:
  struct Options {
    std::function<void(phonesim::PhoneConfig&)> adjust_phone;
    // Faults for the phone's instruments hub, in place before the session starts.
    std::optional<phonesim::instruments::HubFaults> hub_faults;
    core::session::SessionConfig session;
    base::Duration reply_timeout = 5s;
    base::Duration device_request_timeout = 15s;
    core::pipeline::PhoneWaitLimits preparation_limits;
  };

  explicit WireRig(Options options) : work_(io_.get_executor()) {
    // Tunnel addresses derive from the device id; a fresh id per rig keeps each rig's tunnel
    // peer apart from the ones earlier rigs left behind in this process.
    static std::uint32_t next_device_id = 0x5100;
    phone_ = phonesim::default_phone("00008110-SESSIONWIRE" + std::to_string(next_device_id), next_device_id);
    ++next_device_id;
    if (options.adjust_phone) options.adjust_phone(phone_);
    phonesim::SimConfig config;
    config.phones.push_back(phone_);
    auto created = phonesim::Simulator::create(std::move(config));
    if (!created) throw std::runtime_error(created.error());
    simulator_ = std::move(*created);
    auto address = simulator_->start(phonesim::ListenTcp{});
    if (!address) throw std::runtime_error(address.error());
    if (options.hub_faults) simulator_->set_hub_faults(phone_.udid, *options.hub_faults);

    auto provider = std::make_shared<phonewire::usbmuxd::UsbmuxdProvider>(*address, phone_.device_id, phone_.udid,
                                                                            phone_.device_id, "Korvane");
    core::wire::WireLinkOptions link_options{.reply_timeout = options.reply_timeout};
    auto link = core::wire::make_wire_phone_link(std::move(provider), phone_.udid, std::move(link_options));
    core::session::SessionServices services(core::session::route_followers());
    services.device_request_timeout = options.device_request_timeout;
    services.preparation_limits = options.preparation_limits;
    options.session.failure_hook = failures_;
    // Several threads, as in the application: every task runs on a strand of its own.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    handle_.emplace(core::session::start_session(std::move(link), std::move(options.session), std::move(services),
                                                 io_.get_executor()));
  }

  ~WireRig() {
    if (handle_) {
      (void)request([](SessionHandle& handle) { return handle.shutdown(); });
      handle_.reset();
    }
    simulator_->stop();
    // Whatever the session left behind ends with the phone's connections; give it a moment,
    // then stop the context so a stuck task fails the test instead of hanging it.
    work_.reset();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(io_.stopped()) << "tasks were still running after the session ended";
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Sends one request from the session's thread and waits for its answer (at most `cap`).
  std::optional<RequestResult> request(std::function<asio::awaitable<RequestResult>(SessionHandle&)> send,
                                       base::Duration cap = 60s) {
    auto answer = std::make_shared<std::promise<RequestResult>>();
    auto future = answer->get_future();
    asio::co_spawn(
        io_,
        [handle = *handle_, send = std::move(send), answer]() mutable -> asio::awaitable<void> {
          auto result = co_await send(handle);
          answer->set_value(std::move(result));
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    if (future.wait_for(cap) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Waits until the published state satisfies `done` (at most `cap`); returns the last state seen.
  SessionState wait_for(const std::function<bool(const SessionState&)>& done, base::Duration cap = 30s) {
    const auto until = std::chrono::steady_clock::now() + cap;
    SessionState state = handle_->session_state();
    while (!done(state) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      state = handle_->session_state();
    }
    return state;
  }

  template <typename LinkKind>
  SessionState wait_for_link(base::Duration cap = 30s) {
    return wait_for([](const SessionState& state) { return std::holds_alternative<LinkKind>(state.link); }, cap);
  }

  std::vector<phonesim::instruments::RecordedLocation> recorded() const {
    return simulator_->recorded_locations(phone_.udid);
  }

  // Waits until the phone has recorded at least `count` locations (at most `cap`).
  std::size_t wait_for_recorded(std::size_t count, base::Duration cap = 20s) const {
    const auto until = std::chrono::steady_clock::now() + cap;
    while (recorded().size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return recorded().size();
  }

  phonesim::instruments::InstrumentsHub& hub() { return *simulator_->core_device_proxy()->hub(phone_.udid); }
  phonesim::Simulator& simulator() { return *simulator_; }
  const phonesim::PhoneConfig& phone() const { return phone_; }
  SessionHandle& handle() { return *handle_; }
  std::vector<std::string> link_failures() const { return failures_->words(); }

 private:
  phonesim::PhoneConfig phone_;
  std::unique_ptr<phonesim::Simulator> simulator_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<LinkFailureLog> failures_ = std::make_shared<LinkFailureLog>();
  std::optional<SessionHandle> handle_;
};

}  // namespace korvane::testing
