#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // Content-security policy directives, in order: {directive, sources}. "connect-src" names
  // only the page's own origin here; each shell adds where its page connects to.
  std::vector<std::pair<std::string, std::string>> content_security_policy;
  // Origin of the maker's vector-tile service ("https://host[:port]"), when one is configured.
  std::optional<std::string> tile_origin;
};

AppContext make_app_context();

// Builds the context on a dedicated thread with an 8 MiB stack and waits for it. A failure to
// create the thread is fatal; a context that fails to build ends the process with code 101.
AppContext build_app_context_on_large_stack();

// The policy as one header value, "directive sources; directive sources; ...", with
// `connect_sources` (the shell's own channels) and the tile service's origin added to
// "connect-src".
std::string content_security_policy_header(const AppContext& context, std::string_view connect_sources);

// "scheme://host[:port]" of an http(s) address or tile address template, or nothing when the
// address is not one (a template in the host, characters that have no place in a host).
std::optional<std::string> web_origin(std::string_view address);

}  // namespace korvane::shell
