/*
 * Maps a request path of the page to a response. Leading slashes are stripped and the rest is
 * percent-decoded. The bridge script's name is served from the bridge table and every other path
 * from the given lookup. A missing index gets a 404 HTML page explaining how to build the
 * interface; any other miss gets a plain-text 404.
 */
#include "shell/page_assets.hpp"

#include "app/map/pack_scheme.hpp"

namespace korvane::shell {
namespace {

constexpr std::string_view index_path = "index.html";
constexpr std::string_view html_mime = "text/html; charset=utf-8";

constexpr std::string_view missing_page_document = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvane</title></head>
<body>
<h1>The Korvane interface is missing</h1>
<p>This build of Korvane holds no web interface. Build the interface with <code>npm run build</code>
in the <code>web</code> folder, then build Korvane again (<code>scripts/build</code> does both).</p>
</body></html>
)";

PageResponse not_found(std::string_view path) {
  PageResponse response;
  response.status = 404;
  response.mime = "text/plain; charset=utf-8";
  response.text = "Not found: /" + std::string(path) + "\n";
  return response;
}

}  // namespace

PageResponse serve_page_path(std::string_view uri_path, const AssetLookup& lookup) {
  while (uri_path.starts_with('/')) uri_path.remove_prefix(1);
  std::string path = app::map::percent_decode(uri_path);
  // With every leading slash stripped, "/", "//" and "" all arrive here empty and serve
  // index.html.
  if (path.empty()) path = index_path;

  std::optional<EmbeddedAsset> asset =
      path == bridge_script_path ? find_bridge_script(bridge_script_path) : lookup(path);
  if (asset) {
    // Any mime starting with "text/html", such as "text/html; charset=utf-8", marks the answer as
    // a document so the content-security policy goes with it.
    return PageResponse{.status = 200,
                        .mime = std::string(asset->mime),
                        .embedded = asset->bytes,
                        .text = {},
                        .document = asset->mime.starts_with("text/html")};
  }
  if (path == index_path) {
    return PageResponse{.status = 404, .mime = std::string(html_mime), .embedded = {},
                        .text = std::string(missing_page_document), .document = true};
  }
  return not_found(path);
}

}  // namespace korvane::shell
