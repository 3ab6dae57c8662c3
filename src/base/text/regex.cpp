/*
 * Wraps PCRE2's 8-bit API. compile builds the pattern in UTF mode with Unicode properties,
 * attempts JIT compilation, and attaches a match context that holds the match limit and a
 * per-thread JIT stack callback; all of this is kept in a shared Compiled. search and replace each
 * check the subject for valid UTF-8 once, then call pcre2_match with the engine's own UTF check
 * turned off. Match data is created afresh on each call, so concurrent searches share only the
 * code and the context.
 */
#include "base/text/regex.hpp"

// This macro must be defined before pcre2.h is included, because the header uses it to choose the
// 8-bit function names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/utf8.hpp"

namespace korvane::base::text {
namespace {

// Work one search may do before it gives up (the engine's count of backtracking steps).
constexpr std::uint32_t match_limit = 5'000'000;
// The JIT stack each searching thread gets, growing on demand up to the maximum.
constexpr std::size_t jit_stack_start_bytes = 32 * 1024;
constexpr std::size_t jit_stack_max_bytes = 1024 * 1024;

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "regular-expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// The match context calls this for each JIT match. The thread_local gives every searching thread
// its own stack, created on first use and freed when that thread ends.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Stack {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(jit_stack_start_bytes, jit_stack_max_bytes, nullptr);
    ~Stack() { pcre2_jit_stack_free(stack); }
  };
  thread_local Stack stack;
  return stack.stack;  // null (allocation failed) makes the engine use its small default stack
}

// Owns the match data for one call. It is sized from the pattern, so the offset vector holds one
// pair for the whole match plus one per capture group.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

}  // namespace

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Also runs when compile returns early, releasing whichever of the two objects was created.
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  auto compiled = std::make_shared<Compiled>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &error_offset, nullptr);
  if (compiled->code == nullptr) {
    return std::unexpected(error_text(error) + " at offset " + std::to_string(error_offset));
  }
  // Without the JIT (not available on this machine) the interpreter runs the same pattern.
  (void)pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) return std::unexpected("out of memory");
  pcre2_set_match_limit(compiled->context, match_limit);
  pcre2_jit_stack_assign(compiled->context, thread_jit_stack, nullptr);
  return Regex(std::move(compiled));
}

std::optional<std::string_view> Regex::Match::group(std::size_t index) const {
  // A group index past the offset vector, or a group that took no part in the match (its offset is
  // PCRE2_UNSET), yields none.
  if (index >= pairs_ || offsets_[2 * index] == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(offsets_[2 * index], offsets_[2 * index + 1] - offsets_[2 * index]);
}

std::expected<std::string, std::string> Regex::replace(std::string_view subject, const Rule& rule) const {
  if (!is_valid_utf8(subject)) return std::unexpected("the text is not valid UTF-8");
  const MatchData match_data(compiled_->code);
  if (match_data.data == nullptr) return std::unexpected("out of memory");
  const auto* offsets = pcre2_get_ovector_pointer(match_data.data);
  const auto pairs = pcre2_get_ovector_count(match_data.data);

  std::string out;
  std::size_t copied = 0;
  std::size_t start = 0;
  // The "<=" lets a search start at the very end of the subject, so a pattern that can match empty
  // still matches there once.
  while (start <= subject.size()) {
    const int result = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                   start, PCRE2_NO_UTF_CHECK, match_data.data, compiled_->context);
    if (result == PCRE2_ERROR_NOMATCH) break;
    // Any negative result other than no-match, such as reaching the match limit, fails the whole
    // replacement; no partial text is returned.
    if (result < 0) return std::unexpected(error_text(result));
    const Match match(subject, offsets, pairs);
    if (auto replacement = rule(match)) {
      // copied marks how far the subject has been written out. Text before each replaced match is
      // written on demand, and kept matches are carried along inside that text.
      out.append(subject.substr(copied, match.begin() - copied));
      out += *replacement;
      copied = match.end();
    }
    start = match.end();
    // An empty match would be found again at the same start. Stepping over one whole UTF-8
    // character, by skipping 10xxxxxx continuation bytes, ends the repetition and keeps start on a
    // character boundary, as PCRE2_NO_UTF_CHECK requires. Example: an empty match at 0 before the
    // two-byte "é" moves start to 2.
    if (match.end() == match.begin()) {  // an empty match: go on after the next character
      if (start == subject.size()) break;
      do ++start;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80);
    }
  }
  out.append(subject.substr(copied));
  return out;
}

std::expected<bool, std::string> Regex::search(std::string_view subject) const {
  if (!is_valid_utf8(subject)) return std::unexpected("the text is not valid UTF-8");
  const MatchData match_data(compiled_->code);
  if (match_data.data == nullptr) return std::unexpected("out of memory");
  const int result = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                 PCRE2_NO_UTF_CHECK, match_data.data, compiled_->context);
  // Only whether a match exists matters here, so the offsets are never read.
  if (result == PCRE2_ERROR_NOMATCH) return false;
  if (result < 0) return std::unexpected(error_text(result));
  return true;
}

}  // namespace korvane::base::text
