#include "services.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "phonewire/services/amfi.hpp"
#include "phonewire/services/heartbeat.hpp"
#include "image_mounter.hpp"
#include "simulator.hpp"

namespace phonesim {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

const plist::Value* value_of(const ServiceSession& session, std::string_view key) { return session.phone.values.find(key); }

// Keeps the connection open without a word until the computer closes it.
asio::awaitable<void> stay_silent(phonewire::DeviceConnection& connection) {
  for (;;) {
    auto message = co_await phonewire::read_plist(connection);
    if (!message) co_return;
  }
}

// Sends a Marco, waits for the Polo, sleeps the announced interval (the phone value
// "HeartbeatInterval", else kHeartbeatIntervalSeconds), and again; until the faults
// "heartbeat_silent_after" or "heartbeat_close_after" stop it.
asio::awaitable<void> heartbeat(ServiceSession session) {
  const plist::Value* configured = value_of(session, "HeartbeatInterval");
  const std::uint64_t interval = configured != nullptr && configured->as_integer() && configured->as_integer()->to_u64()
                                     ? *configured->as_integer()->to_u64()
                                     : kHeartbeatIntervalSeconds;
  const auto& faults = session.phone.faults;
  for (std::uint64_t sent = 0;; ++sent) {
    if (faults.heartbeat_close_after && sent >= *faults.heartbeat_close_after) co_return;
    if (faults.heartbeat_silent_after && sent >= *faults.heartbeat_silent_after) {
      co_await stay_silent(session.connection);
      co_return;
    }
    plist::Dictionary marco{{"Command", "Marco"}, {"Interval", interval}};
    if (!co_await phonewire::send_plist(session.connection, plist::Value(std::move(marco)))) co_return;
    auto polo = co_await phonewire::read_plist(session.connection);
    if (!polo) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(std::min<std::uint64_t>(interval, 86400)));
    if (auto [ec] = co_await timer.async_wait(use_tuple); ec) co_return;
  }
}

// {"action": 3} asks for the Developer Mode status (set at run time, else the phone value
// "DeveloperModeStatus", else true); {"action": 0} reveals the setting and is counted. The
// fault "amfi_error" answers every request with {"Error": text}.
asio::awaitable<void> developer_mode(ServiceSession session) {
  for (;;) {
    auto request = co_await phonewire::read_plist(session.connection);
    if (!request) co_return;
    const plist::Value* action = request->find("action");
    const auto code = action != nullptr && action->as_integer() ? action->as_integer()->to_i64() : std::nullopt;
    if (code == 0) {
      session.state.count_developer_mode_reveal();
      session.simulator.note_developer_mode_reveal(session.phone.udid);
    }
    plist::Dictionary answer;
    if (session.phone.faults.amfi_error) {
      answer.insert("Error", *session.phone.faults.amfi_error);
    } else if (code == 3) {
      const plist::Value* configured = value_of(session, "DeveloperModeStatus");
      const auto switched = session.state.developer_mode();
      answer.insert("success", true);
      answer.insert("status", switched ? plist::Value(*switched) : configured != nullptr ? *configured : plist::Value(true));
    } else if (code == 0 || code == 1 || code == 2) {
      answer.insert("success", true);
    } else {
      answer.insert("Error", "MalformedCommand");
    }
    if (!co_await phonewire::send_plist(session.connection, plist::Value(std::move(answer)))) co_return;
  }
}

}  // namespace

void register_builtin_services(Simulator& simulator) {
  simulator.add_service(std::string(phonewire::services::kHeartbeatService), ServiceEntry{heartbeat, true});
  simulator.add_service(std::string(phonewire::services::kAmfiService), ServiceEntry{developer_mode, true});
  register_image_mounter(simulator);
}

}  // namespace phonesim
