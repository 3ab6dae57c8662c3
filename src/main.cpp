#include "base/build_info.hpp"
#include "platform/self_update.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
  // An update that an earlier run installed takes over from here.
  if (const auto staged = korvane::platform::handover_target(korvane::platform::update_versions_dir(),
                                                             korvane::base::version)) {
    (void)korvane::platform::hand_over(*staged);
  }
  return korvane::shell::run(argc, argv);
}
