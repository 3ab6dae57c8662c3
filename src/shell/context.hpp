#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// Everything the shell needs to know about the application before it builds the window.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Content-security policy directives, in order: {directive, sources}.
  std::vector<std::pair<std::string, std::string>> content_security_policy;
};

AppContext make_app_context();

// Builds the context on a dedicated thread with an 8 MiB stack and waits for it. A failure to
// create the thread is fatal; a context that fails to build ends the process with code 101.
AppContext build_app_context_on_large_stack();

// The policy as one header value: "directive sources; directive sources; ...".
std::string content_security_policy_header(const AppContext& context);

}  // namespace korvane::shell
