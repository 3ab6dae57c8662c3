#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

#include "app/event_sink.hpp"

namespace korvane::shell {

// Runs `work` on the thread that runs `context` (the shell's main loop), later, in the order
// posted. Callable from any thread.
void post_to_main(GMainContext* context, std::function<void()> work);

// The shells' event sink: events emitted on any thread reach the receiver on the main loop's
// thread, in the order emitted. Events emitted while no receiver is set are dropped.
class MainThreadEvents final : public app::EventSink {
 public:
  using Receiver = std::function<void(const std::string& event, const std::string& payload)>;

  explicit MainThreadEvents(GMainContext* context);
  ~MainThreadEvents() override;
  MainThreadEvents(const MainThreadEvents&) = delete;
  MainThreadEvents& operator=(const MainThreadEvents&) = delete;

  // On the main loop's thread only.
  void set_receiver(Receiver receiver);

  void emit(std::string_view event, std::string_view payload) override;

 private:
  GMainContext* context_;
  std::shared_ptr<Receiver> receiver_;
};

}  // namespace korvane::shell
