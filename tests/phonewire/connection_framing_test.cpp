#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "phonewire/connection.hpp"
#include "phonewire/memory_socket.hpp"
#include "plist/binary.hpp"
#include "plist/plist.hpp"
#include "plist/xml.hpp"
#include "support/async_test.hpp"

namespace phonewire {
namespace {

using korvane::testing::run_coroutine;

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> bytes(4 + body.size());
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), bytes.begin() + 4);
  return bytes;
}

std::vector<std::uint8_t> xml_frame(const plist::Dictionary& dict) {
  const auto xml = plist::write_xml(plist::Value(dict)).value();
  return frame(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
}

// Reads one answer from a connection whose peer has sent `bytes` and then closed.
PhonewireResult<plist::Dictionary> read_after(std::vector<std::uint8_t> bytes) {
  return run_coroutine([](std::vector<std::uint8_t> wire) -> asio::awaitable<PhonewireResult<plist::Dictionary>> {
    auto [ours, theirs] = make_memory_socket_pair();
    co_await write_all(*theirs, wire);
    theirs.reset();
    DeviceConnection connection(std::move(ours), "test");
    co_return co_await read_plist(connection);
  }(std::move(bytes)));
}

std::string io_text(const PhonewireError& error) {
  const auto source = error.source();
  return source ? std::get<std::error_code>(*source).message() : "no source";
}

TEST(ConnectionFraming, MalformedFrames) {
  const auto plist_error = [](std::vector<std::uint8_t> bytes) {
    const auto result = read_after(std::move(bytes));
    return !result && result.error().kind() == PhonewireError::Kind::Plist;
  };
  EXPECT_TRUE(plist_error({0, 0, 0, 0}));
  EXPECT_TRUE(plist_error(frame(std::vector<std::uint8_t>{'<', 'a', '/', '>'})));
  EXPECT_TRUE(plist_error(frame(std::vector<std::uint8_t>(7, ' '))));
  const auto array = plist::write_xml(plist::Value(plist::Array{1, 2})).value();
  EXPECT_TRUE(plist_error(frame(std::span(reinterpret_cast<const std::uint8_t*>(array.data()), array.size()))));
  // A length beyond the frame limit is refused before anything is allocated for it.
  EXPECT_TRUE(plist_error({0xFF, 0xFF, 0xFF, 0xFF}));

  for (auto cut : {std::vector<std::uint8_t>{0, 0}, std::vector<std::uint8_t>{0, 0, 0, 20, '<'}}) {
    const auto result = read_after(cut);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), PhonewireError::Kind::Socket);
    EXPECT_EQ(io_text(result.error()), "failed to fill whole buffer");
  }
}

// A stream that takes no more bytes.
class FullSocket final : public DeviceSocket {
 public:
  asio::awaitable<IoResult<std::size_t>> read(MutableBytes) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<std::size_t>> write(Bytes) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::string describe() const override { return "full"; }
};

TEST(ConnectionFraming, ZeroByteWriteFailsTheSend) {
  const auto sent = run_coroutine([]() -> asio::awaitable<PhonewireResult<void>> {
    DeviceConnection connection(std::make_unique<FullSocket>(), "test");
    const plist::Value request(plist::Dictionary{{"Request", "QueryType"}});
    co_return co_await send_plist(connection, request);
  }());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), PhonewireError::Kind::Socket);
  EXPECT_EQ(io_text(sent.error()), "failed to write whole buffer");
  EXPECT_EQ(std::get<std::error_code>(*sent.error().source()), std::errc::broken_pipe);
}

TEST(ConnectionFraming, BinaryAnswerReadsLikeXml) {
  const plist::Dictionary answer{{"Value", "17.4"}, {"Count", 3}};
  const auto binary = plist::write_binary(plist::Value(answer));
  EXPECT_EQ(read_after(frame(binary)).value(), answer);
  EXPECT_EQ(read_after(xml_frame(answer)).value(), answer);
}

TEST(ConnectionFraming, ErrorAnswers) {
  using Kind = PhonewireError::Kind;
  struct Case {
    plist::Dictionary answer;
    Kind kind;
    std::string text;  // for the cases that carry one
  };
  const std::vector<Case> cases = {
      {{{"Error", "DeviceLocked"}}, Kind::DeviceLocked, ""},
      {{{"Error", "PasswordProtected"}}, Kind::PasswordProtected, ""},
      {{{"Error", 3}, {"ErrorString", "x"}}, Kind::UnknownErrorType, "x"},
      {{{"Error", -5}}, Kind::UnknownErrorType, "-5"},
      {{{"Error", true}}, Kind::UnexpectedResponse, "error value is not a string or integer"},
      {{{"Error", "Strange"}, {"ErrorDescription", "why"}}, Kind::UnknownErrorType, "Strange (why)"},
      {{{"Error", "Strange"}}, Kind::UnknownErrorType, "Strange"},
      {{{"Error", "InternalError"}, {"DetailedError", "There is no matching entry in the device map for x"}},
       Kind::ImageNotMounted, ""},
  };
  for (const auto& c : cases) {
    const auto result = read_after(xml_frame(c.answer));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(*result.error().text(), c.text);
    }
  }
}

// Everything a send writes, as the peer receives it.
template <typename Send>
std::vector<std::uint8_t> sent_bytes(Send send) {
  return run_coroutine([](Send action) -> asio::awaitable<std::vector<std::uint8_t>> {
    auto [ours, theirs] = make_memory_socket_pair(1 << 20);
    DeviceConnection connection(std::move(ours), "test");
    const auto outcome = co_await action(connection);
    EXPECT_TRUE(outcome.has_value());
    connection = DeviceConnection(nullptr, "closed");
    std::vector<std::uint8_t> all;
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
      auto got = co_await theirs->read(buffer);
      if (!got || *got == 0) break;
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    co_return all;
  }(std::move(send)));
}

TEST(ConnectionFraming, SendWritesBigEndianLengthThenXml) {
  const plist::Value request(plist::Dictionary{{"Label", "Korvane"}, {"Request", "GetValue"}});
  const auto bytes = sent_bytes([&](DeviceConnection& c) { return send_plist(c, request); });
  ASSERT_GE(bytes.size(), 4u);
  const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  EXPECT_EQ(length, bytes.size() - 4);
  const std::string xml(bytes.begin() + 4, bytes.end());
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  EXPECT_LT(xml.find("<key>Label</key>"), xml.find("<key>Request</key>"));
}

TEST(ConnectionFraming, RawBytesArriveWhole) {
  for (const std::size_t size : {std::size_t{0}, kRawChunkSize, kRawChunkSize + 1}) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(sent_bytes([&](DeviceConnection& c) { return send_raw(c, data); }), data);
  }
}

TEST(ConnectionFraming, NoSocketMeansNoEstablishedConnection) {
  const auto result = run_coroutine([]() -> asio::awaitable<bool> {
    DeviceConnection connection(nullptr, "none");
    const auto read = co_await read_plist(connection);
    const auto sent = co_await send_plist(connection, plist::Value(plist::Dictionary{}));
    const auto raw = co_await send_raw(connection, {});
    const auto kind = PhonewireError::Kind::NoEstablishedConnection;
    co_return read.error().kind() == kind && sent.error().kind() == kind && raw.error().kind() == kind;
  }());
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace phonewire
