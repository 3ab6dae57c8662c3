#pragma once

#include <cstddef>
#include <expected>

#include "phonewire/tls.hpp"

namespace phonewire {

// Most contexts kept at once, one per pair record and role in use: a context holds decoded
// certificates and a key, some kilobytes. Past it the longest-kept one is let go.
inline constexpr std::size_t kMaxCachedTlsContexts = 2048;

// The context for `role` and `identity`, built on first use and shared from then on by every TLS
// session with the same pair record, so its certificates and key are decoded once. A context is
// never changed after it is built, so sessions on any thread may share it. Failures are not kept:
// a record that cannot be used is tried again each time.
std::expected<SslContext, TlsConfigError> shared_pinned_tls_context(TlsRole role, const TlsIdentity& identity);

}  // namespace phonewire
