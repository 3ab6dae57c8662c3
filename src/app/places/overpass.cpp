/*
 * Turns a named kind of place into an OpenStreetMap search on an Overpass interpreter, and turns
 * the answer into map rows. match_category resolves the query against a static table built once
 * from category_rows. search cuts the bounds with search_box, renders the Overpass QL with
 * overpass_query, waits for the client's single in-flight permit, posts the query on a thread pool
 * and reads the reply with read_overpass_places. overpass_place_to_result later flattens each
 * place into a titled row with an address line. Every failed exchange is logged and reported to
 * the user as the same error.
 */
#include "app/places/overpass.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/blocking.hpp"
#include "app/http_identity.hpp"
#include "base/http/form.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/number_format.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace korvane::app::places {
namespace {

constexpr const char* log_target = "korvane_app::overpass";
constexpr std::string_view public_interpreter = "https://overpass-api.de/api/interpreter";
// Matches the [timeout:20] that the query asks of the server, so the HTTP client and the
// interpreter give up after the same span.
constexpr std::chrono::seconds request_timeout{20};
// 8 << 20 is 8,388,608 bytes, the body cap handed to the HTTP client.
constexpr std::size_t max_answer_bytes = std::size_t{8} << 20;
// Longest side, in degrees, of the box actually searched; see search_box.
constexpr double widest_side_deg = 1.5;
// Sent as "out center 60", the most elements the server returns for one query.
constexpr int result_limit = 60;
// How often acquire_gate retries the permit while another query holds it.
constexpr std::chrono::milliseconds gate_poll{50};

using Json = base::json::Json;
using Unreadable = std::unexpected<std::string>;
using Words = std::array<std::string_view, 6>;

// The category table, in matching order. Unused synonym and filter slots are empty.
struct CategoryRow {
  // Only the leading non-empty slots count, because filled stops at the first empty one, so
  // synonyms and filters must be packed from the front.
  std::array<std::string_view, 6> synonyms;
  std::array<std::string_view, 2> filters;
  // Title given to a matching place with no name, brand or operator; when absent, such places are
  // dropped.
  std::optional<std::string_view> label;
};

// When a phrase appears in more than one row, the earlier row wins, since match_category returns
// the first hit. A phrase can only match if it is already trimmed and lower-case.
constexpr std::array<CategoryRow, 37> category_rows{{
    {{"coffee", "coffee shop", "coffee shops", "cafe", "cafes", "café"}, {R"(["amenity"="cafe"])"}, {}},
    {{"gas", "gas station", "gas stations", "fuel", "petrol", "petrol station"}, {R"(["amenity"="fuel"])"}, "Fuel station"},
    {{"ev charger", "ev charging", "charging station", "supercharger"}, {R"(["amenity"="charging_station"])"}, "Charging station"},
    {{"food", "restaurant", "restaurants", "somewhere to eat"}, {R"(["amenity"="restaurant"])", R"(["amenity"="fast_food"])"}, {}},
    {{"fast food", "drive through", "drive thru"}, {R"(["amenity"="fast_food"])"}, {}},
    {{"bar", "bars", "pub", "pubs"}, {R"(["amenity"="bar"])", R"(["amenity"="pub"])"}, {}},
    {{"grocery", "groceries", "grocery store", "supermarket", "supermarkets"}, {R"(["shop"="supermarket"])", R"(["shop"="grocery"])"}, {}},
    {{"convenience store", "corner store"}, {R"(["shop"="convenience"])"}, {}},
    {{"pharmacy", "pharmacies", "drugstore", "drug store"}, {R"(["amenity"="pharmacy"])"}, {}},
    {{"hospital", "hospitals", "emergency room"}, {R"(["amenity"="hospital"])"}, {}},
    {{"urgent care", "doctor", "clinic", "walk in clinic"}, {R"(["amenity"="doctors"])", R"(["amenity"="clinic"])"}, {}},
    {{"atm", "atms", "cash machine"}, {R"(["amenity"="atm"])"}, "ATM"},
    {{"bank", "banks"}, {R"(["amenity"="bank"])"}, {}},
    {{"hotel", "hotels", "motel", "motels", "somewhere to stay"}, {R"(["tourism"="hotel"])", R"(["tourism"="motel"])"}, {}},
    {{"parking", "parking lot", "car park", "parking garage"}, {R"(["amenity"="parking"])"}, "Parking"},
    {{"park", "parks"}, {R"(["leisure"="park"])"}, {}},
    {{"gym", "gyms", "fitness", "fitness center"}, {R"(["leisure"="fitness_centre"])"}, {}},
    {{"airport", "airports"}, {R"(["aeroway"="aerodrome"])"}, {}},
    {{"mall", "malls", "shopping mall", "shopping center", "shopping centre"}, {R"(["shop"="mall"])"}, {}},
    {{"hardware store", "home improvement"}, {R"(["shop"="hardware"])", R"(["shop"="doityourself"])"}, {}},
    {{"post office"}, {R"(["amenity"="post_office"])"}, {}},
    {{"police", "police station"}, {R"(["amenity"="police"])"}, "Police station"},
    {{"library", "libraries"}, {R"(["amenity"="library"])"}, {}},
    {{"movie theater", "movie theatre", "cinema", "movies"}, {R"(["amenity"="cinema"])"}, {}},
    {{"car rental", "rental car", "rent a car"}, {R"(["amenity"="car_rental"])"}, {}},
    {{"car wash"}, {R"(["amenity"="car_wash"])"}, "Car wash"},
    {{"train station", "railway station", "metro station", "subway station"}, {R"(["railway"="station"])"}, {}},
    {{"bakery", "bakeries"}, {R"(["shop"="bakery"])"}, {}},
    {{"liquor store", "off licence", "wine shop"}, {R"(["shop"="alcohol"])"}, {}},
    {{"bookstore", "book store", "bookshop"}, {R"(["shop"="books"])"}, {}},
    {{"pet store", "pet shop"}, {R"(["shop"="pet"])"}, {}},
    {{"barber", "barbers", "haircut", "hair salon", "salon"}, {R"(["shop"="hairdresser"])"}, {}},
    {{"laundromat", "laundry", "launderette"}, {R"(["shop"="laundry"])"}, {}},
    {{"vet", "vets", "veterinarian", "animal hospital"}, {R"(["amenity"="veterinary"])"}, {}},
    {{"dentist", "dentists"}, {R"(["amenity"="dentist"])"}, {}},
    {{"restroom", "restrooms", "bathroom", "public toilet", "toilets"}, {R"(["amenity"="toilets"])"}, "Public toilets"},
    {{"church", "mosque", "synagogue", "temple", "place of worship"}, {R"(["amenity"="place_of_worship"])"}, {}},
}};

// Example: {"atm","atms","cash machine","","",""} gives a span of three. A word placed after an
// empty slot is never seen.
template <std::size_t N>
std::span<const std::string_view> filled(const std::array<std::string_view, N>& slots) {
  const auto used = std::ranges::find(slots, std::string_view{}) - slots.begin();
  return std::span<const std::string_view>(slots.data(), static_cast<std::size_t>(used));
}

// The table is built on first use and lives for the whole program, so the spans into the constexpr
// rows and the pointers match_category returns stay valid. Function-local static initialisation
// runs the build once, even under concurrent first calls.
const std::array<PlaceCategory, category_rows.size()>& categories() {
  static const auto table = [] {
    std::array<PlaceCategory, category_rows.size()> built{};
    for (std::size_t i = 0; i < category_rows.size(); ++i) {
      built[i] = PlaceCategory{filled(category_rows[i].synonyms), filled(category_rows[i].filters),
                               category_rows[i].label};
    }
    return built;
  }();
  return table;
}

// An absent key and JSON null both read as no value. Only a present value of another type is an
// error, and that error fails the whole answer.
std::expected<std::optional<double>, std::string> optional_number(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_number()) return Unreadable(std::string("`") + key + "` is not a number");
  return found->get<double>();
}

// One element as read, before any check of range or title. Nodes carry lat/lon; ways and relations
// carry only the centre that "out center" asks for.
struct Element {
  std::optional<double> latitude, longitude;
  std::optional<std::pair<double, double>> centre;
  std::optional<std::string> name, brand, operator_, housenumber, street, city, state, postcode;
};

// A wrong type for lat, lon, center or one of the eight listed tags rejects the element, and
// read_overpass_places then rejects the whole answer. Tags not in the list are ignored whatever
// their type.
std::expected<Element, std::string> read_element(const Json& value) {
  if (!value.is_object()) return Unreadable("an element is not an object");
  Element element;
  auto latitude = optional_number(value, "lat");
  if (!latitude) return Unreadable(latitude.error());
  auto longitude = optional_number(value, "lon");
  if (!longitude) return Unreadable(longitude.error());
  element.latitude = *latitude;
  element.longitude = *longitude;

  if (const auto centre = value.find("center"); centre != value.end() && !centre->is_null()) {
    if (!centre->is_object()) return Unreadable("`center` is not an object");
    auto centre_latitude = optional_number(*centre, "lat");
    auto centre_longitude = optional_number(*centre, "lon");
    // A center must carry both numbers. Unlike top-level lat/lon, a null or missing one here is an
    // error, not an absent value.
    if (!centre_latitude || !centre_longitude || !*centre_latitude || !*centre_longitude) {
      return Unreadable("`center` lacks a latitude or longitude");
    }
    element.centre = std::pair{**centre_latitude, **centre_longitude};
  }

  const auto tags = value.find("tags");
  // An element without tags is still kept and may later take the category's label.
  if (tags == value.end()) return element;
  if (!tags->is_object()) return Unreadable("`tags` is not an object");
  const std::array<std::pair<const char*, std::optional<std::string>*>, 8> fields{{
      {"name", &element.name},
      {"brand", &element.brand},
      {"operator", &element.operator_},
      {"addr:housenumber", &element.housenumber},
      {"addr:street", &element.street},
      {"addr:city", &element.city},
      {"addr:state", &element.state},
      {"addr:postcode", &element.postcode},
  }};
  for (const auto& [key, target] : fields) {
    const auto found = tags->find(key);
    if (found == tags->end() || found->is_null()) continue;
    if (!found->is_string()) return Unreadable(std::string("tag `") + key + "` is not a string");
    *target = found->get<std::string>();
  }
  return element;
}

// Tags that are only whitespace count as missing, so the title fallback moves on to the next tag.
std::optional<std::string> present_trimmed(const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  const auto text = base::text::trim(*tag);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Example: an unnamed node tagged amenity=fuel falls through to the row label "Fuel station". An
// unnamed cafe is dropped, because the coffee row has no label.
std::optional<OverpassPlace> element_to_place(const Element& element, const PlaceCategory& category) {
  double latitude = 0;
  double longitude = 0;
  // The element's own coordinates win only when both are present; a single lone value falls back
  // to the centre.
  if (element.latitude && element.longitude) {
    latitude = *element.latitude;
    longitude = *element.longitude;
  } else if (element.centre) {
    std::tie(latitude, longitude) = *element.centre;
  } else {
    return std::nullopt;
  }
  // NaN, infinities and out-of-range positions drop just this element instead of failing the
  // answer.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::abs(latitude) > 90 || std::abs(longitude) > 180) {
    return std::nullopt;
  }
  OverpassPlace place;
  if (auto title = present_trimmed(element.name)) {
    place.label = std::move(*title);
  } else if (auto brand = present_trimmed(element.brand)) {
    place.label = std::move(*brand);
  } else if (auto operator_name = present_trimmed(element.operator_)) {
    place.label = std::move(*operator_name);
  } else if (category.label) {
    place.label = std::string(*category.label);
  } else {
    return std::nullopt;
  }
  // Blank address tags become absent, so the address line in overpass_place_to_result skips them.
  place.housenumber = present_trimmed(element.housenumber);
  place.street = present_trimmed(element.street);
  place.city = present_trimmed(element.city);
  place.state = present_trimmed(element.state);
  place.postcode = present_trimmed(element.postcode);
  place.latitude = latitude;
  place.longitude = longitude;
  return place;
}

// Gives the permit back on every way out of the exchange.
class GateRelease {
 public:
  // Holds a reference, so the flag must outlive the guard. The release store pairs with the
  // acquiring compare-exchange in acquire_gate, so the next holder sees everything done under the
  // permit.
  explicit GateRelease(std::atomic<bool>& held) : held_(held) {}
  ~GateRelease() { held_.store(false, std::memory_order_release); }
  GateRelease(const GateRelease&) = delete;
  GateRelease& operator=(const GateRelease&) = delete;

 private:
  std::atomic<bool>& held_;
};

}  // namespace

// Only the whole query matches. "  Coffee Shop " becomes "coffee shop" and finds the coffee row,
// while "coffee near me" gives nullptr. The returned pointer points into the static table.
const PlaceCategory* match_category(std::string_view query) {
  const std::string wanted = base::text::lower(base::text::trim(query));
  for (const auto& category : categories()) {
    if (std::ranges::find(category.synonyms, wanted) != category.synonyms.end()) return &category;
  }
  return nullptr;
}

// Each axis is handled on its own. Example: bounds south 40, north 43 with bias latitude 41 give
// 40.25 to 41.75, while a west–east span of 1 degree is left as it was. The cut is clamped to ±90
// and ±180, so near a pole the box can be narrower than 1.5 degrees. A bias outside the bounds
// still centres the cut.
Bounds search_box(const Bounds& bounds, const std::optional<CoordinateDto>& bias) {
  const double centre_latitude = bias ? bias->latitude : (bounds.south + bounds.north) / 2;
  const double centre_longitude = bias ? bias->longitude : (bounds.west + bounds.east) / 2;
  const double half = widest_side_deg / 2;
  Bounds box = bounds;
  if (bounds.north - bounds.south > widest_side_deg) {
    box.south = std::max(centre_latitude - half, -90.0);
    box.north = std::min(centre_latitude + half, 90.0);
  }
  if (bounds.east - bounds.west > widest_side_deg) {
    box.west = std::max(centre_longitude - half, -180.0);
    box.east = std::min(centre_longitude + half, 180.0);
  }
  return box;
}

// Produces one "nwr" statement per filter inside a union, each followed by the box in Overpass
// order (south,west,north,east). The fuel row gives
// [out:json][timeout:20];(nwr["amenity"="fuel"](s,w,n,e););out center 60;
std::string overpass_query(const PlaceCategory& category, const Bounds& box) {
  const std::string area = "(" + base::format_plain_decimal(box.south) + "," + base::format_plain_decimal(box.west) +
                           "," + base::format_plain_decimal(box.north) + "," + base::format_plain_decimal(box.east) +
                           ");";
  std::string query = "[out:json][timeout:20];(";
  for (const auto filter : category.filters) {
    query += "nwr";
    query += filter;
    query += area;
  }
  // "out center" adds a centre point to ways and relations, which element_to_place uses when an
  // element has no lat/lon.
  query += ");out center " + std::to_string(result_limit) + ";";
  return query;
}

std::expected<std::vector<OverpassPlace>, std::string> read_overpass_places(std::string_view body,
                                                                            const PlaceCategory& category) {
  auto document = base::json::parse_strict(body);
  if (!document) return Unreadable(document.error().message);
  if (!document->is_object()) return Unreadable("the answer is not an object");
  std::vector<OverpassPlace> places;
  const auto elements = document->find("elements");
  // An answer with no "elements" key is an empty result, not an error.
  if (elements == document->end()) return places;
  if (!elements->is_array()) return Unreadable("`elements` is not a list");
  // Every element is read before any is converted, so one malformed element fails the whole answer
  // even if others were usable. Well-formed elements without a usable position or title are
  // skipped in the second loop.
  std::vector<Element> read;
  read.reserve(elements->size());
  for (const auto& value : *elements) {
    auto element = read_element(value);
    if (!element) return Unreadable(element.error());
    read.push_back(std::move(*element));
  }
  for (const auto& element : read) {
    if (auto place = element_to_place(element, category)) places.push_back(std::move(*place));
  }
  return places;
}

// Example: house number "12", street "Main St", city "Springfield", state "IL" and postcode
// "62701" give the detail "12 Main St, Springfield, IL 62701". A house number without a street is
// dropped. The postcode is only appended to the last part, so a postcode alone is dropped too.
PlaceResult overpass_place_to_result(const OverpassPlace& place) {
  std::vector<std::string> parts;
  if (place.housenumber && place.street) {
    parts.push_back(*place.housenumber + " " + *place.street);
  } else if (place.street) {
    parts.push_back(*place.street);
  }
  if (place.city) parts.push_back(*place.city);
  if (place.state) parts.push_back(*place.state);
  if (place.postcode && !parts.empty()) parts.back() += " " + *place.postcode;

  PlaceResult row;
  row.label = place.label;
  for (const auto& part : parts) {
    if (!row.detail.empty()) row.detail += ", ";
    row.detail += part;
  }
  row.coordinate = CoordinateDto{place.latitude, place.longitude};
  row.kind = PlaceKind::place;
  return row;
}

// The raw failure text only reaches the log; the user always sees the same message.
AppError overpass_error(std::string_view failure) {
  KLOG(warn, log_target, "overpass request failed", {"error", std::string(failure)});
  return AppError{"geocoder_unavailable", "Place search is unavailable right now.",
                  "Check your internet connection and try again.", true};
}

// The HTTP client is built once, with the shared user agent, the 20-second timeout and the 8 MiB
// body cap.
OverpassClient::OverpassClient(Options options)
    : options_(std::move(options)),
      client_([] {
        base::http::ClientBuilder builder;
        apply_user_agent(builder).timeout(request_timeout).max_body_bytes(max_answer_bytes);
        return builder.build();
      }()) {}

// A value that is not valid UTF-8 is ignored as if unset. Trailing slashes are stripped, so a
// value ending in "interpreter//" ends in "interpreter".
std::string OverpassClient::url_from_environment() {
  const char* configured = std::getenv("KORVANE_OVERPASS_URL");
  std::string url = configured && base::is_valid_utf8(configured) ? configured : std::string(public_interpreter);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Polls instead of queuing: every waiter retries the compare-exchange every 50 ms, so whichever
// polls first after a release wins, and order among waiters is not kept. The permit is tried
// before the deadline is checked, so even a zero gate_wait gets one attempt.
asio::awaitable<bool> OverpassClient::acquire_gate() const {
  const auto deadline = std::chrono::steady_clock::now() + options_.gate_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool expected = false;
    if (gate_held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(gate_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<std::vector<OverpassPlace>, AppError>> OverpassClient::search(
    asio::thread_pool& pool, const PlaceCategory& category, Bounds bounds, std::optional<CoordinateDto> bias) const {
  const std::string query = overpass_query(category, search_box(bounds, bias));
  // Timing out at the gate gives the same user-facing error as a failed exchange, but nothing is
  // logged.
  if (!co_await acquire_gate()) {
    co_return std::unexpected(AppError{"geocoder_unavailable", "Place search is unavailable right now.",
                                       "Check your internet connection and try again.", true});
  }
  // Constructed right after the permit is won, so every later co_return or exception clears it.
  // The permit stays held while the coroutine is suspended waiting on the pool.
  GateRelease release(gate_held_);
  // Overpass reads the query from the form field "data".
  base::http::Request request{"POST", options_.url,
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              base::http::form_encode({{"data", query}})};
  // Captures request and category by reference; both outlive the call because the coroutine waits
  // for run_blocking to finish before leaving. Running on the pool keeps the blocking send off the
  // coroutine's executor.
  auto exchange = [this, &request, &category]() -> std::expected<std::vector<OverpassPlace>, std::string> {
    auto response = client_.send(request);
    if (!response) return Unreadable(response.error().message);
    // Only 4xx and 5xx statuses count as failures. Any other status has its body parsed, and an
    // unreadable body fails there.
    if (response->status >= 400 && response->status <= 599) {
      return Unreadable("HTTP status " + std::to_string(response->status));
    }
    return read_overpass_places(response->body, category);
  };
  auto places = co_await base::run_blocking(pool, std::move(exchange));
  if (!places) co_return std::unexpected(overpass_error(places.error()));
  co_return std::move(*places);
}

}  // namespace korvane::app::places
