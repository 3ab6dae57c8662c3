#pragma once

namespace korvane::shell {

// `korvane invoke NAME [JSON]`: runs the application without a window, calls one command with
// the JSON arguments (an empty object when left out), prints the answer or the rejection as
// JSON on standard output and the emitted events on standard error, then runs the exit steps.
// Exits 0 on an answer, 1 on a rejection and 2 on a usage error.
int run_invoke(int argc, char** argv);

}  // namespace korvane::shell
