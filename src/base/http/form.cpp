/*
 * Percent-encodes name/value pairs into a form body: append_encoded escapes one string byte by
 * byte, and form_encode joins the encoded pairs with "=" and "&".
 */
#include "base/http/form.hpp"

namespace korvane::base::http {
namespace {

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '*' || byte == '-' || byte == '.' || byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      // Any other byte becomes "%" plus its high and low nibble, so "&" (0x26) gives "%26" and the
      // UTF-8 byte 0xE9 gives "%E9".
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
}

}  // namespace

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The separator goes only between pairs, so an empty list gives an empty string.
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

}  // namespace korvane::base::http
