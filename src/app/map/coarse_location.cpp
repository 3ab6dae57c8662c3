/*
 * Finds a rough position of the computer by fetching a small JSON document. The document is parsed
 * strictly into NearDto and written back out as JSON for the interface. The address comes from the
 * environment, then the build configuration, then the tile service. The fetch runs blocking on a
 * thread pool, and every failure becomes no answer.
 */
#include "app/map/coarse_location.hpp"

#include <array>
#include <cmath>

#include "app/http_identity.hpp"
#include "app/map/environment.hpp"
#include "app/map/record_reader.hpp"
#include "app/map/remote_tiles.hpp"
#include "app/map/text.hpp"
#include "base/async/blocking.hpp"
#include "base/build_config.hpp"
#include "base/http/client.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"

namespace korvane::app::map {
namespace {

// The only members the record reader accepts in the document.
constexpr std::array<std::string_view, 3> kNearMembers{"latitude", "longitude", "precision"};
// Caps the response body; a larger answer fails as too_large.
constexpr std::size_t kMaxNearBytes = 64 * 1024;

// Rejects NaN, infinities and out-of-range values: latitude 91 fails, while exactly ±90 and ±180
// pass.
bool plausible(const NearDto& near) {
  return std::isfinite(near.latitude) && std::isfinite(near.longitude) && std::fabs(near.latitude) <= 90 &&
         std::fabs(near.longitude) <= 180;
}

std::optional<NearDto> fetch_near(const std::string& url, std::chrono::milliseconds timeout) {
  base::http::ClientBuilder builder;
  const auto client = apply_user_agent(builder).timeout(timeout).max_body_bytes(kMaxNearBytes).build();
  auto response = client.get(url);
  if (!response) {
    // Only transport failures other than an oversized body are logged.
    if (response.error().kind != base::http::Error::Kind::too_large)
      KLOG(warn, "korvane_app::mapsource", "near.json unreachable", {"url", url}, {"error", response.error().message});
    return std::nullopt;
  }
  // A status other than 200, a parse error or implausible coordinates all give nothing, without a
  // log line.
  if (response->status != 200) return std::nullopt;
  auto near = parse_near(response->body);
  if (!near || !plausible(*near)) return std::nullopt;
  return *near;
}

}  // namespace

std::optional<std::string> near_url() {
  if (auto value = environment_text("KORVANE_NEAR_URL")) {
    const auto trimmed = trim_unicode_space(*value);
    // A variable holding only whitespace turns the lookup off; it does not fall back to the build
    // or tile defaults.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (!base::build_config::near_url.empty()) return std::string(base::build_config::near_url);
  return default_tile_endpoint("near.json");
}

std::expected<NearDto, std::string> parse_near(std::string_view text) {
  auto document = RecordDocument::parse(text);
  if (!document) return std::unexpected(document.error());
  RecordReader reader(*document, document->root(), "NearDto", kNearMembers, false);
  NearDto near;
  near.latitude = reader.number("latitude");
  near.longitude = reader.number("longitude");
  const std::string precision = reader.text("precision");
  // The precision is checked only after all three members were read, so an earlier error stays the
  // one reported.
  if (reader.ok()) {
    if (precision == "city")
      near.precision = NearPrecision::city;
    else if (precision == "country")
      near.precision = NearPrecision::country;
    else
      reader.fail("`precision`: unknown variant `" + precision + "`, expected `city` or `country`");
  }
  if (!reader.ok()) return std::unexpected(reader.error());
  return near;
}

std::string near_to_json(const NearDto& near) {
  std::string out = "{\"latitude\":";
  base::json::append_number(out, near.latitude);
  out += ",\"longitude\":";
  base::json::append_number(out, near.longitude);
  out += ",\"precision\":";
  // Only the two enum values exist, so anything not city is written as country.
  out += near.precision == NearPrecision::city ? "\"city\"" : "\"country\"";
  out += "}";
  return out;
}

asio::awaitable<std::optional<NearDto>> locate_near(std::optional<std::string> url, asio::thread_pool& pool,
                                                    std::chrono::milliseconds timeout) {
  // With no address there is no request and no pool work.
  if (!url) co_return std::nullopt;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto fetch = [address = std::move(*url), timeout] { return fetch_near(address, timeout); };
  co_return co_await base::run_blocking(pool, std::move(fetch));
}

}  // namespace korvane::app::map
