#pragma once

#include <string>
#include <string_view>

#include "app/diagnostics/ledger/counts_ledger.hpp"

namespace korvane::app::diagnostics::sending {

// The text sent for one finished day of the counts ledger: {"schema":1,"receipt_id","day",
// "app_version","platform","errors","attempts","crashes","unclean_exits","reports_dropped"},
// compact, with the attempt rows sorted by their texts and then their count.
std::string counts_report_json(std::string_view key, const ledger::Day& day, std::string_view app_version);

}  // namespace korvane::app::diagnostics::sending
