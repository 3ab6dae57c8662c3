/*
 * Speaks the multiplexer daemon's request/answer protocol over a TCP or unix socket.
 * connect_usbmuxd opens the socket and fixes the tag. Each request is a plist dictionary built by
 * one of the *_request helpers; send_usbmuxd_plist frames it, and one read_usbmuxd_plist reads the
 * answer, which exchange pairs so only one request is in flight at a time. The operation functions
 * then check the answer's fields and map them to results or PhonewireError values.
 * usbmuxd_connect_to_device is the step that consumes its connection, handing the socket over once
 * the daemon accepts.
 */
#include "phonewire/usbmuxd/client.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/stream_socket.hpp"
#include "phonewire/usbmuxd/packet.hpp"
#include "plist/plist.hpp"

namespace phonewire::usbmuxd {
namespace {

constexpr const char* kLogTarget = "phonewire::usbmuxd";
// Makes awaited socket operations return their error_code in a tuple instead of throwing, so
// connection failures become PhonewireError values.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

PhonewireError unexpected(std::string_view text) { return PhonewireError::unexpected_response(std::string(text)); }

// Sends the request and then takes the next answer on the same connection. It relies on nothing
// else reading from that connection, because answers are taken in order and not matched by tag.
asio::awaitable<PhonewireResult<plist::Dictionary>> exchange(UsbmuxdConnection& connection,
                                                             const plist::Dictionary& request) {
  if (auto sent = co_await send_usbmuxd_plist(connection, request); !sent) co_return std::unexpected(sent.error());
  co_return co_await read_usbmuxd_plist(connection);
}

}  // namespace

plist::Dictionary list_devices_request() {
  return plist::Dictionary{{"MessageType", "ListDevices"},
                           {"ClientVersionString", std::string(kClientVersion)},
                           {"kLibUSBMuxVersion", 3}};
}

plist::Dictionary read_pair_record_request(const std::string& udid) {
  return plist::Dictionary{{"MessageType", "ReadPairRecord"}, {"PairRecordID", udid}};
}

plist::Dictionary read_buid_request() { return plist::Dictionary{{"MessageType", "ReadBUID"}}; }

plist::Dictionary save_pair_record_request(const std::string& udid, plist::Data record) {
  return plist::Dictionary{{"MessageType", "SavePairRecord"}, {"PairRecordData", std::move(record)}, {"PairRecordID", udid}};
}

plist::Dictionary connect_request(std::uint32_t device_id, std::uint16_t port) {
  // Swaps the two bytes. The shift by 8 can leave bits above 16, and the cast drops them, so port
  // 0x1234 (4660) is sent as 0x3412 (13330).
  const auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  return plist::Dictionary{{"MessageType", "Connect"}, {"DeviceID", device_id}, {"PortNumber", swapped}};
}

PhonewireResult<void> connect_result(const plist::Dictionary& answer) {
  const plist::Value* number = answer.find("Number");
  const plist::Integer* code = number != nullptr ? number->as_integer() : nullptr;
  if (code == nullptr) return std::unexpected(unexpected("missing Number field in usbmuxd connect response"));
  const auto value = code->to_i64();
  // A Number that does not fit in 64 bits becomes -1 and lands in the unknown-code branch, as do
  // codes such as 4 or 5, which have no case here.
  switch (value.value_or(-1)) {
    case 0:
      return {};
    case 1:
      return std::unexpected(PhonewireError(UsbmuxdError{UsbmuxdError::Kind::BadCommand, {}}));
    case 2:
      return std::unexpected(PhonewireError(UsbmuxdError{UsbmuxdError::Kind::BadDevice, {}}));
    case 3:
      return std::unexpected(PhonewireError(UsbmuxdError{UsbmuxdError::Kind::ConnectionRefused, {}}));
    case 6:
      return std::unexpected(PhonewireError(UsbmuxdError{UsbmuxdError::Kind::BadVersion, {}}));
    default:
      return std::unexpected(unexpected("unknown usbmuxd connect error code"));
  }
}

// The tag is stored in the connection and written into the header of every packet sent on it.
asio::awaitable<PhonewireResult<UsbmuxdConnection>> connect_usbmuxd(const UsbmuxdAddress& address, std::uint32_t tag) {
  auto executor = co_await asio::this_coro::executor;
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
    asio::ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(tcp->ip, tcp->port), use_tuple);
    if (ec) co_return std::unexpected(PhonewireError::socket(ec));
    co_return UsbmuxdConnection{wrap_tcp_socket(std::move(socket)), tag};
  }
  asio::local::stream_protocol::socket socket(executor);
  auto [ec] = co_await socket.async_connect(
      asio::local::stream_protocol::endpoint(std::get<UnixAddress>(address).path), use_tuple);
  if (ec) co_return std::unexpected(PhonewireError::socket(ec));
  co_return UsbmuxdConnection{wrap_unix_socket(std::move(socket)), tag};
}

asio::awaitable<PhonewireResult<void>> send_usbmuxd_plist(UsbmuxdConnection& connection,
                                                          const plist::Dictionary& request) {
  // Encoding can fail in the plist writer or on the size limit, and is reported as a plist error.
  // A failed write is reported as a socket error.
  auto packet = encode_packet(request, connection.tag);
  if (!packet) co_return std::unexpected(PhonewireError::plist(packet.error()));
  if (auto sent = co_await write_all(*connection.socket, *packet); !sent) {
    co_return std::unexpected(PhonewireError::socket(sent.error()));
  }
  co_return PhonewireResult<void>{};
}

asio::awaitable<PhonewireResult<plist::Dictionary>> read_usbmuxd_plist(UsbmuxdConnection& connection) {
  std::array<std::uint8_t, kHeaderSize> header_bytes{};
  if (auto read = co_await read_exact(*connection.socket, header_bytes); !read) {
    co_return std::unexpected(PhonewireError::socket(read.error()));
  }
  // body_size checks the header before the body buffer is allocated, so an absurd length cannot
  // force a huge allocation. The header's tag and message type are not checked.
  const auto size = body_size(decode_header(header_bytes));
  if (!size) co_return std::unexpected(PhonewireError::plist(plist::Error{size.error()}));
  KLOG(debug, kLogTarget, fmt::format("Reading {} bytes from muxer", *size));
  std::vector<std::uint8_t> body(*size);
  if (auto read = co_await read_exact(*connection.socket, body); !read) {
    co_return std::unexpected(PhonewireError::socket(read.error()));
  }
  auto answer = decode_answer_body(body);
  if (!answer) co_return std::unexpected(PhonewireError::plist(answer.error()));
  KLOG(debug, kLogTarget, fmt::format("Read from muxer: {}", plist::to_debug_string(plist::Value(*answer))));
  co_return std::move(*answer);
}

asio::awaitable<PhonewireResult<std::vector<UsbmuxdDevice>>> usbmuxd_list_devices(UsbmuxdConnection& connection) {
  const auto request = list_devices_request();
  auto answer = co_await exchange(connection, request);
  if (!answer) co_return std::unexpected(answer.error());
  // A malformed DeviceList entry fails the whole call. convert_devices, by contrast, only leaves
  // out entries whose connection details cannot be converted.
  auto raw = parse_device_list(*answer);
  if (!raw) co_return std::unexpected(PhonewireError::plist(raw.error()));
  co_return convert_devices(*raw);
}

asio::awaitable<PhonewireResult<pairing::PairingFile>> usbmuxd_get_pair_record(UsbmuxdConnection& connection,
                                                                      std::string udid) {
  KLOG(debug, kLogTarget, fmt::format("Getting pair record for {}", udid));
  const auto request = read_pair_record_request(udid);
  auto answer = co_await exchange(connection, request);
  if (!answer) co_return std::unexpected(answer.error());
  const plist::Value* record = answer->find("PairRecordData");
  // The error text is the shared kMissingPairRecordData constant, so callers can compare against
  // it. It is used both when the key is absent and when its value is not data.
  if (record == nullptr || record->as_data() == nullptr) co_return std::unexpected(unexpected(kMissingPairRecordData));
  co_return pairing::pairing_file_from_bytes(*record->as_data());
}

asio::awaitable<PhonewireResult<std::string>> usbmuxd_read_buid(UsbmuxdConnection& connection) {
  const auto request = read_buid_request();
  auto answer = co_await exchange(connection, request);
  if (!answer) co_return std::unexpected(answer.error());
  const plist::Value* buid = answer->find("BUID");
  if (buid == nullptr || buid->as_string() == nullptr) {
    co_return std::unexpected(unexpected("missing BUID string in ReadBUID response"));
  }
  co_return *buid->as_string();
}

asio::awaitable<PhonewireResult<void>> usbmuxd_save_pair_record(UsbmuxdConnection& connection,
                                                                std::string udid, plist::Data record) {
  const auto request = save_pair_record_request(udid, std::move(record));
  auto answer = co_await exchange(connection, request);
  if (!answer) co_return std::unexpected(answer.error());
  const plist::Value* number = answer->find("Number");
  // Success requires an integer Number equal to 0. An absent, non-integer or non-zero Number fails
  // with the same message, and the daemon's code is not kept.
  if (number == nullptr || number->as_integer() == nullptr || *number->as_integer() != plist::Integer(0)) {
    co_return std::unexpected(unexpected("SavePairRecord did not return success"));
  }
  co_return PhonewireResult<void>{};
}

asio::awaitable<PhonewireResult<DeviceConnection>> usbmuxd_connect_to_device(UsbmuxdConnection connection,
                                                                             std::uint32_t device_id,
                                                                             std::uint16_t port, std::string label) {
  KLOG(debug, kLogTarget, fmt::format("Connecting to device {} on port {}", device_id, port));
  const auto request = connect_request(device_id, port);
  auto answer = co_await exchange(connection, request);
  if (!answer) co_return std::unexpected(answer.error());
  // The socket is moved into the DeviceConnection only after the daemon reports code 0. On any
  // failure, the consumed connection is dropped when the coroutine ends.
  if (auto result = connect_result(*answer); !result) co_return std::unexpected(result.error());
  co_return DeviceConnection(std::move(connection.socket), std::move(label));
}

}  // namespace phonewire::usbmuxd
