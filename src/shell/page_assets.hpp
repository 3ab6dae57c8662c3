#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_assets.hpp"

namespace korvane::shell {

// Where the shells find the page's files; tests hand in their own.
using AssetLookup = std::function<std::optional<EmbeddedAsset>(std::string_view path)>;

// The script both shells serve beside the page, at the page's root.
inline constexpr std::string_view bridge_script_path = "korvane-bridge.js";

// One answer for a path of the page.
struct PageResponse {
  int status = 200;
  std::string mime;
  // The answer's bytes: an embedded file, or text made for this answer.
  std::span<const unsigned char> embedded;
  std::string text;
  // Whether the page's content-security policy goes with the answer (documents).
  bool document = false;

  std::string_view body() const {
    return embedded.empty() ? std::string_view(text)
                            : std::string_view(reinterpret_cast<const char*>(embedded.data()), embedded.size());
  }
};

// Answers the page's path ("/", "/index.html", "/assets/x.js", "/korvane-bridge.js"; percent-
// encoded, query removed): the embedded file, the bridge script, or 404. When the build holds
// no page at all, the page's root answers a short document saying so and how to build it.
PageResponse serve_page_path(std::string_view uri_path, const AssetLookup& lookup);

}  // namespace korvane::shell
