#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "phonesim/identity.hpp"
#include "phonewire/connection.hpp"
#include "phonewire/memory_socket.hpp"
#include "phonewire/pairing/pem.hpp"
#include "phonewire/tls.hpp"
#include "support/async_test.hpp"

namespace phonewire {
namespace {

using korvane::testing::run_coroutine;

pairing::PairingFile simulated_record() {
  auto identity = phonesim::phone_identity("TLS-TEST-PHONE", "BUID");
  EXPECT_TRUE(identity.has_value());
  return (*identity)->pair_record;
}

pairing::ByteBuffer bytes_of(std::string_view text) { return pairing::ByteBuffer(text.begin(), text.end()); }

TEST(ConnectionTls, PrivateKeyIsTheFirstKeyBlock) {
  auto record = simulated_record();
  const std::string key(record.host_private_key.begin(), record.host_private_key.end());
  const std::string certificate = pairing::pem_encode(record.host_certificate, "CERTIFICATE");
  const auto identity = [&](const pairing::ByteBuffer& pem) {
    return make_pinned_tls_context(TlsRole::client, TlsIdentity{record.host_certificate, pem, record.root_certificate,
                                                                record.device_certificate});
  };
  EXPECT_TRUE(identity(bytes_of(certificate + key)).has_value());
  for (const auto& bad : {bytes_of(certificate), bytes_of("not pem at all"), pairing::ByteBuffer{}}) {
    const auto result = identity(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TlsConfigError::Kind::no_private_key);
  }
  // A key that does not belong to the certificate is refused.
  auto swapped = record;
  swapped.host_certificate = record.device_certificate;
  const auto mismatch = make_pinned_tls_context(
      TlsRole::client, TlsIdentity{swapped.host_certificate, record.host_private_key, record.root_certificate,
                                   record.device_certificate});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, TlsConfigError::Kind::identity_refused);
}

TEST(ConnectionTls, BadConfigurationKeepsTheConnectionPlain) {
  auto record = simulated_record();
  record.host_private_key = bytes_of("garbage");
  const auto outcome = run_coroutine([](pairing::PairingFile file) -> asio::awaitable<std::pair<PhonewireError::Kind, bool>> {
    auto [ours, theirs] = make_memory_socket_pair();
    DeviceConnection connection(std::move(ours), "test");
    auto result = co_await start_tls(connection, file, false);
    co_return std::make_pair(result.error().kind(), connection.has_socket());
  }(record));
  EXPECT_EQ(outcome.first, PhonewireError::Kind::PemParseFailed);
  EXPECT_TRUE(outcome.second);
}

TEST(ConnectionTls, FailedHandshakeLeavesNoSocket) {
  const auto outcome = run_coroutine([](pairing::PairingFile file) -> asio::awaitable<std::vector<PhonewireError::Kind>> {
    auto [ours, theirs] = make_memory_socket_pair();
    theirs.reset();  // the peer hangs up during the handshake
    DeviceConnection connection(std::move(ours), "test");
    std::vector<PhonewireError::Kind> kinds;
    kinds.push_back((co_await start_tls(connection, file, true)).error().kind());
    kinds.push_back((co_await read_plist(connection)).error().kind());
    co_return kinds;
  }(simulated_record()));
  EXPECT_EQ(outcome, (std::vector<PhonewireError::Kind>{PhonewireError::Kind::Socket,
                                                        PhonewireError::Kind::NoEstablishedConnection}));
}

}  // namespace
}  // namespace phonewire
