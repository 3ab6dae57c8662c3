#include "phonewire/tls_context_cache.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "base/crypto/digest.hpp"

namespace phonewire {
namespace {

using korvane::base::crypto::Sha256;
using korvane::base::crypto::Sha256Digest;

// Names a role and identity without keeping the private key itself: each part is fed with its
// length first, so no two different identities run together into the same bytes.
Sha256Digest cache_key(TlsRole role, const TlsIdentity& identity) {
  Sha256 hash;
  const std::uint8_t role_byte = role == TlsRole::client ? 1 : 2;
  hash.update(std::span(&role_byte, 1));
  for (auto part : {identity.certificate, identity.private_key_pem, identity.trust_anchor,
                    identity.pinned_peer_certificate}) {
    const std::uint64_t length = part.size();
    std::uint8_t length_bytes[8];
    for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<std::uint8_t>(length >> (8 * (7 - i)));
    hash.update(std::span<const std::uint8_t>(length_bytes));
    hash.update(part);
  }
  return hash.finish();
}

struct Cache {
  std::mutex mutex;
  std::map<Sha256Digest, SslContext> contexts;
  std::deque<Sha256Digest> order;  // oldest first
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

std::expected<SslContext, TlsConfigError> shared_pinned_tls_context(TlsRole role, const TlsIdentity& identity) {
  const Sha256Digest key = cache_key(role, identity);
  Cache& shared = cache();
  {
    std::lock_guard lock(shared.mutex);
    if (auto found = shared.contexts.find(key); found != shared.contexts.end()) return found->second;
  }
  // Built outside the lock: decoding a key takes milliseconds, and other records need not wait.
  auto context = make_pinned_tls_context(role, identity);
  if (!context) return context;
  std::lock_guard lock(shared.mutex);
  auto [entry, inserted] = shared.contexts.try_emplace(key, *context);
  if (inserted) {
    shared.order.push_back(key);
    if (shared.order.size() > kMaxCachedTlsContexts) {
      shared.contexts.erase(shared.order.front());
      shared.order.pop_front();
    }
  }
  return entry->second;
}

}  // namespace phonewire
