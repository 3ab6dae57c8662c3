/*
 * Wraps a PCRE2 pattern compiled once with UTF and Unicode-property flags, and tests text anchored
 * at both ends, so only a whole-text match counts. Each test creates and frees its own match data
 * and match context, with the effort capped at match_limit, so the object keeps no state between
 * calls.
 */
#include "app/diagnostics/facts/whole_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

#include "base/panic.hpp"

namespace korvane::app::diagnostics::facts {
namespace {

// Enough for the short anchored patterns used here; a match that needs more fails.
constexpr std::uint32_t match_limit = 100'000;

}  // namespace

struct WholePattern::Compiled {
  pcre2_code* code = nullptr;
};

WholePattern::WholePattern(std::string_view pattern, std::string_view what) : compiled_(std::make_unique<Compiled>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  // The PCRE2 error code and offset are not passed on; only `what` reaches the panic.
  if (!compiled_->code) base::panic(std::string(what));
}

WholePattern::~WholePattern() { pcre2_code_free(compiled_->code); }

bool WholePattern::matches(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, match_limit);
  const int found = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                PCRE2_ANCHORED | PCRE2_ENDANCHORED, data, context);
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  // pcre2_match gives a positive count on a match and a negative code for no match, a hit limit or
  // unusable input, and all of these read as false.
  return found > 0;
}

}  // namespace korvane::app::diagnostics::facts
