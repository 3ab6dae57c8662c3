/*
 * Builds the shared places clients from the options: the geocoder root address, an Overpass client
 * with its gate wait, and one HTTP client set up for geocoder requests.
 */
#include "app/places/places_clients.hpp"

#include <utility>

#include "app/http_identity.hpp"

namespace korvane::app::places {
namespace {

constexpr std::chrono::seconds geocoder_timeout{5};
// 4 << 20 = 4,194,304 bytes, the cap on a geocoder answer body.
constexpr std::size_t max_geocoder_answer_bytes = std::size_t{4} << 20;

}  // namespace

PlacesClients::PlacesClients(Options options)
    : base_url(std::move(options.geocoder_url)),
      overpass(OverpassClient::Options{std::move(options.overpass_url), options.overpass_gate_wait}),
      client([] {
        base::http::ClientBuilder builder;
        apply_user_agent(builder).timeout(geocoder_timeout).max_body_bytes(max_geocoder_answer_bytes);
        return builder.build();
      }()) {}

PlacesClients::Options PlacesClients::options_from_environment() {
  // overpass_gate_wait keeps its 30 s default.
  return Options{geocoder_base_url(), OverpassClient::url_from_environment()};
}

}  // namespace korvane::app::places
