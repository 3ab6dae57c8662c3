/*
 * Turns decoded XPC values into property-list values, recursing through dictionaries, arrays and
 * file-transfer payloads. date_of converts nanosecond timestamps to the fractional seconds
 * plist::Date holds, and uuid_text formats 16 UUID bytes as text.
 */
#include "phonewire/xpc/to_plist.hpp"

#include <cstdint>
#include <variant>

#include "base/overloaded.hpp"

namespace phonewire::xpc {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

plist::Date date_of(const XPCDate& date) {
  // The value is split into whole seconds and leftover nanoseconds: 1,500,000,000 ns gives 1
  // second and 500,000,000 ns.
  const auto whole = static_cast<std::int64_t>(date.nanos_since_epoch / kNanosPerSecond);
  const auto nanos = static_cast<double>(date.nanos_since_epoch % kNanosPerSecond);
  // The epoch is shifted by plist::Date::kUnixSecondsAt2001, then the fraction is added, so
  // 1,500,000,000 ns becomes 1.5 minus that constant.
  return plist::Date{static_cast<double>(whole - plist::Date::kUnixSecondsAt2001) + nanos / 1e9};
}

}  // namespace

std::string uuid_text(const XPCUuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which gives hex groups of 8, 4, 4, 4 and 12
    // digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[uuid[i] >> 4];
    text += kHex[uuid[i] & 0x0F];
  }
  return text;
}

plist::Value xpc_to_plist(const XPCObject& object) {
  return std::visit(
      korvane::base::Overloaded{
          [](const XPCNull&) { return plist::Value(std::string()); },
          [](bool value) { return plist::Value(value); },
          [](const XPCDictionary& dictionary) {
            plist::Dictionary out;
            // Keys are inserted in the source dictionary's iteration order.
            for (const auto& [key, value] : dictionary) out.insert(key, xpc_to_plist(value));
            return plist::Value(std::move(out));
          },
          [](const XPCArray& array) {
            plist::Array out;
            out.reserve(array.size());
            for (const auto& element : array) out.push_back(xpc_to_plist(element));
            return plist::Value(std::move(out));
          },
          [](double value) { return plist::Value(value); },
          [](std::int64_t value) { return plist::Value(value); },
          [](std::uint64_t value) { return plist::Value(value); },
          [](const XPCDate& date) { return plist::Value(date_of(date)); },
          [](const std::string& text) { return plist::Value(text); },
          [](const std::vector<std::uint8_t>& data) { return plist::Value(plist::Data(data)); },
          [](const XPCUuid& uuid) { return plist::Value(uuid_text(uuid)); },
          [](const XPCFileTransfer& transfer) {
            // The id is read as a signed number, so ids from 2^63 up become negative.
            return plist::Value(plist::Dictionary{{"msg_id", static_cast<std::int64_t>(transfer.msg_id)},
                                                  {"data", transfer.data ? xpc_to_plist(*transfer.data) : plist::Value(std::string())}});
          },
      },
      object.value());
}

}  // namespace phonewire::xpc
