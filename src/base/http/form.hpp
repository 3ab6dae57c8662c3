#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::base::http {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space becomes
// "+", every other byte is written as %XX (upper-case hex). Pairs are joined with "&".
std::string form_encode(const FormPairs& pairs);

}  // namespace korvane::base::http
