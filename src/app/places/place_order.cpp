/*
 * Cleans and orders search result rows around the bias point. rank_results merges rows that look
 * like the same place (duplicate_of finds the match, incoming_stays picks the survivor), fills
 * each row's distance, sorts by a totally ordered key and keeps six. place_locality then slots a
 * notable locality candidate into that ranked list. parse_coordinates reads a typed pair through
 * read_decimal, a strict decimal reader that turns out-of-range values into infinity or zero.
 */
#include "app/places/place_order.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/text/unicode.hpp"
#include "core/roads/geo.hpp"

namespace korvane::app::places {
namespace {

// Every list handed back is cut to this many rows.
constexpr std::size_t kept_rows = 6;
// Rows whose titles share a prefix count as one place only within this distance.
constexpr double same_title_radius_m = 150;
// Wider radius for the looser merge, where both titles merely start with the query.
constexpr double query_prefix_radius_m = 400;
constexpr double locality_anchor_radius_m = 50'000;
// Used for a missing distance, so such rows sort after any real one.
constexpr double no_distance = std::numeric_limits<double>::max();

// Characters that may follow a title prefix, as in "joe's coffee - downtown" or "springfield,
// illinois".
bool is_separator(char c) { return c == ',' || c == '-' || c == ' ' || c == '\''; }

// `text` starts with `prefix`, and the prefix ends the text or is followed by a separator.
bool begins_at_separator(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  return text.size() == prefix.size() || is_separator(text[prefix.size()]);
}

// A detail starting with a digit is taken as one starting with a house number, as overpass rows do
// when both number and street are known.
bool leads_with_digit(const PlaceResult& row) {
  return !row.detail.empty() && std::isdigit(static_cast<unsigned char>(row.detail.front()));
}

// A key that orders doubles totally (negative NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

enum class Match { none, same_title, query_prefix };

// Example: "joe's coffee" and "joe's coffee - downtown" 100 m apart are a same-title match. With
// the query "central park", "central park zoo" and "central park - east gate" 300 m apart are a
// query-prefix match, though neither title prefixes the other. Titles of equal length match as
// same-title only when equal.
Match duplicate_of(const PlaceResult& incoming, const std::string& incoming_title, const PlaceResult& kept,
                   const std::string& kept_title, std::string_view query, bool query_prefix_enabled) {
  const double apart = distance_m(incoming.coordinate, kept.coordinate);
  const bool incoming_longer = incoming_title.size() >= kept_title.size();
  const std::string& longer = incoming_longer ? incoming_title : kept_title;
  const std::string& shorter = incoming_longer ? kept_title : incoming_title;
  if (apart < same_title_radius_m && begins_at_separator(longer, shorter)) return Match::same_title;
  if (query_prefix_enabled && apart < query_prefix_radius_m && begins_at_separator(incoming_title, query) &&
      begins_at_separator(kept_title, query)) {
    return Match::query_prefix;
  }
  return Match::none;
}

// A row whose detail starts with a digit beats one that does not. Otherwise, same-title matches
// prefer the longer detail, then the longer label. Query-prefix matches prefer fewer label bytes
// beyond the query, then the longer detail. A full tie keeps the earlier row.
bool incoming_stays(const PlaceResult& incoming, const PlaceResult& kept, Match match, std::size_t query_length) {
  const bool incoming_digit = leads_with_digit(incoming);
  if (incoming_digit != leads_with_digit(kept)) return incoming_digit;
  if (match == Match::same_title) {
    if (incoming.detail.size() == kept.detail.size()) return incoming.label.size() > kept.label.size();
    return incoming.detail.size() > kept.detail.size();
  }
  const auto surplus = [&](const PlaceResult& row) {
    // Example: with the query "central park" (12 bytes), "central park zoo" has 4 extra bytes and
    // "central park - east gate" has 12, so the zoo stays.
    return row.label.size() > query_length ? row.label.size() - query_length : 0;
  };
  if (surplus(incoming) == surplus(kept)) return incoming.detail.size() > kept.detail.size();
  return surplus(incoming) < surplus(kept);
}

// Roughly where a syntactically valid decimal's first significant digit sits (positive: left
// of the point); decides whether an out-of-range value overflows or underflows.
long decimal_magnitude(std::string_view body) {
  const auto exponent_at = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, exponent_at);
  long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = body.substr(exponent_at + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000L);
    if (negative) exponent = -exponent;
  }
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto first_significant = mantissa.find_first_of("123456789");
  if (first_significant == std::string_view::npos) return -1;
  const long position = first_significant < point ? static_cast<long>(point - first_significant)
                                                  : -static_cast<long>(first_significant - point - 1);
  return position + exponent;
}

// A decimal number as typed: optional sign, digits with an optional fraction, an optional
// exponent; or inf, infinity, nan in any case.
std::optional<double> read_decimal(std::string_view piece) {
  std::string_view body = piece;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lowered(body);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // std::from_chars leaves the value untouched when the result is out of range, so the magnitude
  // decides between infinity and zero here.
  if (error == std::errc::result_out_of_range) {
    value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

double distance_m(const CoordinateDto& a, const CoordinateDto& b) {
  return core::roads::haversine_m(core::Coordinate{a.latitude, a.longitude},
                                  core::Coordinate{b.latitude, b.longitude});
}

// Example: "40.7, -74.0" becomes "40.7  -74.0", which gives two pieces and (40.7, -74.0).
// "40.7,-74.0,5" has three pieces and is refused, as is "1e400, 0" once its infinity fails the
// finite check.
std::optional<CoordinateDto> parse_coordinates(std::string_view query) {
  std::string text(base::text::trim(query));
  std::ranges::replace(text, ',', ' ');
  const auto pieces = base::text::split_white_space(text);
  if (pieces.size() != 2) return std::nullopt;
  const auto latitude = read_decimal(pieces[0]);
  const auto longitude = read_decimal(pieces[1]);
  if (!latitude || !longitude) return std::nullopt;
  if (!std::isfinite(*latitude) || !std::isfinite(*longitude)) return std::nullopt;
  if (std::abs(*latitude) > 90 || std::abs(*longitude) > 180) return std::nullopt;
  return CoordinateDto{*latitude, *longitude};
}

// Only the title is lower-cased here, so lower_query must already be lower-case. rank_results
// multiplies the distance by this factor, so a closer match can sit farther away and still sort
// first.
double relevance_factor(const PlaceResult& row, std::string_view lower_query) {
  const std::string title = base::text::lower(row.label);
  if (title == lower_query) return 1.0;
  if (title.starts_with(lower_query)) return 1.25;
  if (title.find(lower_query) != std::string::npos) return 1.6;
  return 2.5;
}

// The query must start with the whole lower-cased title at a separator. Each remaining query word
// must also appear among the words of locality_key, which are compared as split, without
// lower-casing. Example: title "Springfield" with query "springfield illinois" passes only when
// "illinois" is among those words.
bool names_locality(const PlaceResult& row, std::string_view lower_query) {
  const std::string title = base::text::lower(row.label);
  if (!begins_at_separator(lower_query, title)) return false;
  const auto key_words = base::text::words(row.locality_key);
  for (const auto word : base::text::words(lower_query.substr(title.size()))) {
    if (std::ranges::find(key_words, word) == key_words.end()) return false;
  }
  return true;
}

// Each incoming row is compared with the kept rows from first to last and merges into the first
// one it matches, so one kept row can absorb several later ones. Without a bias, the merged rows
// keep their input order.
std::vector<PlaceResult> rank_results(std::vector<PlaceResult> rows, std::string_view query,
                                      const std::optional<CoordinateDto>& bias, bool category) {
  const std::string lower_query = base::text::lower(query);
  // The looser query-prefix merge applies only to text searches whose lower-cased query is longer
  // than three bytes.
  const bool query_prefix_enabled = !category && lower_query.size() > 3;

  std::vector<PlaceResult> kept;
  std::vector<std::string> kept_titles;
  for (auto& incoming : rows) {
    std::string incoming_title = base::text::lower(incoming.label);
    bool merged = false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Match match =
          duplicate_of(incoming, incoming_title, kept[i], kept_titles[i], lower_query, query_prefix_enabled);
      if (match == Match::none) continue;
      if (incoming_stays(incoming, kept[i], match, lower_query.size())) {
        kept[i] = std::move(incoming);
        kept_titles[i] = std::move(incoming_title);
      }
      merged = true;
      break;
    }
    if (!merged) {
      kept.push_back(std::move(incoming));
      kept_titles.push_back(std::move(incoming_title));
    }
  }

  for (auto& row : kept) {
    row.distance_metres = bias ? std::optional(distance_m(*bias, row.coordinate)) : std::nullopt;
  }
  // The sort is stable, so rows with equal keys keep their merged order. Example for a text
  // search: an exact title 2,000 m away keys at 2,000, while a title that only contains the query
  // 1,500 m away keys at 2,400, so the exact title sorts first.
  if (bias) {
    const auto key = [&](const PlaceResult& row) {
      const double distance = row.distance_metres.value_or(no_distance);
      return total_order_key(category ? distance : distance * relevance_factor(row, lower_query));
    };
    std::ranges::stable_sort(kept, {}, key);
  }
  if (kept.size() > kept_rows) kept.resize(kept_rows);
  return kept;
}

std::vector<PlaceResult> place_locality(std::optional<PlaceResult> candidate, std::vector<PlaceResult> rows,
                                        std::string_view query, const std::optional<CoordinateDto>& bias) {
  const std::string lower_query = base::text::lower(query);
  // Returns the rows untouched unless the candidate is notable and names the query.
  if (!candidate || !candidate->notable || !names_locality(*candidate, lower_query)) return rows;

  candidate->distance_metres = bias ? std::optional(distance_m(*bias, candidate->coordinate)) : std::nullopt;
  // The country is added to the detail only if it is not already one of its ", " parts.
  // "Springfield, Illinois" with "United States" becomes "Springfield, Illinois, United States".
  // The country field is cleared either way.
  if (candidate->country) {
    const std::string country = *std::exchange(candidate->country, std::nullopt);
    bool listed = false;
    for (std::size_t start = 0;;) {
      const auto comma = candidate->detail.find(", ", start);
      const std::string_view part = std::string_view(candidate->detail).substr(start, comma - start);
      if (part == country) listed = true;
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
    if (!listed) candidate->detail = candidate->detail.empty() ? country : candidate->detail + ", " + country;
  }

  // Drops ranked rows that repeat the candidate: the same lower-cased title within 150 m.
  const std::string candidate_title = base::text::lower(candidate->label);
  std::erase_if(rows, [&](const PlaceResult& row) {
    return base::text::lower(row.label) == candidate_title &&
           distance_m(row.coordinate, candidate->coordinate) < same_title_radius_m;
  });

  // The anchor is the first row, in current order, that is notable, names the query and lies
  // within 50 km and nearer than the candidate; the candidate goes right after it, otherwise at
  // the front. Rows ranked without a bias carry no distance, so the candidate then goes first.
  const double candidate_distance = candidate->distance_metres.value_or(no_distance);
  const auto anchor = std::ranges::find_if(rows, [&](const PlaceResult& row) {
    return row.notable && names_locality(row, lower_query) && row.distance_metres &&
           *row.distance_metres < locality_anchor_radius_m && *row.distance_metres < candidate_distance;
  });
  rows.insert(anchor == rows.end() ? rows.begin() : anchor + 1, std::move(*candidate));
  // Inserting the candidate can push a seventh row out.
  if (rows.size() > kept_rows) rows.resize(kept_rows);
  return rows;
}

}  // namespace korvane::app::places
