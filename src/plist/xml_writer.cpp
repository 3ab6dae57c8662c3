/*
 * Serializes a Value tree into XML property-list text, appending to a single output string. run
 * writes the fixed prolog, then write dispatches on the stored variant to one write_one overload
 * per kind. Containers recurse with level + 1, which sets the tab indentation. Text content passes
 * through escaped, which can fail, and the first failure stops the walk and discards the partial
 * output. Booleans, base64 lines and container tags are written whole by line, with no escaping.
 */
#include <algorithm>

#include "plist/base64.hpp"
#include "plist/calendar.hpp"
#include "plist/real_text.hpp"
#include "plist/xml.hpp"

namespace plist {
namespace {

constexpr std::string_view kProlog =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Base64 lines get narrower the deeper the data element sits, as if a tab were 8 columns wide
// and the line were to fit 76 columns; never narrower than 16.
std::size_t base64_line_width(std::size_t level) {
  // Example: level 2 takes 16 columns and leaves 60. From level 8 on, 64 + 16 exceeds 76, so the
  // width stays at 16.
  std::size_t taken = 8 * level;
  return taken + 16 > 76 ? 16 : 76 - taken;
}

// Whether the UTF-8 text holds U+FFFE or U+FFFF (EF BF BE, EF BF BF) at `at`: outside XML's
// characters, even as a reference.
bool noncharacter_at(std::string_view text, std::size_t at) {
  return text.substr(at, 3) == "\xEF\xBF\xBE" || text.substr(at, 3) == "\xEF\xBF\xBF";
}

class XmlWriter {
 public:
  // out_ is moved out at the end, so each writer serves a single run.
  Result<std::string> run(const Value& value) {
    out_ = kProlog;
    if (auto written = write(value, 0); !written) return std::unexpected(written.error());
    out_ += "</plist>\n";
    return std::move(out_);
  }

 private:
  void line(std::size_t level, std::string_view text) {
    out_.append(level, '\t');
    out_ += text;
    out_ += '\n';
  }

  // A CR is written as a reference so that read_xml's line-end folding does not turn it into LF.
  // Quotes are left as they are, because content never sits inside an attribute.
  Result<void> escaped(std::string_view text, std::string& into) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      const char c = text[at];
      switch (c) {
        case '&': into += "&amp;"; break;
        case '<': into += "&lt;"; break;
        case '>': into += "&gt;"; break;
        case '\r': into += "&#13;"; break;
        default:
          // Bytes below 0x20 other than tab and LF fail. All other bytes, including UTF-8
          // sequences, are copied unchanged once the noncharacter check passes.
          if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
            return fail("text holds a control character that XML cannot carry");
          if (noncharacter_at(text, at)) return fail("text holds U+FFFE or U+FFFF, which XML cannot carry");
          into += c;
      }
    }
    return {};
  }

  // Escapes into a separate string first, so out_ gets no half-written element when escaping
  // fails.
  Result<void> simple(std::size_t level, std::string_view element, std::string_view text) {
    std::string content;
    if (auto ok = escaped(text, content); !ok) return ok;
    out_.append(level, '\t');
    out_ += '<';
    out_ += element;
    out_ += '>';
    out_ += content;
    out_ += "</";
    out_ += element;
    out_ += ">\n";
    return {};
  }

  Result<void> write(const Value& value, std::size_t level) {
    // std::visit picks the write_one overload that matches the stored alternative's type.
    return std::visit([&](const auto& v) { return write_one(v, level); }, value.storage());
  }

  Result<void> write_one(const std::string& text, std::size_t level) { return simple(level, "string", text); }
  Result<void> write_one(const Integer& integer, std::size_t level) {
    return simple(level, "integer", integer.to_string());
  }
  Result<void> write_one(double real, std::size_t level) { return simple(level, "real", real_to_text(real)); }
  Result<void> write_one(bool boolean, std::size_t level) {
    line(level, boolean ? "<true/>" : "<false/>");
    return {};
  }
  Result<void> write_one(const Data& data, std::size_t level) {
    line(level, "<data>");
    // Each line holds whole 3-byte groups, so only the last line can carry base64 padding. At
    // level 0, 76 / 4 * 3 = 57 bytes encode to exactly 76 characters.
    std::size_t chunk = base64_line_width(level) / 4 * 3;
    // Empty data produces only the opening and closing tags.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      std::size_t n = std::min(chunk, data.size() - at);
      line(level, base64_encode(std::span(data).subspan(at, n)));
    }
    line(level, "</data>");
    return {};
  }
  Result<void> write_one(const Date& date, std::size_t level) {
    auto text = format_iso8601(date);
    if (!text) return fail("date is outside the years 1 to 9999");
    return simple(level, "date", *text);
  }
  Result<void> write_one(const Array& array, std::size_t level) {
    // Empty containers are written self-closing, a form read_xml accepts.
    if (array.empty()) {
      line(level, "<array/>");
      return {};
    }
    line(level, "<array>");
    for (const Value& item : array)
      if (auto ok = write(item, level + 1); !ok) return ok;
    line(level, "</array>");
    return {};
  }
  Result<void> write_one(const Dictionary& dictionary, std::size_t level) {
    if (dictionary.empty()) {
      line(level, "<dict/>");
      return {};
    }
    line(level, "<dict>");
    // Keys are escaped like strings and written in the dictionary's insertion order.
    for (const auto& [key, item] : dictionary) {
      if (auto ok = simple(level + 1, "key", key); !ok) return ok;
      if (auto ok = write(item, level + 1); !ok) return ok;
    }
    line(level, "</dict>");
    return {};
  }
  Result<void> write_one(const Uid& uid, std::size_t level) {
    // Written as a one-entry dictionary, which read_xml turns back into a Uid.
    return write_one(Dictionary{{"CF$UID", Value(uid.value)}}, level);
  }

  std::string out_;
};

}  // namespace

Result<std::string> write_xml(const Value& value) { return XmlWriter{}.run(value); }

}  // namespace plist
