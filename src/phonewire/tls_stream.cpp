#include "phonewire/tls_stream.hpp"

#include <array>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/async/async_mutex.hpp"
#include "phonewire/pairing/openssl_handles.hpp"

namespace phonewire {
namespace {

// Bytes handed to OpenSSL per write call, and read from the inner stream per fill.
constexpr std::size_t kChunkSize = 16 * 1024;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The ex-data slot holding a handshake's refusal reason (a std::string owned by the stream).
int refusal_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}


class TlsSocket final : public DeviceSocket {
 public:
  TlsSocket(DeviceSocketPtr inner, SslContext context, SslPtr ssl)
      : inner_(std::move(inner)), context_(std::move(context)), ssl_(std::move(ssl)) {}

  // Runs the handshake to completion.
  asio::awaitable<std::expected<void, TlsHandshakeError>> handshake() {
    for (;;) {
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl_.get());
      if (auto sent = co_await hand_on_owed(); !sent) co_return std::unexpected(TlsHandshakeError{sent.error(), "stream failed"});
      if (result == 1) co_return std::expected<void, TlsHandshakeError>{};
      const int error = SSL_get_error(ssl_.get(), result);
      if (error != SSL_ERROR_WANT_READ) co_return std::unexpected(failure());
      auto got = co_await inner_->read(incoming_);
      if (!got) co_return std::unexpected(TlsHandshakeError{got.error(), "stream failed during the handshake"});
      feed(*got);
      if (*got == 0) {
        co_return std::unexpected(TlsHandshakeError{std::make_error_code(std::errc::connection_aborted),
                                                    "stream ended during the handshake"});
      }
    }
  }

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
      auto decrypted = try_read(buffer);
      if (!decrypted) co_return std::unexpected(decrypted.error());
      if (*decrypted) co_return **decrypted;
      // Answers to messages after the handshake (a request for our certificate, a renegotiation)
      // go out before we wait for more.
      if (BIO_ctrl_pending(SSL_get_wbio(ssl_.get())) > 0) {
        if (auto sent = co_await hand_on_answers(); !sent) co_return std::unexpected(sent.error());
      }
      auto got = co_await inner_->read(incoming_);
      if (!got) co_return std::unexpected(got.error());
      if (*got == 0) co_return std::size_t{0};
      feed(*got);
    }
  }

  // What the records received so far hold.
  IoResult<std::optional<std::size_t>> try_read(MutableBytes buffer) override {
    if (buffer.empty()) return std::size_t{0};
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got) == 1) return got;
    const int error = SSL_get_error(ssl_.get(), 0);
    if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (error != SSL_ERROR_WANT_READ) return std::unexpected(std::make_error_code(std::errc::protocol_error));
    return std::nullopt;
  }

  asio::awaitable<IoResult<std::size_t>> write(Bytes bytes) override {
    if (bytes.empty()) co_return std::size_t{0};
    auto written = encrypt(bytes);
    if (!written) co_return written;
    if (auto sent = co_await hand_on_owed(); !sent) co_return std::unexpected(sent.error());
    co_return written;
  }

  // Encrypts the bytes when what was encrypted before has been handed on; the new record is
  // handed on as far as the inner stream takes it at once, and `flush` hands on the rest.
  IoResult<std::size_t> try_write(Bytes bytes) override {
    if (bytes.empty()) return std::size_t{0};
    auto clear = try_hand_on_owed();
    if (!clear || !*clear) return clear ? IoResult<std::size_t>(0) : std::unexpected(clear.error());
    auto written = encrypt(bytes);
    if (!written) return written;
    if (auto handed = try_hand_on_owed(); !handed) return std::unexpected(handed.error());
    return written;
  }

  IoResult<bool> try_flush() override {
    auto clear = try_hand_on_owed();
    if (!clear || !*clear) return clear;
    return inner_->try_flush();
  }

  bool is_write_vectored() const override { return false; }

  asio::awaitable<IoResult<void>> flush() override {
    if (auto sent = co_await hand_on_owed(); !sent) co_return sent;
    co_return co_await inner_->flush();
  }

  asio::awaitable<IoResult<void>> shutdown() override {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    if (auto sent = co_await hand_on_owed(); !sent) co_return sent;
    co_return co_await inner_->shutdown();
  }

  std::string describe() const override { return "TLS over " + inner_->describe(); }

  TlsHandshakeError failure() const {
    TlsHandshakeError error;
    error.io = std::make_error_code(std::errc::protocol_error);
    const auto* refusal = static_cast<const std::string*>(SSL_get_ex_data(ssl_.get(), refusal_slot()));
    if (refusal != nullptr && !refusal->empty()) {
      error.reason = *refusal;
      error.peer_refused = true;
    } else {
      error.reason = pairing::openssl_error("TLS handshake failed");
    }
    return error;
  }

  std::string& refusal() { return refusal_; }

 private:
  // Encrypts up to a chunk of `bytes`; the records wait in OpenSSL's output for a hand-on.
  IoResult<std::size_t> encrypt(Bytes bytes) {
    const std::size_t n = std::min(bytes.size(), kChunkSize);
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), bytes.data(), n, &written) != 1) {
      return std::unexpected(std::make_error_code(std::errc::protocol_error));
    }
    return written;
  }

  // Moves what OpenSSL queued for the peer behind the bytes already owed. Called only where no
  // hand-on waits on the inner stream with a view of `outgoing_`: records queued meanwhile stay
  // in OpenSSL's output, in order, until the hand-on takes them.
  void take_output() {
    BIO* out = SSL_get_wbio(ssl_.get());
    while (const std::size_t pending = BIO_ctrl_pending(out)) {
      if (!owes_output()) owed_from_ = owed_to_ = 0;
      if (outgoing_.size() < owed_to_ + pending) outgoing_.resize(owed_to_ + pending);
      const int taken = BIO_read(out, outgoing_.data() + owed_to_, static_cast<int>(pending));
      if (taken <= 0) break;
      owed_to_ += static_cast<std::size_t>(taken);
    }
  }

  bool owes_output() const { return owed_from_ < owed_to_; }
  Bytes owed() const { return Bytes(outgoing_).subspan(owed_from_, owed_to_ - owed_from_); }

  // Hands on what is owed and queued as far as the inner stream takes it at once; true when none
  // is left. Takes nothing while a hand-on waits, which keeps its bytes ahead.
  IoResult<bool> try_hand_on_owed() {
    if (writer_.locked()) return false;
    take_output();
    while (owes_output()) {
      auto taken = inner_->try_write(owed());
      if (!taken) return std::unexpected(taken.error());
      if (*taken == 0) return false;
      owed_from_ += *taken;
    }
    return true;
  }

  // The writing side's hand-on: everything owed goes out, and the records queued while it waits
  // on the inner stream. A call that finds another hand-on under way waits for it first.
  asio::awaitable<IoResult<void>> hand_on_owed() {
    if (!writer_.try_acquire() && !co_await writer_.acquire()) {
      co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    korvane::base::AsyncMutex::Guard held(writer_);
    IoResult<void> sent;
    take_output();
    while (sent && owes_output()) {
      sent = co_await write_all(*inner_, owed());
      if (sent) owed_from_ = owed_to_;
      take_output();
    }
    co_return sent;
  }

  // The read side's hand-on of its answers, behind what was owed before them. A hand-on under
  // way takes them along. Records the writing side queues meanwhile are left to its own
  // hand-on, so that reading goes on as soon as the answers are out.
  asio::awaitable<IoResult<void>> hand_on_answers() {
    if (!writer_.try_acquire()) co_return IoResult<void>{};
    korvane::base::AsyncMutex::Guard held(writer_);
    take_output();
    auto sent = co_await write_all(*inner_, owed());
    if (sent) owed_from_ = owed_to_;
    co_return sent;
  }

  // Feeds OpenSSL the first `count` bytes read into `incoming_`.
  void feed(std::size_t count) {
    if (count > 0) BIO_write(SSL_get_rbio(ssl_.get()), incoming_.data(), static_cast<int>(count));
  }

  DeviceSocketPtr inner_;
  SslContext context_;
  SslPtr ssl_;
  std::string refusal_;
  // Kept from call to call, so reading and writing allocate nothing once they have grown. Every
  // record for the peer, whether a write or a read made it, waits in `outgoing_` between
  // `owed_from_` and `owed_to_` until the inner stream has taken it. Only the holder of `writer_`
  // writes to the inner stream, so two byte streams never interleave there.
  std::vector<std::uint8_t> outgoing_;
  std::size_t owed_from_ = 0;
  std::size_t owed_to_ = 0;
  korvane::base::AsyncMutex writer_;
  std::array<std::uint8_t, kChunkSize> incoming_;
};

}  // namespace

void set_peer_refusal_reason(void* x509_store_ctx, std::string reason) {
  auto* store = static_cast<X509_STORE_CTX*>(x509_store_ctx);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return;
  if (auto* slot = static_cast<std::string*>(SSL_get_ex_data(ssl, refusal_slot()))) *slot = std::move(reason);
}

asio::awaitable<std::expected<DeviceSocketPtr, TlsHandshakeError>> tls_handshake(DeviceSocketPtr inner,
                                                                                 SslContext context, TlsRole role,
                                                                                 std::string server_name) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(context.get()));
  if (!ssl) co_return std::unexpected(TlsHandshakeError{std::make_error_code(std::errc::not_enough_memory), pairing::openssl_error("cannot create a TLS session")});
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  if (role == TlsRole::client) {
    SSL_set_connect_state(ssl.get());
    if (!server_name.empty()) {
      SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name.data());
    }
  } else {
    SSL_set_accept_state(ssl.get());
  }
  SSL* raw = ssl.get();
  auto stream = std::make_unique<TlsSocket>(std::move(inner), std::move(context), std::move(ssl));
  SSL_set_ex_data(raw, refusal_slot(), &stream->refusal());
  auto done = co_await stream->handshake();
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return DeviceSocketPtr(std::move(stream));
}

}  // namespace phonewire
