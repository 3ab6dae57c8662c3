#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace phonewire::xpc {

class XPCObject;

// A dictionary that keeps insertion order. Inserting a key that is present replaces its value
// and keeps the entry where it was.
class XPCDictionary {
 public:
  using Entry = std::pair<std::string, XPCObject>;

  XPCDictionary() = default;
  XPCDictionary(std::initializer_list<Entry> entries);

  // Defined where XPCObject is complete, which the members below need.
  void insert(std::string key, XPCObject value);
  const XPCObject* find(std::string_view key) const;
  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  bool operator==(const XPCDictionary& other) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

using XPCArray = std::vector<XPCObject>;
using XPCUuid = std::array<std::uint8_t, 16>;

// A point in time at or after 1970-01-01 00:00:00 UTC, to the nanosecond. Earlier times have no
// form on the wire, so the type cannot hold them.
struct XPCDate {
  std::uint64_t nanos_since_epoch = 0;
  bool operator==(const XPCDate&) const = default;
};

struct XPCFileTransfer {
  std::uint64_t msg_id = 0;
  std::unique_ptr<XPCObject> data;

  XPCFileTransfer(std::uint64_t id, XPCObject value);
  XPCFileTransfer(const XPCFileTransfer& other);
  XPCFileTransfer& operator=(const XPCFileTransfer& other);
  XPCFileTransfer(XPCFileTransfer&&) noexcept = default;
  XPCFileTransfer& operator=(XPCFileTransfer&&) noexcept = default;
  ~XPCFileTransfer();
  bool operator==(const XPCFileTransfer& other) const;
};

struct XPCNull {
  bool operator==(const XPCNull&) const = default;
};

// One RemoteXPC value. The alternatives keep the order of the value kinds.
class XPCObject {
 public:
  using Value = std::variant<XPCNull, bool, XPCDictionary, XPCArray, double, std::int64_t, std::uint64_t, XPCDate,
                             std::string, std::vector<std::uint8_t>, XPCUuid, XPCFileTransfer>;

  XPCObject() = default;
  template <typename T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, XPCObject>)
  XPCObject(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: values convert implicitly
  XPCObject(const char* text) : value_(std::string(text)) {}  // NOLINT

  const Value& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  bool operator==(const XPCObject& other) const { return value_ == other.value_; }

 private:
  Value value_{XPCNull{}};
};

// The message flag bits; other bits pass through unchanged.
namespace flags {
inline constexpr std::uint32_t kAlwaysSet = 0x1;
inline constexpr std::uint32_t kData = 0x100;
inline constexpr std::uint32_t kWantingReply = 0x10000;
inline constexpr std::uint32_t kReply = 0x20000;
inline constexpr std::uint32_t kInitHandshake = 0x400000;
}  // namespace flags

struct XPCMessage {
  std::optional<std::uint64_t> message_id;  // as read from the wire; the encoder takes the id apart
  std::optional<XPCObject> message;         // the body, none for a message without payload
  std::uint32_t flags = 0;
};

// Debug renderings for log lines.
std::string debug_string(const XPCObject& object);
std::string debug_string(const XPCMessage& message);

}  // namespace phonewire::xpc
