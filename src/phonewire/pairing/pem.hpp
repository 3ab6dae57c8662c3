#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace phonewire::pairing {

using ByteBuffer = std::vector<std::uint8_t>;

// PEM text for `bytes` under `label`. Bytes that already are PEM text (UTF-8 holding a begin and
// an end line anywhere) are returned unchanged, whatever their label. Bytes that are bare base64
// text are wrapped with their line feeds, carriage returns and spaces removed; any other bytes
// are base64-encoded and wrapped. Body lines hold 64 characters; lines end in a line feed and
// the text ends right after the end line.
ByteBuffer ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label);

// The same layout, every line (the end line too) ending in a line feed, for DER `bytes`.
std::string pem_encode(std::span<const std::uint8_t> der, std::string_view label);

struct PemError {
  std::string message;
};

struct PemBlock {
  std::string label;
  ByteBuffer der;
};

// The first section of `text`, whatever its label, decoded; errors as for pem_first_section.
std::expected<PemBlock, PemError> pem_first_block(std::string_view text);

// The decoded body of the first section labelled `label`. Sections with other labels are
// skipped and text outside sections is ignored. A section that opens without closing, opens
// inside another, or closes under another label, a body that is not base64, or no section with
// the label at all is an error.
std::expected<ByteBuffer, PemError> pem_first_section(std::string_view text, std::string_view label);

}  // namespace phonewire::pairing
