#pragma once

#include <span>
#include <string>
#include <string_view>

#include "plist/error.hpp"
#include "plist/value.hpp"

namespace plist {

// Writes an XML property list: the XML 1.0 declaration, the property-list document type, a
// `plist` root of version 1.0 and one tab of indentation per nesting level, line feeds
// throughout. Data is written as base64 lines narrowing with depth; reals in the shortest form
// that reads back exactly; a Uid as the dictionary {"CF$UID": n}. Fails on text holding control
// characters (XML cannot carry them) other than tab and line feed.
Result<std::string> write_xml(const Value& value);

// Reads an XML property list in UTF-8. The root is either a `plist` element or a bare value;
// nothing but white space, comments and processing instructions may follow it. Document-type
// declarations with an internal subset (custom entities) are refused.
Result<Value> read_xml(std::string_view text, ReadOptions options = {});

}  // namespace plist
