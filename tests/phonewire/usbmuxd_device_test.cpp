/*
 * Checks how raw usbmuxd device records become typed devices. usbmuxd_device_from_raw turns one
 * record's connection text and optional address bytes into a connection type, or fails.
 * parse_device_list reads a reply dictionary into raw records, and convert_devices keeps only the
 * records that convert. A shape error while parsing fails the whole list, whereas a record that
 * parses but cannot convert is just dropped.
 */
#include <gtest/gtest.h>

#include "phonewire/usbmuxd/device.hpp"

namespace phonewire::usbmuxd {
namespace {

// Returns a zero-filled buffer of `size` bytes that starts with `head`; head must fit within size.
plist::Data address_bytes(std::vector<std::uint8_t> head, std::size_t size) {
  plist::Data bytes(size, 0);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

// Each recognised leading-byte pattern has a minimum size, and the same bytes one byte short fail
// conversion. An unrecognised pattern still converts, as Unknown showing a leading byte in hex.
// The expected texts show the IPv4 address read from bytes 4 to 7 and the IPv6 address from bytes
// 8 to 23.
TEST(UsbmuxdDevice, NetworkAddressLayouts) {
  // {bytes, expected debug rendering or empty when the entry is left out}
  const auto v4 = [](std::uint8_t b0, std::uint8_t b1, std::size_t n) {
    auto bytes = address_bytes({b0, b1, 0, 0, 192, 168, 1, 20}, n);
    return bytes;
  };
  plist::Data v6_ok = address_bytes({0x1C, 0x17}, 28);
  v6_ok[8] = 0xFE;
  v6_ok[9] = 0x80;
  v6_ok[23] = 0x01;
  // Differs from v6_ok only in its first byte and must render the same address.
  plist::Data v6_bare = v6_ok;
  v6_bare[0] = 0x17;
  const struct {
    plist::Data bytes;
    std::string expected;
  } cases[] = {
      {v4(0x02, 0x00, 16), "Network(192.168.1.20)"},
      {v4(0x02, 0x00, 15), ""},
      {v4(0x10, 0x02, 16), "Network(192.168.1.20)"},
      {v4(0x10, 0x02, 15), ""},
      {v4(0x10, 0x1E, 16), "Unknown(\"Network 1E\")"},
      {v6_ok, "Network(fe80::1)"},
      {v6_bare, "Network(fe80::1)"},
      {address_bytes({0x1C, 0x1E}, 28), "Unknown(\"Network 1E\")"},
      {address_bytes({0x1C, 0x17}, 27), ""},
      {address_bytes({0x17}, 27), ""},
      {address_bytes({0x05}, 8), "Unknown(\"Network 05\")"},
      {address_bytes({0x05}, 7), ""},
  };
  for (const auto& c : cases) {
    const auto device = usbmuxd_device_from_raw(RawUsbmuxdDevice{9, "Network", c.bytes, "UDID"});
    // An empty expectation means conversion must fail; the buffer size is printed to tell the rows
    // apart.
    if (c.expected.empty()) {
      EXPECT_FALSE(device.has_value()) << c.bytes.size();
    } else {
      ASSERT_TRUE(device.has_value()) << c.expected;
      EXPECT_EQ(debug_string(device->connection_type), c.expected);
    }
  }
}

// Connection text matches case-sensitively, so "usb" becomes UnknownConnection. USB ignores any
// address bytes, and Network without them is an error with its own text.
TEST(UsbmuxdDevice, ConnectionTypeText) {
  EXPECT_EQ(usbmuxd_device_from_raw(RawUsbmuxdDevice{1, "USB", plist::Data{1, 2}, "A"})->connection_type,
            ConnectionType(Usb{}));
  EXPECT_EQ(usbmuxd_device_from_raw(RawUsbmuxdDevice{1, "usb", std::nullopt, "A"})->connection_type,
            ConnectionType(UnknownConnection{"usb"}));
  EXPECT_EQ(usbmuxd_device_from_raw(RawUsbmuxdDevice{1, "Network", std::nullopt, "A"}).error(),
            "network device missing NetworkAddress field");
}

// Builds one DeviceList entry holding DeviceID and the two Properties fields the parser requires.
plist::Value entry(plist::Value id, std::string type, std::string serial) {
  return plist::Dictionary{{"DeviceID", std::move(id)},
                           {"Properties", plist::Dictionary{{"ConnectionType", std::move(type)},
                                                            {"SerialNumber", std::move(serial)}}}};
}

// The Network entry without NetworkAddress parses but fails conversion, so it is left out while
// the other two keep their order and IDs.
TEST(UsbmuxdDevice, ListKeepsConvertibleEntriesInOrder) {
  const plist::Dictionary answer{
      {"DeviceList", plist::Array{entry(1, "USB", "first"), entry(2, "Network", "no-address"), entry(3, "USB", "third")}}};
  auto raw = parse_device_list(answer);
  ASSERT_TRUE(raw.has_value());
  const auto devices = convert_devices(*raw);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (UsbmuxdDevice{"first", Usb{}, 1}));
  EXPECT_EQ(devices[1], (UsbmuxdDevice{"third", Usb{}, 3}));
  EXPECT_TRUE(parse_device_list(plist::Dictionary{{"DeviceList", plist::Array{}}})->empty());
}

// One bad entry after a good one fails the whole parse. The bad entries are: an ID of 4294967296
// (one past the largest 32-bit unsigned value), a negative or text ID, missing Properties or
// SerialNumber, a NetworkAddress given as text even on a USB entry, or an entry that is not a
// dictionary.
TEST(UsbmuxdDevice, ListShapeErrorsFailTheWholeList) {
  const auto missing = parse_device_list(plist::Dictionary{{"Other", 1}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("DeviceList"), std::string::npos);

  const plist::Value bad_entries[] = {
      entry(std::uint64_t{4294967296}, "USB", "x"),
      entry(-1, "USB", "x"),
      entry("1", "USB", "x"),
      plist::Dictionary{{"DeviceID", 1}},
      plist::Dictionary{{"DeviceID", 1}, {"Properties", plist::Dictionary{{"ConnectionType", "USB"}}}},
      plist::Dictionary{{"DeviceID", 1},
                        {"Properties", plist::Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", "x"}, {"NetworkAddress", "text"}}}},
      plist::Value("not a dictionary"),
  };
  for (const auto& bad : bad_entries) {
    EXPECT_FALSE(parse_device_list(plist::Dictionary{{"DeviceList", plist::Array{entry(1, "USB", "ok"), bad}}}).has_value());
  }
}

}  // namespace
}  // namespace phonewire::usbmuxd
