#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/notify.hpp"
#include "phonesim/identity.hpp"
#include "phonewire/stream_socket.hpp"
#include "phonewire/tls.hpp"
#include "support/async_test.hpp"

namespace phonewire {
namespace {

using korvane::testing::run_capped;
using korvane::testing::run_until_idle;
using Socket = asio::local::stream_protocol::socket;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) {
    seed = seed * 1'103'515'245u + 12'345u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

// A write waiting for room keeps its place: once the peer has made room, bytes offered without
// waiting are not taken ahead of it, and the peer reads everything in the order written.
TEST(SocketTryCalls, WaitingWriteKeepsItsPlace) {
  asio::io_context io;
  Socket raw_ours(io);
  Socket theirs(io);
  asio::local::connect_pair(raw_ours, theirs);
  auto ours = wrap_unix_socket(std::move(raw_ours));
  const auto data = pattern(1 << 22, 7);
  const Bytes all(data);

  std::size_t taken = 0;
  for (;;) {
    auto n = ours->try_write(all.subspan(taken, 4096));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    taken += *n;
  }
  ASSERT_GT(taken, 0u);
  const std::size_t waiting_part = 4096;
  bool written = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { written = (co_await write_all(*ours, all.subspan(taken, waiting_part))).has_value(); },
      asio::detached);
  run_until_idle(io);
  ASSERT_FALSE(written) << "the socket is full, so the write waits";

  std::vector<std::uint8_t> received(taken + waiting_part);
  std::size_t got = theirs.read_some(asio::buffer(received.data(), 65'536));
  auto offered = ours->try_write(all.subspan(taken + waiting_part, 4096));
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(*offered, 0u) << "bytes offered now would go ahead of the waiting write";

  while (got < received.size()) {
    run_until_idle(io);
    got += theirs.read_some(asio::buffer(received.data() + got, received.size() - got));
  }
  run_until_idle(io);
  EXPECT_TRUE(written);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

// Writes `data` in chunks of changing size as the tunnel stack does: what the stream takes at
// once, then the rest with a flush.
asio::awaitable<bool> send_in_chunks(DeviceSocket& socket, const std::vector<std::uint8_t>& data) {
  std::size_t offset = 0;
  for (std::size_t chunk = 1; offset < data.size(); chunk = chunk * 3 % 40'000 + 1) {
    Bytes rest = Bytes(data).subspan(offset, std::min(chunk, data.size() - offset));
    offset += rest.size();
    auto handed_on = try_write_and_flush(socket, rest);
    if (!handed_on) co_return false;
    if (*handed_on) continue;
    if (!co_await write_all(socket, rest) || !co_await socket.flush()) co_return false;
  }
  co_return true;
}

asio::awaitable<std::vector<std::uint8_t>> receive(DeviceSocket& socket, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  if (!co_await read_exact(socket, bytes)) bytes.clear();
  co_return bytes;
}

// Our side's TLS context for a simulated phone, pinned to its pair record.
auto host_context_for(const auto& phone) {
  const auto& record = phone.pair_record;
  return make_pinned_tls_context(
      TlsRole::client,
      TlsIdentity{record.host_certificate, record.host_private_key, record.root_certificate, record.device_certificate});
}

// Over operating-system sockets that fill up and take records in part, TLS records written without waiting and those left
// for a flush reach the peer whole and in order, in both directions at once.
TEST(SocketTryCalls, TlsBytesCrossIntactWhenWritesDoNotWait) {
  auto identity = phonesim::phone_identity("TRY-CALLS-PHONE", "BUID");
  ASSERT_TRUE(identity.has_value());
  auto client_context = host_context_for(**identity);
  ASSERT_TRUE(client_context.has_value());

  // TCP over loopback with small buffers, so that sends often take only part of a record.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client_raw(io);
  asio::ip::tcp::socket server_raw(io);
  client_raw.connect(acceptor.local_endpoint());
  acceptor.accept(server_raw);
  for (auto* socket : {&client_raw, &server_raw}) {
    socket->set_option(asio::socket_base::send_buffer_size(32768));
    socket->set_option(asio::socket_base::receive_buffer_size(32768));
  }
  const auto upstream = pattern(2 << 20, 11);
  const auto downstream = pattern(1 << 20, 13);

  const auto exchange = [&]() -> asio::awaitable<bool> {
    DeviceSocketPtr server;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto accepted = co_await tls_handshake(wrap_tcp_socket(std::move(server_raw)), (*identity)->server_context,
                                                 TlsRole::server);
          if (accepted) server = std::move(*accepted);
        },
        asio::detached);
    auto client = co_await tls_handshake(wrap_tcp_socket(std::move(client_raw)), *client_context, TlsRole::client);
    if (!client) co_return false;
    while (!server) co_await asio::post(io, asio::use_awaitable);

    bool up_sent = false;
    bool down_sent = false;
    std::vector<std::uint8_t> up_received;
    std::vector<std::uint8_t> down_received;
    int finished = 0;
    const auto run = [&](auto work) {
      asio::co_spawn(io, [&, work]() -> asio::awaitable<void> {
        co_await work();
        ++finished;
      }, asio::detached);
    };
    run([&]() -> asio::awaitable<void> { up_sent = co_await send_in_chunks(**client, upstream); });
    run([&]() -> asio::awaitable<void> { down_sent = co_await send_in_chunks(*server, downstream); });
    run([&]() -> asio::awaitable<void> { up_received = co_await receive(*server, upstream.size()); });
    run([&]() -> asio::awaitable<void> { down_received = co_await receive(**client, downstream.size()); });
    while (finished < 4) co_await asio::post(io, asio::use_awaitable);
    co_return up_sent && down_sent && up_received == upstream && down_received == downstream;
  };
  auto outcome = run_capped(io, exchange(), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.has_value()) << "the transfer stalled";
  EXPECT_TRUE(*outcome);
}

// Takes at most a few bytes per write, and never without waiting: a socket with a tiny buffer,
// where every record goes out in several parts with other work running in between.
class NarrowWrites final : public DeviceSocket {
 public:
  explicit NarrowWrites(DeviceSocketPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buffer) override { co_return co_await inner_->read(buffer); }
  asio::awaitable<IoResult<std::size_t>> write(Bytes bytes) override {
    co_return co_await inner_->write(bytes.first(std::min<std::size_t>(bytes.size(), 8)));
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  std::string describe() const override { return "narrow " + inner_->describe(); }

 private:
  DeviceSocketPtr inner_;
};

// After every chunk it receives, the phone asks again for our certificate (TLS 1.3 client
// authentication after the handshake) and announces the request with one byte. Our read side
// answers each request while the writing side goes on with the next chunk: the answer and the
// chunk's records reach the phone whole (the phone could not read them otherwise).
TEST(TlsStream, AnswersToRequestsAfterTheHandshakeDuringALargeWriteArriveIntact) {
  auto identity = phonesim::phone_identity("TLS-ANSWERS-PHONE", "BUID");
  ASSERT_TRUE(identity.has_value());
  auto client_context = host_context_for(**identity);
  ASSERT_TRUE(client_context.has_value());
  SSL_CTX_set_post_handshake_auth(client_context->get(), 1);  // offer to answer such requests

  asio::io_context io;
  Socket client_raw(io);
  Socket server_raw(io);
  asio::local::connect_pair(client_raw, server_raw);
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr int kChunks = 8;
  const auto upstream = pattern(kChunk * kChunks, 17);

  // The phone: blocking OpenSSL on a thread of its own.
  const int phone_fd = server_raw.release();
  std::vector<std::uint8_t> received;
  int requests = 0;
  bool tls13 = false;
  std::thread phone([&] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a peer gone early shows as a failed write
    SSL* ssl = SSL_new((*identity)->server_context.get());
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_POST_HANDSHAKE, nullptr);
    SSL_set_fd(ssl, phone_fd);
    if (SSL_accept(ssl) == 1) {
      tls13 = SSL_version(ssl) == TLS1_3_VERSION;
      std::vector<std::uint8_t> buffer(kChunk);
      while (received.size() < upstream.size()) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        if (received.size() < (static_cast<std::size_t>(requests) + 1) * kChunk) continue;
        if (SSL_verify_client_post_handshake(ssl) != 1 || SSL_write(ssl, "k", 1) != 1) break;
        ++requests;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    if (received != upstream) ::shutdown(phone_fd, SHUT_RDWR);  // our writes fail at once, not when the cap runs out
  });

  const auto exchange = [&]() -> asio::awaitable<bool> {
    auto client = co_await tls_handshake(std::make_unique<NarrowWrites>(wrap_unix_socket(std::move(client_raw))),
                                         *client_context, TlsRole::client);
    if (!client) co_return false;
    DeviceSocket& socket = **client;
    int announced = 0;
    bool read_done = false;
    bool ended = false;
    korvane::base::Notify heard;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 64> buffer{};
      for (;;) {
        auto got = co_await socket.read(buffer);
        if (!got || *got == 0) {
          ended = got.has_value();
          break;
        }
        announced += static_cast<int>(*got);
        heard.notify();
      }
      read_done = true;
      heard.notify();
    }, asio::detached);
    // Each chunk goes out right as the read side has taken the request made after the last.
    for (int i = 0; i < kChunks && !read_done; ++i) {
      if (!co_await write_all(socket, Bytes(upstream).subspan(static_cast<std::size_t>(i) * kChunk, kChunk)) || !co_await socket.flush()) break;
      while (announced <= i && !read_done) co_await heard.wait();
    }
    while (!read_done) co_await heard.wait();
    co_return ended && announced == kChunks;
  };
  auto outcome = run_capped(io, exchange(), std::chrono::seconds(30));
  ::shutdown(phone_fd, SHUT_RDWR);  // a phone still waiting gives up
  phone.join();
  ::close(phone_fd);
  ASSERT_TRUE(tls13);
  ASSERT_TRUE(outcome.has_value()) << "the exchange stalled";
  EXPECT_TRUE(*outcome) << "every request was announced, and the phone ended the stream";
  EXPECT_EQ(requests, kChunks);
  EXPECT_TRUE(received == upstream) << "the phone received " << received.size() << " bytes";
}

}  // namespace
}  // namespace phonewire
