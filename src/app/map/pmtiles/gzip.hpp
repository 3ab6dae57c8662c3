#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::app::map::pmtiles {

enum class GzipError { corrupt, too_large };

// Inflates a gzip stream (RFC 1952): every member, one after the other, as one text; zero bytes
// after the last member are padding. More than `max_output` decoded bytes in all is `too_large`;
// the decoder never produces more than max_output + 1 bytes before giving up.
std::expected<std::string, GzipError> gunzip(std::string_view compressed, std::size_t max_output);

// Compresses into a gzip stream (fixture writers and tests).
std::string gzip(std::string_view plain);

const char* describe(GzipError error);

}  // namespace korvane::app::map::pmtiles
