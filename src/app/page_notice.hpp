#pragma once

#include <string_view>

namespace korvane::app {

class Application;

// The event that puts a notice into the page's notice stack, for something the core did on its
// own or could not do although the command that asked for it answered as usual. Its payload is
// {"message", "hint", "tier", "persistent"}; tier is "plain", "warn" or "fault".
inline constexpr std::string_view notice_event = "notices://post";

struct PageNotice {
  std::string_view message;
  std::string_view hint;
  std::string_view tier = "warn";
  // Whether it stays until the user closes it.
  bool persistent = false;
};

void post_notice(Application& app, const PageNotice& notice);

}  // namespace korvane::app
