/*
 * Exercises the usbmuxd wire helpers. They choose the daemon address from an environment value and
 * frame a request as a 16-byte header plus a property-list body. They also bound the length a
 * reply header announces, build connect requests, and map a connect reply's Number to success or
 * an error. The header's length field counts the header itself, which is why body_size subtracts
 * 16.
 */
#include <gtest/gtest.h>

#include "phonewire/usbmuxd/address.hpp"
#include "phonewire/usbmuxd/client.hpp"
#include "phonewire/usbmuxd/packet.hpp"
#include "plist/plist.hpp"

namespace phonewire::usbmuxd {
namespace {

// An unset value and the raw-byte value both fall back to the Unix default. Any other value must
// be a numeric IPv4 address or a bracketed IPv6 address, then a colon and a plain decimal port of
// at most 65535. Hostnames, spaces, signs, missing parts and paths are refused rather than
// defaulted.
TEST(UsbmuxdAddress, EnvironmentValues) {
  EXPECT_EQ(usbmuxd_address_from_value(nullptr).value(), default_usbmuxd_address());
  EXPECT_EQ(usbmuxd_address_from_value("\xff\xfe").value(), default_usbmuxd_address());
  EXPECT_EQ(std::get<UnixAddress>(default_usbmuxd_address()).path, "/var/run/usbmuxd");

  const auto v4 = usbmuxd_address_from_value("127.0.0.1:5000");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(std::get<TcpAddress>(*v4), (TcpAddress{asio::ip::make_address("127.0.0.1"), 5000}));
  const auto v6 = usbmuxd_address_from_value("[::1]:27015");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(std::get<TcpAddress>(*v6), (TcpAddress{asio::ip::make_address("::1"), 27015}));

  for (const char* bad : {"localhost:27015", " 127.0.0.1:27015", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                          "127.0.0.1:+80", "::1:27015", "[::1]27015", "1.2.3:80", "/var/run/usbmuxd"}) {
    EXPECT_FALSE(usbmuxd_address_from_value(bad).has_value()) << bad;
  }
}

TEST(UsbmuxdPacket, RequestHeaderAndBody) {
  auto packet = encode_packet(list_devices_request(), 7);
  ASSERT_TRUE(packet.has_value());
  // The first four bytes hold the total packet length with the header included, so it equals the
  // packet's size.
  const auto header = decode_header(std::span<const std::uint8_t, kHeaderSize>(packet->data(), kHeaderSize));
  EXPECT_EQ(header.length, packet->size());
  // Bytes 4 to 11 are two little-endian 32-bit words, 1 and 8; the tag passed to encode_packet
  // comes after them.
  const std::vector<std::uint8_t> middle(packet->begin() + 4, packet->begin() + 12);
  EXPECT_EQ(middle, (std::vector<std::uint8_t>{1, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(header.tag, 7u);

  auto body = plist::read(std::span<const std::uint8_t>(*packet).subspan(kHeaderSize));
  ASSERT_TRUE(body.has_value());
  std::vector<std::string> keys;
  // Dictionary iteration follows insertion order, so this pins the order in which the request's
  // keys are written.
  for (const auto& [key, value] : *body->as_dictionary()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "ClientVersionString", "kLibUSBMuxVersion"}));
}

// Announced lengths below 16, including zero, or above kMaxPacketLength are refused. A length of
// 16 gives a body of 0 bytes, and the maximum gives kMaxPacketLength - 16.
TEST(UsbmuxdPacket, AnnouncedLengthIsBoundedBeforeAllocation) {
  EXPECT_FALSE(body_size(PacketHeader{15}).has_value());
  EXPECT_FALSE(body_size(PacketHeader{0}).has_value());
  EXPECT_FALSE(body_size(PacketHeader{kMaxPacketLength + 1}).has_value());
  EXPECT_EQ(body_size(PacketHeader{16}).value(), 0u);
  EXPECT_EQ(body_size(PacketHeader{kMaxPacketLength}).value(), kMaxPacketLength - 16);
  // An empty body (length exactly 16) is no property list.
  EXPECT_FALSE(decode_answer_body({}).has_value());
}

// The port is sent byte-swapped: 62078 is 0xF27E, so PortNumber holds 0x7EF2, which is 32498.
TEST(UsbmuxdPacket, ConnectSwapsPortBytes) {
  const auto request = connect_request(3, 62078);
  EXPECT_EQ(*request.find("PortNumber")->as_integer(), plist::Integer(32498));
  EXPECT_EQ(*request.find("DeviceID")->as_integer(), plist::Integer(3));
  std::vector<std::string> keys;
  for (const auto& [key, value] : request) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "DeviceID", "PortNumber"}));
}

// Number 0 succeeds, and 1, 2, 3 and 6 become usbmuxd errors of their own kinds. Any other
// integer, including -1 and the largest uint64, is an unexpected response. A Number that is absent
// or not an integer, such as the string "0", reports the missing-field text.
TEST(UsbmuxdPacket, ConnectResultTable) {
  using Kind = UsbmuxdError::Kind;
  struct Case {
    plist::Value number;
    std::optional<Kind> usbmuxd;  // the multiplexer error expected, else an unexpected response
    std::string text;             // the unexpected response's text
  };
  const std::vector<Case> cases = {
      {1, Kind::BadCommand, ""},
      {2, Kind::BadDevice, ""},
      {3, Kind::ConnectionRefused, ""},
      {6, Kind::BadVersion, ""},
      {4, std::nullopt, "unknown usbmuxd connect error code"},
      {5, std::nullopt, "unknown usbmuxd connect error code"},
      {7, std::nullopt, "unknown usbmuxd connect error code"},
      {-1, std::nullopt, "unknown usbmuxd connect error code"},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt, "unknown usbmuxd connect error code"},
      {"0", std::nullopt, "missing Number field in usbmuxd connect response"},
  };
  EXPECT_TRUE(connect_result(plist::Dictionary{{"Number", 0}}).has_value());
  EXPECT_EQ(*connect_result(plist::Dictionary{}).error().text(), "missing Number field in usbmuxd connect response");
  for (const auto& c : cases) {
    // Every row sends the same Result MessageType, so only Number varies between cases.
    const auto outcome = connect_result(plist::Dictionary{{"MessageType", "Result"}, {"Number", c.number}});
    ASSERT_FALSE(outcome.has_value());
    if (c.usbmuxd) {
      ASSERT_EQ(outcome.error().kind(), PhonewireError::Kind::Usbmuxd);
      EXPECT_EQ(outcome.error().nested<UsbmuxdError>()->kind, *c.usbmuxd);
    } else {
      ASSERT_EQ(outcome.error().kind(), PhonewireError::Kind::UnexpectedResponse);
      EXPECT_EQ(*outcome.error().text(), c.text);
    }
  }
}

}  // namespace
}  // namespace phonewire::usbmuxd
