#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/services/device_reports.hpp"
#include "base/clock.hpp"
#include "core/device/device_list.hpp"

namespace korvane::app::devices {

// After a request ends, listings show its outcome this long before the phone is asked again.
inline constexpr base::Duration trust_cool_down = std::chrono::seconds(15);
// Pause before asking a locked phone again.
inline constexpr base::Duration locked_retry = std::chrono::seconds(3);

// Asks one phone to trust this computer (pairing, in production), inside the given scope.
using PairFunction = std::function<asio::awaitable<std::expected<void, core::device::DeviceError>>(
    std::string udid, core::observe::Observe observe)>;

// Asks every phone that listings show as not trusted to trust this computer, by itself: one
// request per phone at a time, again 15 seconds after one ended, never again after its user
// declined until the phone has left a listing. Each request runs as a task of its own; listings
// learn its outcome only through the table. One object for the whole process.
class TrustRequests : public std::enable_shared_from_this<TrustRequests> {
 public:
  TrustRequests(asio::any_io_executor executor, std::shared_ptr<base::Clock> clock, PairFunction pair,
                std::shared_ptr<DeviceReports> reports);

  // Runs on the rows of every successful listing: forgets phones no longer listed, starts a
  // request for each not_trusted row that needs one, and rewrites those rows' availability
  // (trust_pending while a request runs or just succeeded).
  void prompt_untrusted_devices(std::vector<core::device::DeviceRow>& rows);

  // Whether the phone's entry still carries this request's number.
  bool is_current(const std::string& udid, std::uint64_t number) const;

 private:
  enum class State : std::uint8_t { asking, declined, finished };
  struct Attempt {
    std::uint64_t number = 0;
    State state = State::asking;
    base::MonoTime at{};   // when finished
    bool pending = false;  // finished: shows trust_pending (true) or not_trusted (false)
  };
  struct Outcome {
    State state;
    bool pending = false;
  };

  struct Request {
    std::string udid;
    std::uint64_t number;
    bool repeated;
  };

  // Drops phones no longer listed, rewrites the rows and notes the requests to start.
  std::vector<Request> bookkeep(std::vector<core::device::DeviceRow>& rows, base::MonoTime now);
  asio::awaitable<void> trust_device(std::string udid, std::uint64_t number, bool repeated);
  void finish(const std::string& udid, std::uint64_t number, Outcome outcome);

  asio::any_io_executor executor_;
  std::shared_ptr<base::Clock> clock_;
  PairFunction pair_;
  std::shared_ptr<DeviceReports> reports_;
  std::atomic<std::uint64_t> next_number_{0};
  // Held only for bookkeeping, never while pairing, waiting or logging.
  mutable std::mutex mutex_;
  std::map<std::string, Attempt> attempts_;
};

}  // namespace korvane::app::devices
