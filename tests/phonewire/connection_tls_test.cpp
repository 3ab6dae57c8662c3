#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "phonesim/identity.hpp"
#include "phonewire/connection.hpp"
#include "phonewire/memory_socket.hpp"
#include "phonewire/pairing/pem.hpp"
#include "phonewire/tls.hpp"
#include "phonewire/tls_context_cache.hpp"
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

// Every TLS session with a pair record shares the context built for it the first time; another
// record, or the other role, gets one of its own, and a record that cannot be used is refused
// each time.
TEST(ConnectionTls, OneContextPerPairRecordAndRole) {
  const auto record = simulated_record();
  // Simulated phones share their keys; a record pinning another certificate stands for another phone.
  auto other_record = record;
  other_record.device_certificate = record.root_certificate;
  const auto identity_of = [](const pairing::PairingFile& file) {
    return TlsIdentity{file.host_certificate, file.host_private_key, file.root_certificate, file.device_certificate};
  };
  const auto first = shared_pinned_tls_context(TlsRole::client, identity_of(record));
  const auto again = shared_pinned_tls_context(TlsRole::client, identity_of(record));
  const auto other = shared_pinned_tls_context(TlsRole::client, identity_of(other_record));
  const auto server = shared_pinned_tls_context(TlsRole::server, identity_of(record));
  ASSERT_TRUE(first && again && other && server);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), other->get());
  EXPECT_NE(first->get(), server->get());

  auto broken = record;
  broken.host_private_key = bytes_of("garbage");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = shared_pinned_tls_context(TlsRole::client, identity_of(broken));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TlsConfigError::Kind::no_private_key);
  }
}

}  // namespace
}  // namespace phonewire
