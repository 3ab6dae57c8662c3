/*
 * Moves work and events onto the GLib main loop's thread. post_to_main wraps a callable in a
 * one-shot idle source. MainThreadEvents posts each event as a copied string pair and delivers it
 * through a weakly held receiver.
 */
#include "shell/main_thread.hpp"

namespace korvane::shell {

void post_to_main(GMainContext* context, std::function<void()> work) {
  // An idle source rather than g_main_context_invoke, which would run the work at once when
  // called on the main thread itself.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

MainThreadEvents::MainThreadEvents(GMainContext* context)
    : context_(g_main_context_ref(context)), receiver_(std::make_shared<Receiver>()) {}

MainThreadEvents::~MainThreadEvents() { g_main_context_unref(context_); }

void MainThreadEvents::set_receiver(Receiver receiver) { *receiver_ = std::move(receiver); }

void MainThreadEvents::emit(std::string_view event, std::string_view payload) {
  // Event and payload are copied because the views given to emit need not live until the task
  // runs.
  post_to_main(context_, [receiver = std::weak_ptr(receiver_), event = std::string(event),
                          payload = std::string(payload)] {
    // lock fails once the sink is destroyed, and an unset receiver is empty; either way the event
    // is dropped.
    if (auto deliver = receiver.lock(); deliver && *deliver) (*deliver)(event, payload);
  });
}

}  // namespace korvane::shell
