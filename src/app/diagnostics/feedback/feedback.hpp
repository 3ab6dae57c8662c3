#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/argument_types.hpp"
#include "app/error.hpp"

namespace korvane::app::diagnostics::feedback {

// Length limits of a message, in characters after trimming.
inline constexpr std::size_t min_message_characters = 10;
inline constexpr std::size_t max_message_characters = 1'000;
// The longest mail link handed to the mail program, in bytes.
inline constexpr std::size_t max_mail_link_bytes = 1'500;

inline constexpr std::string_view feedback_path = "/feedback";
inline constexpr std::string_view mail_subject = "Feedback about Korvane";

// What became of a message: "sent", "refused", "limited" or "copied".
enum class FeedbackOutcome { sent, refused, limited, copied };
std::string_view outcome_word(FeedbackOutcome outcome);

// The message without surrounding white space, or "feedback_too_short" / "feedback_too_long".
std::expected<std::string, AppError> validate_feedback(std::string_view message);

// What the message is sent with.
struct FeedbackFacts {
  std::string_view version;
  std::string_view platform;
  const std::optional<DeviceDto>& device;
  const std::optional<std::string>& fault;
};

// {"message","app_version","platform"[,"device_model","device_ios"][,"fault"]}, compact.
std::string feedback_request_body(std::string_view message, const FeedbackFacts& facts);
// The message, "", "---", "Korvane {version} ({platform})"[, "Device: ..."][, "Last error: ..."],
// joined with line feeds.
std::string feedback_mail_text(std::string_view message, const FeedbackFacts& facts);

// Every byte but letters, digits and "-._~" as "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view text);
// "mailto:{mailbox}?subject=..&body=..", the body cut so the link fits 1,500 bytes without
// splitting an escape.
std::string mail_draft_link(std::string_view mailbox, std::string_view subject, std::string_view text);

}  // namespace korvane::app::diagnostics::feedback
