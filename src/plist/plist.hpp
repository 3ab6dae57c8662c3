#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "plist/binary.hpp"
#include "plist/error.hpp"
#include "plist/value.hpp"
#include "plist/xml.hpp"

namespace plist {

// Reads a property list in either format: bytes starting "bplist00" as binary, anything else
// as XML. Bodies shorter than 8 bytes are refused.
Result<Value> read(std::span<const std::uint8_t> bytes, ReadOptions options = {});
Result<Value> read(std::string_view bytes, ReadOptions options = {});

// A readable multi-line rendering for logs and debugging. Values under keys that hold secrets
// (private keys, escrow bags, nonces, tickets, tokens, passwords) are replaced by a placeholder
// and data is shown by its length only, so the text never carries key material.
std::string to_debug_string(const Value& value);

// Whether values under this dictionary key are secrets that renderings must hide.
bool is_secret_key(std::string_view key);

}  // namespace plist
