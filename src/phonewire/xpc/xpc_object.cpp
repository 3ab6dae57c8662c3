/*
 * Provides the out-of-line members of the RemoteXPC value types and their debug text. The
 * dictionary keeps its entries in a vector and maps each key to its vector position, so iteration
 * follows insertion order while lookup goes through the map. A file transfer owns its inner value
 * on the heap, and copying it copies that value. The debug renderers walk a value recursively with
 * one visitor, and the message renderer builds on the object renderer.
 */
#include "phonewire/xpc/xpc_object.hpp"

#include <fmt/format.h>

namespace phonewire::xpc {

XPCDictionary::XPCDictionary(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) insert(key, value);
}

// Replacing leaves both the position and the index entry as they were. So the initializer list
// {{"a",1},{"b",2},{"a",3}} yields a at position 0 holding 3, then b.
void XPCDictionary::insert(std::string key, XPCObject value) {
  if (auto it = index_.find(key); it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // The index is recorded before the move below, while `key` still holds the text.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

// The returned pointer points into the entry vector, so a later insert of a new key that grows the
// vector can leave it dangling.
const XPCObject* XPCDictionary::find(std::string_view key) const {
  // The map is keyed by std::string, so each lookup builds a temporary string from the view.
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::size_t XPCDictionary::size() const { return entries_.size(); }
bool XPCDictionary::empty() const { return entries_.empty(); }
std::vector<XPCDictionary::Entry>::const_iterator XPCDictionary::begin() const { return entries_.begin(); }
std::vector<XPCDictionary::Entry>::const_iterator XPCDictionary::end() const { return entries_.end(); }

// Only the ordered entry lists are compared. Two dictionaries with the same pairs inserted in
// different orders are unequal.
bool XPCDictionary::operator==(const XPCDictionary& other) const { return entries_ == other.entries_; }

XPCFileTransfer::XPCFileTransfer(std::uint64_t id, XPCObject value)
    : msg_id(id), data(std::make_unique<XPCObject>(std::move(value))) {}
// Deep copy: the copy gets its own heap value equal to the source's.
XPCFileTransfer::XPCFileTransfer(const XPCFileTransfer& other)
    : msg_id(other.msg_id), data(std::make_unique<XPCObject>(*other.data)) {}
XPCFileTransfer& XPCFileTransfer::operator=(const XPCFileTransfer& other) {
  if (this != &other) {
    msg_id = other.msg_id;
    data = std::make_unique<XPCObject>(*other.data);
  }
  return *this;
}
XPCFileTransfer::~XPCFileTransfer() = default;
bool XPCFileTransfer::operator==(const XPCFileTransfer& other) const {
  return msg_id == other.msg_id && *data == *other.data;
}

namespace {

void append_debug(std::string& out, const XPCObject& object) {
  struct Visitor {
    std::string& out;
    void operator()(const XPCNull&) const { out += "Null"; }
    void operator()(bool v) const { out += v ? "Bool(true)" : "Bool(false)"; }
    void operator()(const XPCDictionary& dict) const {
      out += "Dictionary({";
      bool first = true;
      for (const auto& [key, value] : dict) {
        out += first ? "" : ", ";
        first = false;
        // The {:?} specifier renders the key quoted and escaped.
        out += fmt::format("{:?}: ", key);
        append_debug(out, value);
      }
      out += "})";
    }
    void operator()(const XPCArray& array) const {
      out += "Array([";
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ", ";
        append_debug(out, array[i]);
      }
      out += "])";
    }
    void operator()(double v) const { out += fmt::format("Double({})", v); }
    void operator()(std::int64_t v) const { out += fmt::format("Int64({})", v); }
    void operator()(std::uint64_t v) const { out += fmt::format("UInt64({})", v); }
    void operator()(const XPCDate& v) const { out += fmt::format("Date({}ns)", v.nanos_since_epoch); }
    void operator()(const std::string& v) const { out += fmt::format("String({:?})", v); }
    void operator()(const std::vector<std::uint8_t>& v) const { out += fmt::format("Data({} bytes)", v.size()); }
    // The 16 bytes print as 32 lowercase hex digits with no separators.
    void operator()(const XPCUuid& v) const { out += fmt::format("Uuid({:02x})", fmt::join(v, "")); }
    void operator()(const XPCFileTransfer& v) const {
      out += fmt::format("FileTransfer {{ msg_id: {}, data: ", v.msg_id);
      append_debug(out, *v.data);
      out += " }";
    }
  };
  std::visit(Visitor{out}, object.value());
}

}  // namespace

std::string debug_string(const XPCObject& object) {
  std::string out;
  append_debug(out, object);
  return out;
}

std::string debug_string(const XPCMessage& message) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {flags::kAlwaysSet, "AlwaysSet"}, {flags::kData, "DataFlag"}, {flags::kWantingReply, "WantingReply"},
      {flags::kReply, "Reply"},         {flags::kInitHandshake, "InitHandshake"}};
  std::string out = "XPCMessage { flags: [";
  // Known bits are removed from `rest` as they are named, and whatever remains prints as one
  // Custom value. For example, flags 0x3 names AlwaysSet, leaves 0x2 and renders "AlwaysSet |
  // Custom(0x2)".
  std::uint32_t rest = message.flags;
  bool first = true;
  for (const auto& [bit, name] : kNames) {
    if ((message.flags & bit) == 0) continue;
    out += first ? "" : " | ";
    out += name;
    first = false;
    rest &= ~bit;
  }
  if (rest != 0) out += fmt::format("{}Custom(0x{:x})", first ? "" : " | ", rest);
  out += "], message_id: ";
  out += message.message_id ? fmt::format("Some({})", *message.message_id) : "None";
  out += ", message: ";
  out += message.message ? "Some(" + debug_string(*message.message) + ")" : "None";
  out += " }";
  return out;
}

}  // namespace phonewire::xpc
