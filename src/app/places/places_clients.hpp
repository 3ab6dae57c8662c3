#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/places/overpass.hpp"
#include "base/http/client.hpp"
#include "base/poison_mutex.hpp"

namespace korvane::app::places {

// The locality last looked up around a search's bias.
struct Locality {
  double latitude = 0;
  double longitude = 0;
  std::string text;
};

// The places services, built once with the shared state and shared by every command task; only
// the locality cache changes.
struct PlacesClients {
  struct Options {
    std::string geocoder_url;  // root address, no trailing slash
    std::string overpass_url;  // full interpreter address
    std::chrono::milliseconds overpass_gate_wait{std::chrono::seconds(30)};
  };

  explicit PlacesClients(Options options);
  // No addresses: every request fails as unreachable (for states that never search).
  PlacesClients() : PlacesClients(Options{}) {}

  // The addresses from the environment, or the public services.
  static Options options_from_environment();

  std::string base_url;
  OverpassClient overpass;
  // Every geocoder request (forward and reverse): user agent, 5 s in all, capped body.
  base::http::Client client;
  mutable base::PoisonMutex<std::optional<Locality>> locality_cache{"geocoder locality mutex poisoned"};
};

}  // namespace korvane::app::places
