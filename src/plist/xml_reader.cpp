/*
 * Parses an XML property list into a Value tree using a single forward cursor over the input text.
 * run checks UTF-8, skips the prolog, then reads either a plist wrapper or a bare root value.
 * read_value dispatches on the element name: it recurses through read_array and read_dictionary
 * for containers and calls read_text for leaf content. Every helper advances the shared cursor at_
 * and reports errors at that byte offset, so calls must follow document order. The values_ counter
 * and a depth argument cap the total number of values and the nesting depth across the whole
 * parse.
 */
#include <charconv>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "plist/base64.hpp"
#include "plist/calendar.hpp"
#include "plist/limits.hpp"
#include "plist/real_text.hpp"
#include "plist/xml.hpp"

namespace plist {
namespace {

// Only the four XML white-space characters count; any other space character stays part of the
// text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Used for integer, boolean and date content. String and key text is never trimmed, because its
// white space is part of the value.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Encodes one code point as 1 to 4 UTF-8 bytes; read_reference passes only values up to 0x10FFFF
// outside the surrogate range. Example: 0xE9 is below 0x800, so it becomes 0xC0|3 = 0xC3 followed
// by 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Accepts an optional sign, an optional 0x or 0X prefix, then digits with nothing after them. A
// negative magnitude of up to 2^63 is stored as its two's-complement bits.
std::optional<Integer> parse_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The size must exceed 2, so a bare "0x" stays base 10 and then fails at the 'x' because
  // from_chars stops there.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // from_chars refuses a second sign and reports a magnitude above the unsigned 64-bit maximum as
  // out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (!negative) return Integer(magnitude);
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  if (magnitude > kMostNegative) return std::nullopt;
  // "-0" becomes plain zero, so the result is not marked negative.
  if (magnitude == 0) return Integer(0);
  // Example: "-5" has magnitude 5, and ~5 + 1 is the bit pattern of -5, so Integer records a
  // negative -5. A magnitude of 2^63 is its own two's complement and yields the signed minimum.
  return Integer(static_cast<std::int64_t>(~magnitude + 1));
}

// name is a view into the document text, so a Tag is valid only while that text lives.
struct Tag {
  std::string_view name;
  bool closing = false;
  bool self_closing = false;
};

class XmlReader {
 public:
  XmlReader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

  Result<Value> run() {
    if (!korvane::base::is_valid_utf8(text_)) return fail("document is not valid UTF-8");
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    // The document type is only accepted here, before the root element.
    if (auto ok = skip_misc(true); !ok) return std::unexpected(ok.error());
    auto root = read_tag();
    if (!root) return std::unexpected(root.error());
    Result<Value> value;
    // A closing tag at the root is passed to read_value, which reports it as unexpected.
    if (root->name == "plist" && !root->closing) {
      if (root->self_closing) return error("empty plist element");
      if (auto ok = skip_misc(false); !ok) return std::unexpected(ok.error());
      auto inner = read_tag();
      if (!inner) return std::unexpected(inner.error());
      value = read_value(*inner, 0);
      if (!value) return value;
      if (auto ok = skip_misc(false); !ok) return std::unexpected(ok.error());
      auto close = read_tag();
      if (!close) return std::unexpected(close.error());
      // Only one value may sit inside plist; whatever follows it, apart from white space, comments
      // and processing instructions, must be the closing tag.
      if (!close->closing || close->name != "plist") return error("expected </plist>");
    } else {
      value = read_value(*root, 0);
      if (!value) return value;
    }
    if (auto ok = skip_misc(false); !ok) return std::unexpected(ok.error());
    if (at_ != text_.size()) return error("data after the end of the property list");
    return value;
  }

 private:
  // The reported offset is the cursor position at the time of the call.
  std::unexpected<Error> error(std::string_view what) const {
    return std::unexpected(Error{fmt::format("{} (at byte {})", what, at_)});
  }

  bool consume(std::string_view literal) {
    if (!text_.substr(at_).starts_with(literal)) return false;
    at_ += literal.size();
    return true;
  }

  // Stops at the first occurrence of the terminator after the cursor, so a comment ends at the
  // first "-->".
  Result<void> skip_past(std::string_view terminator, std::string_view what) {
    auto found = text_.find(terminator, at_);
    if (found == std::string_view::npos) return error(fmt::format("unterminated {}", what));
    at_ = found + terminator.size();
    return {};
  }

  // White space, comments and processing instructions; in the prolog also the document type.
  Result<void> skip_misc(bool prolog) {
    for (;;) {
      while (at_ < text_.size() && is_space(text_[at_])) ++at_;
      if (consume("<!--")) {
        if (auto ok = skip_past("-->", "comment"); !ok) return ok;
      } else if (consume("<?")) {
        if (auto ok = skip_past("?>", "processing instruction"); !ok) return ok;
      } else if (prolog && consume("<!DOCTYPE")) {
        if (auto ok = skip_doctype(); !ok) return ok;
      } else {
        return {};
      }
    }
  }

  // Scans to the first '>' outside quotes, so quoted identifiers may contain '>' or '['. A '['
  // outside quotes opens an internal subset and is refused, which leaves no document-declared
  // entity usable.
  Result<void> skip_doctype() {
    char quote = 0;
    for (; at_ < text_.size(); ++at_) {
      char c = text_[at_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        return error("document type with an internal subset is not accepted");
      } else if (c == '>') {
        ++at_;
        return {};
      }
    }
    return error("unterminated document type");
  }

  // Attributes are skipped, not parsed. Only quotes are tracked, so a '>' inside an attribute
  // value does not end the tag. The name ends at white space, '>' or '/', so "<dict/>" yields the
  // name "dict".
  Result<Tag> read_tag() {
    if (!consume("<")) return error("expected an element");
    Tag tag;
    tag.closing = consume("/");
    std::size_t start = at_;
    while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != '>' && text_[at_] != '/') ++at_;
    tag.name = text_.substr(start, at_ - start);
    if (tag.name.empty()) return error("element without a name");
    char quote = 0;
    for (; at_ < text_.size(); ++at_) {
      char c = text_[at_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        if (tag.closing) return error("attributes on a closing tag");
        quote = c;
      } else if (c == '<') {
        return error("'<' inside a tag");
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '>') {
        if (tag.closing) return error("malformed closing tag");
        tag.self_closing = true;
        at_ += 2;
        return tag;
      } else if (c == '>') {
        ++at_;
        return tag;
      }
    }
    return error("unterminated tag");
  }

  // Called with the cursor just past '&'. Only the five predefined entities and numeric references
  // are known. Example: "#x41" selects base 16 and code 0x41, which is appended as "A".
  Result<void> read_reference(std::string& out) {
    auto end = text_.find(';', at_);
    // A name longer than 12 bytes is refused, which also bounds the digits of a numeric reference.
    if (end == std::string_view::npos || end - at_ > 12) return error("malformed character reference");
    std::string_view name = text_.substr(at_, end - at_);
    at_ = end + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with('#') && name.size() > 1) {
      int base = 10;
      name.remove_prefix(1);
      // Only a lowercase 'x' selects hexadecimal; "#X41" fails in from_chars at the 'X'.
      if (name.front() == 'x') {
        base = 16;
        name.remove_prefix(1);
      }
      std::uint32_t code = 0;
      auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), code, base);
      // An empty digit string, zero, values above the Unicode range and surrogate code points are
      // refused; none of them can become a valid UTF-8 character.
      if (name.empty() || ec != std::errc{} || ptr != name.data() + name.size() || code == 0 || code > 0x10FFFF ||
          (code >= 0xD800 && code <= 0xDFFF))
        return error("invalid character reference");
      append_utf8(out, code);
    } else {
      return error("unknown entity");
    }
    return {};
  }

  // The character data of a leaf element up to its closing tag, references resolved.
  Result<std::string> read_text(const Tag& open) {
    std::string out;
    if (open.self_closing) return out;
    for (;;) {
      if (at_ >= text_.size()) return error(fmt::format("unterminated <{}>", open.name));
      char c = text_[at_];
      if (c == '&') {
        ++at_;
        if (auto ok = read_reference(out); !ok) return std::unexpected(ok.error());
      } else if (c == '\r') {
        ++at_;
        consume("\n");
        out += '\n';
      } else if (c != '<') {
        out += c;
        ++at_;
      } else if (consume("<![CDATA[")) {
        auto end = text_.find("]]>", at_);
        if (end == std::string_view::npos) return error("unterminated CDATA section");
        out += text_.substr(at_, end - at_);
        at_ = end + 3;
      } else if (consume("<!--")) {
        if (auto ok = skip_past("-->", "comment"); !ok) return std::unexpected(ok.error());
      } else {
        // Any other '<' must be the element's own closing tag; a child element inside a leaf is an
        // error.
        auto close = read_tag();
        if (!close) return std::unexpected(close.error());
        if (!close->closing || close->name != open.name)
          return error(fmt::format("unexpected element inside <{}>", open.name));
        return out;
      }
    }
  }

  // Each value, container or leaf, is counted against kMaxDecodedValues before it is read. Depth
  // counts open containers: a root dict is read at depth 1, its children are read with depth 1,
  // and a dict nested inside it checks 2 against kMaxNestingDepth.
  Result<Value> read_value(const Tag& tag, std::size_t depth) {
    if (tag.closing) return error(fmt::format("unexpected </{}>", tag.name));
    if (++values_ > kMaxDecodedValues) return error("too many values");
    std::string_view name = tag.name;
    if (name == "dict" || name == "array") {
      if (depth + 1 > kMaxNestingDepth) return error("nesting too deep");
      return name == "dict" ? read_dictionary(tag, depth + 1) : read_array(tag, depth + 1);
    }
    // Both "<true/>" and "<true></true>" are accepted; content other than white space is refused.
    if (name == "true" || name == "false") {
      auto text = read_text(tag);
      if (!text) return std::unexpected(text.error());
      if (!trim(*text).empty()) return error("boolean element with content");
      return Value(name == "true");
    }
    auto text = read_text(tag);
    if (!text) return std::unexpected(text.error());
    if (name == "string") return Value(std::move(*text));
    if (name == "integer") {
      auto integer = parse_integer(*text);
      if (!integer) return error("invalid or out-of-range integer");
      return Value(*integer);
    }
    if (name == "real") {
      auto real = real_from_text(*text);
      if (!real) return error("invalid real");
      return Value(*real);
    }
    if (name == "data") {
      auto bytes = base64_decode(*text);
      if (!bytes) return error("invalid base64 in data");
      return Value(std::move(*bytes));
    }
    if (name == "date") {
      // Unlike strings, date text is trimmed before parsing.
      auto date = parse_iso8601(trim(*text));
      if (!date) return error("invalid date");
      return Value(*date);
    }
    return error(fmt::format("unknown element <{}>", name));
  }

  // White space, comments and processing instructions between children are skipped.
  Result<Tag> next_child() {
    if (auto ok = skip_misc(false); !ok) return std::unexpected(ok.error());
    return read_tag();
  }

  Result<Value> read_array(const Tag& open, std::size_t depth) {
    Array array;
    if (open.self_closing) return Value(std::move(array));
    for (;;) {
      auto tag = next_child();
      if (!tag) return std::unexpected(tag.error());
      // A closing tag of any other name goes to read_value, which reports it.
      if (tag->closing && tag->name == "array") return Value(std::move(array));
      auto item = read_value(*tag, depth);
      if (!item) return item;
      array.push_back(std::move(*item));
    }
  }

  Result<Value> read_dictionary(const Tag& open, std::size_t depth) {
    Dictionary dictionary;
    if (open.self_closing) return Value(std::move(dictionary));
    for (;;) {
      auto tag = next_child();
      if (!tag) return std::unexpected(tag.error());
      if (tag->closing && tag->name == "dict") break;
      // Each entry must begin with a key element.
      if (tag->closing || tag->name != "key") return error("expected <key> in dictionary");
      auto key = read_text(*tag);
      if (!key) return std::unexpected(key.error());
      auto value_tag = next_child();
      if (!value_tag) return std::unexpected(value_tag.error());
      // A closing tag right after a key means the dict ended before the key's value.
      if (value_tag->closing) return error("key without a value");
      auto item = read_value(*value_tag, depth);
      if (!item) return item;
      // The check runs after the value is read, so an error inside the value is reported first.
      // When duplicates are not rejected, insert replaces the earlier value and keeps that key's
      // first position.
      if (options_.duplicate_keys == DuplicateKeys::reject && dictionary.contains(*key))
        return error(fmt::format("duplicate key `{}`", *key));
      dictionary.insert(std::move(*key), std::move(*item));
    }
    // The dictionary form of a keyed-archive reference.
    if (dictionary.size() == 1) {
      if (const Value* uid = dictionary.find("CF$UID"); uid != nullptr && uid->as_integer() != nullptr) {
        if (auto n = uid->as_integer()->to_u64()) return Value(Uid{*n});
      }
    }
    return Value(std::move(dictionary));
  }

  std::string_view text_;
  ReadOptions options_;
  // Byte offset of the next unread character; every reading helper advances it.
  std::size_t at_ = 0;
  // Values counted so far across the whole document, checked against kMaxDecodedValues.
  std::size_t values_ = 0;
};

}  // namespace

// Each call builds a fresh reader, so the cursor and the value counter start at zero.
Result<Value> read_xml(std::string_view text, ReadOptions options) { return XmlReader(text, options).run(); }

}  // namespace plist
