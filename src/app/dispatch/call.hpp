#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::app {

// A call's arguments as the shell delivers them: a JSON value (normally an object) or, from
// other callers than the page, raw bytes.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<nlohmann::json, RawBytes>;

// The answer of one call: a JSON text to resolve it with, or a JSON text to reject it with.
struct Answer {
  bool ok = false;
  std::string json;
};

// The one-shot answer channel of a call. A call that was accepted but is dropped without an
// answer (its task panicked or was cancelled at exit) is rejected, so the page never waits
// forever.
class Reply {
 public:
  using Deliver = std::function<void(Answer)>;

  Reply() = default;
  explicit Reply(Deliver deliver) : deliver_(std::move(deliver)) {}
  Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop_unanswered();
      deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop_unanswered(); }

  void resolve(std::string json) { send(Answer{true, std::move(json)}); }
  void reject(std::string json) { send(Answer{false, std::move(json)}); }

 private:
  void send(Answer answer) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(answer));
  }
  void drop_unanswered() { reject("\"The command ended without an answer.\""); }

  Deliver deliver_;
};

// One command call from the interface.
struct Call {
  std::string name;
  Payload arguments;
  Reply reply;
};

}  // namespace korvane::app
