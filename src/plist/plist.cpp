/*
 * Reads a property list of either format, choosing by its leading magic bytes. It also renders
 * values as indented text for logs, with values under secret-sounding keys hidden and data shown
 * only by its length.
 */
#include "plist/plist.hpp"

#include <algorithm>
#include <array>

#include "plist/calendar.hpp"
#include "plist/real_text.hpp"

namespace plist {

Result<Value> read(std::span<const std::uint8_t> bytes, ReadOptions options) {
  // Any input shorter than the magic is refused, even text that might otherwise be read as XML.
  if (bytes.size() < kBinaryMagic.size()) return fail("property list shorter than 8 bytes");
  if (std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin())) return read_binary(bytes, options);
  return read_xml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

Result<Value> read(std::string_view bytes, ReadOptions options) {
  // Views the same bytes without copying them.
  return read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
}

// A case-insensitive substring match. For example, "SessionToken" lowers to "sessiontoken", which
// contains "token". Only ASCII A–Z are folded.
bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 8> kSecretWords = {
      "privatekey", "escrowbag", "nonce", "ticket", "token", "password", "passcode", "secret"};
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

namespace {

// Escapes only quotes, backslashes and newlines. Other characters, control characters included,
// pass through unchanged.
void quote(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

// Uses two spaces per level and puts ",\n" after every element, the last included. For example,
// [1] renders as "[\n  1,\n]".
void render(std::string& out, const Value& value, std::size_t level) {
  auto indent = [&](std::size_t n) { out.append(2 * n, ' '); };
  switch (value.kind()) {
    case Kind::string: quote(out, *value.as_string()); break;
    case Kind::integer: out += value.as_integer()->to_string(); break;
    case Kind::real: out += real_to_text(*value.as_real()); break;
    case Kind::boolean: out += *value.as_boolean() ? "true" : "false"; break;
    case Kind::data: out += "<" + std::to_string(value.as_data()->size()) + " bytes>"; break;
    case Kind::date: out += format_iso8601(*value.as_date()).value_or("<date out of range>"); break;
    case Kind::uid: out += "Uid(" + std::to_string(value.as_uid()->value) + ")"; break;
    case Kind::array: {
      const Array& array = *value.as_array();
      if (array.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (const Value& item : array) {
        indent(level + 1);
        render(out, item, level + 1);
        out += ",\n";
      }
      indent(level);
      out += ']';
      break;
    }
    case Kind::dictionary: {
      const Dictionary& dictionary = *value.as_dictionary();
      if (dictionary.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (const auto& [key, item] : dictionary) {
        indent(level + 1);
        quote(out, key);
        out += ": ";
        // The key is still printed. The value is replaced whole, so nothing nested under a secret
        // key is shown.
        if (is_secret_key(key))
          out += "<redacted>";
        else
          render(out, item, level + 1);
        out += ",\n";
      }
      indent(level);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string to_debug_string(const Value& value) {
  std::string out;
  render(out, value, 0);
  return out;
}

}  // namespace plist
