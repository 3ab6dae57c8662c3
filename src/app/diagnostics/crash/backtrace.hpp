#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::app::diagnostics::crash {

// The calling thread's stack rendered as text, one "<index>: <function name>" line per frame
// whose name is known, innermost first.
std::string render_current_stack();

// The function names of the frames between the panic machinery and the entry code of the thread
// or task (neither included), innermost first: consecutive repeats once, at most 64 frames. Lines
// that are not "<digits>: <name>" are skipped.
std::vector<std::string> backtrace_frames(std::string_view rendered);

}  // namespace korvane::app::diagnostics::crash
