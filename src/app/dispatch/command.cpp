/*
 * Turns a command body's result, or an argument failure, into the call's single answer: the result
 * text resolves it, anything else rejects it.
 */
#include "app/dispatch/command.hpp"

#include "app/error.hpp"

namespace korvane::app::dispatch_detail {

void answer(Reply& reply, CommandResult result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(json_text(error_to_value(result.error())));
  }
}

// The message is wrapped as a JSON string, so the rejection is a valid JSON text.
void reject_arguments(Reply& reply, const std::string& message) { reply.reject(json_string(message)); }

}  // namespace korvane::app::dispatch_detail
