/*
 * Checks and packages user feedback. Validation trims the message and bounds its length. The
 * message then becomes either a compact JSON request body, or mail text placed in a mailto link
 * whose body is percent-encoded and cut to the link limit. The same `FeedbackFacts` feed both
 * forms, so device and fault appear in both or in neither.
 */
#include "app/diagnostics/feedback/feedback.hpp"

#include <array>

#include "app/support/support_links.hpp"
#include "base/build_info.hpp"
#include "base/json/write.hpp"
#include "base/text/unicode.hpp"

namespace korvane::app::diagnostics::feedback {
namespace {

// This is the unreserved set: these bytes pass through unchanged and every other byte is escaped.
bool stays_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_member(std::string& out, std::string_view name, std::string_view value) {
  // Each member starts with a comma, so it may only follow the "message" member already written.
  out += ',';
  base::json::append_string(out, name);
  out += ':';
  base::json::append_string(out, value);
}

}  // namespace

std::string_view outcome_word(FeedbackOutcome outcome) {
  static constexpr std::array<std::string_view, 4> words{"sent", "refused", "limited", "copied"};
  // The index is not checked; this relies on the enum holding exactly these four values in this
  // order.
  return words[static_cast<std::size_t>(outcome)];
}

std::expected<std::string, AppError> validate_feedback(std::string_view message) {
  const std::string_view trimmed = base::text::trim(message);
  // Length is counted in characters of the trimmed text, not in bytes, so "é" counts once.
  const std::size_t characters = base::text::count_characters(trimmed);
  if (characters < min_message_characters) {
    return std::unexpected(AppError{"feedback_too_short", "There isn't enough here to act on.",
                                    "Add a little more about what happened.", false});
  }
  if (characters > max_message_characters) {
    return std::unexpected(AppError{"feedback_too_long", "That message is too long to send.",
                                    "Shorten the message to 1000 characters or fewer.", false});
  }
  // The trimmed copy is returned, so surrounding white space is never sent.
  return std::string(trimmed);
}

std::string feedback_request_body(std::string_view message, const FeedbackFacts& facts) {
  std::string out = R"({"message":)";
  base::json::append_string(out, message);
  append_member(out, "app_version", facts.version);
  append_member(out, "platform", facts.platform);
  if (facts.device) {
    append_member(out, "device_model", facts.device->model);
    append_member(out, "device_ios", facts.device->ios);
  }
  if (facts.fault) append_member(out, "fault", *facts.fault);
  out += '}';
  return out;
}

std::string feedback_mail_text(std::string_view message, const FeedbackFacts& facts) {
  std::string text(message);
  text += "\n\n---\n";
  text += std::string(base::product_name) + " " + std::string(facts.version) + " (" +
          support::platform_display_name(facts.platform) + ")";
  if (facts.device) text += "\nDevice: " + facts.device->model + ", iOS " + facts.device->ios;
  if (facts.fault) text += "\nLast error: " + *facts.fault;
  return text;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (stays_plain(c)) {
      out.push_back(byte);
    } else {
      out.push_back('%');
      // A space (0x20) becomes "%20"; a byte 0xC3 becomes "%C3".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string mail_draft_link(std::string_view mailbox, std::string_view subject, std::string_view text) {
  std::string link = "mailto:" + std::string(mailbox) + "?subject=" + percent_encode(subject) + "&body=";
  // When the subject alone already exceeds the limit, the link is returned with an empty body.
  if (link.size() > max_mail_link_bytes) return link;
  std::string body = percent_encode(text);
  if (body.size() > max_mail_link_bytes - link.size()) {
    // The cut is in bytes. For example, a 1,480-byte prefix leaves 20 bytes of encoded body.
    body.resize(max_mail_link_bytes - link.size());
    // Never end inside an escape: drop a trailing "%" or "%X".
    while (body.ends_with('%') || (body.size() >= 2 && body[body.size() - 2] == '%')) body.pop_back();
  }
  return link + body;
}

}  // namespace korvane::app::diagnostics::feedback
