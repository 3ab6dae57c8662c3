#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "phonewire/device_socket.hpp"

struct ssl_ctx_st;

namespace phonewire {

using SslContext = std::shared_ptr<ssl_ctx_st>;

enum class TlsRole { client, server };

// Why a TLS handshake failed: the I/O error when the stream itself failed, and a readable
// reason (the peer's alert, a refused certificate, OpenSSL's own text).
struct TlsHandshakeError {
  std::error_code io;
  std::string reason;
  // True when our certificate check refused the peer.
  bool peer_refused = false;
};

// Runs a TLS handshake over `inner` with the given context and returns the encrypted stream,
// which owns `inner`. On failure the inner stream is closed with the attempt. A non-empty
// `server_name` is sent as the client's SNI.
asio::awaitable<std::expected<DeviceSocketPtr, TlsHandshakeError>> tls_handshake(DeviceSocketPtr inner,
                                                                                 SslContext context, TlsRole role,
                                                                                 std::string server_name = {});

// Records, for the handshake running on the given store context, why the peer was refused; the
// handshake error then carries this text. For certificate-check callbacks.
void set_peer_refusal_reason(void* x509_store_ctx, std::string reason);

}  // namespace phonewire
