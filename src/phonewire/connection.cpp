/*
 * Implements the framed property-list exchange and the in-place TLS switch for a DeviceConnection.
 * A frame is a 4-byte big-endian length followed by that many bytes of property list. send_plist
 * writes values as XML frames. read_plist reads the header, bounds it by kMaxFrameLength, reads
 * the body and passes it to decode_answer_frame, which requires a top-level dictionary and turns
 * an "Error" entry into a PhonewireError through answer_error and error_from_device. send_raw
 * writes without framing. Each function fetches the connection's socket afresh, so once start_tls
 * has swapped in a TLS stream, later calls go over TLS.
 */
#include "phonewire/connection.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/tls.hpp"
#include "phonewire/tls_context_cache.hpp"
#include "plist/plist.hpp"
#include "plist/xml.hpp"

namespace phonewire {
namespace {

constexpr const char* kLogTarget = "phonewire";

// Maps a TLS configuration failure to an error case: a missing private key becomes PemParseFailed,
// a refused peer certificate becomes TlsBuilderFailed, and refused anchors or identities become
// TlsError.
PhonewireError tls_config_error(const TlsConfigError& error) {
  switch (error.kind) {
    case TlsConfigError::Kind::no_private_key:
      return PhonewireError::pem_parse_failed(error.detail);
    case TlsConfigError::Kind::peer_refused:
      return PhonewireError::tls_builder_failed(error.detail);
    case TlsConfigError::Kind::anchor_refused:
    case TlsConfigError::Kind::identity_refused:
      break;
  }
  // Also reached by any kind value the switch does not list, so every input yields TlsError at
  // worst.
  return PhonewireError::tls_error(error.detail);
}

}  // namespace

// A string "Error" is used as is. An integer "Error" is replaced by "ErrorString" when that entry
// is a string, and otherwise by the number's own text. Any other value type is reported as an
// unexpected response rather than being matched.
std::optional<PhonewireError> answer_error(const plist::Dictionary& answer) {
  const plist::Value* error = answer.find("Error");
  if (error == nullptr) return std::nullopt;
  std::string text;
  if (const auto* s = error->as_string()) {
    text = *s;
  } else if (const auto* number = error->as_integer()) {
    const auto* detail = answer.find("ErrorString");
    text = detail != nullptr && detail->as_string() != nullptr ? *detail->as_string() : number->to_string();
  } else {
    KLOG(error, kLogTarget,
         fmt::format("Error is not a string or integer from read_plist: {}", plist::to_debug_string(*error)));
    return PhonewireError::unexpected_response("error value is not a string or integer");
  }
  // Known texts such as "DeviceLocked" or "InternalError" map to their own cases first. Only
  // unrecognised texts fall through to UnknownErrorType.
  if (auto known = error_from_device(text, answer)) return known;
  // For example, Error "Foo" with ErrorDescription "bar" becomes UnknownErrorType carrying "Foo
  // (bar)".
  if (const auto* description = answer.find("ErrorDescription"); description && description->as_string()) {
    return PhonewireError::unknown_error_type(fmt::format("{} ({})", text, *description->as_string()));
  }
  return PhonewireError::unknown_error_type(std::move(text));
}

// A parse failure and a non-dictionary top level both become Plist errors. The message for a
// non-dictionary names the kind that was found.
PhonewireResult<plist::Dictionary> decode_answer_frame(std::span<const std::uint8_t> body) {
  auto value = plist::read(body);
  if (!value) return std::unexpected(PhonewireError::plist(value.error()));
  auto* dict = value->as_dictionary();
  if (dict == nullptr) {
    return std::unexpected(PhonewireError::plist(
        plist::Error{fmt::format("expected a dictionary, found {}", plist::kind_name(value->kind()))}));
  }
  KLOG(debug, kLogTarget, fmt::format("Received plist: {}", plist::to_debug_string(*value)));
  // A well-formed answer that carries "Error" is still returned as a failure, so callers only ever
  // see dictionaries without an error.
  if (auto error = answer_error(*dict)) return std::unexpected(std::move(*error));
  return std::move(*dict);
}

asio::awaitable<PhonewireResult<plist::Dictionary>> read_plist(DeviceConnection& connection) {
  DeviceSocket* socket = connection.socket();
  // Also covers a connection whose socket was consumed by a failed start_tls handshake.
  if (socket == nullptr) co_return std::unexpected(PhonewireError(PhonewireError::Kind::NoEstablishedConnection));
  KLOG(debug, kLogTarget, "Reading response size");
  std::array<std::uint8_t, 4> size_bytes{};
  if (auto read = co_await read_exact(*socket, size_bytes); !read) {
    co_return std::unexpected(PhonewireError::socket(read.error()));
  }
  // Big-endian decode; for example, header bytes 00 00 01 2C give 300.
  const std::uint32_t length = (std::uint32_t{size_bytes[0]} << 24) | (std::uint32_t{size_bytes[1]} << 16) |
                               (std::uint32_t{size_bytes[2]} << 8) | size_bytes[3];
  // Checked before the body buffer is sized, so a corrupt or hostile header cannot request an
  // allocation of up to 4 GiB.
  if (length > kMaxFrameLength) {
    co_return std::unexpected(PhonewireError::plist(
        plist::Error{fmt::format("frame length {} exceeds the limit of {} bytes", length, kMaxFrameLength)}));
  }
  // read_exact must fill the whole body; if the stream ends early, the result is an unexpected-EOF
  // socket error.
  std::vector<std::uint8_t> body(length);
  if (auto read = co_await read_exact(*socket, body); !read) {
    co_return std::unexpected(PhonewireError::socket(read.error()));
  }
  co_return decode_answer_frame(body);
}

asio::awaitable<PhonewireResult<void>> send_plist(DeviceConnection& connection, const plist::Value& value) {
  DeviceSocket* socket = connection.socket();
  if (socket == nullptr) co_return std::unexpected(PhonewireError(PhonewireError::Kind::NoEstablishedConnection));
  KLOG(debug, kLogTarget, fmt::format("Sending plist: {}", plist::to_debug_string(value)));
  auto xml = plist::write_xml(value);
  if (!xml) co_return std::unexpected(PhonewireError::plist(xml.error()));
  // The size is bounded before it is narrowed to 32 bits, so the cast on the next line cannot
  // truncate.
  if (xml->size() > kMaxFrameLength) {
    co_return std::unexpected(PhonewireError::plist(plist::Error{"property list too large for one frame"}));
  }
  const auto length = static_cast<std::uint32_t>(xml->size());
  // Big-endian encode, the inverse of read_plist's decode; for example, a 300-byte XML body gives
  // header bytes 00 00 01 2C.
  const std::array<std::uint8_t, 4> size_bytes{static_cast<std::uint8_t>(length >> 24),
                                               static_cast<std::uint8_t>(length >> 16),
                                               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // Header and body go out as two writes. The flush afterwards makes sure the whole frame is
  // handed on before the coroutine returns.
  if (auto sent = co_await write_all(*socket, size_bytes); !sent) co_return std::unexpected(PhonewireError::socket(sent.error()));
  const Bytes text(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size());
  if (auto sent = co_await write_all(*socket, text); !sent) co_return std::unexpected(PhonewireError::socket(sent.error()));
  if (auto flushed = co_await socket->flush(); !flushed) co_return std::unexpected(PhonewireError::socket(flushed.error()));
  co_return PhonewireResult<void>{};
}

asio::awaitable<PhonewireResult<void>> send_raw(DeviceConnection& connection, Bytes bytes) {
  DeviceSocket* socket = connection.socket();
  if (socket == nullptr) co_return std::unexpected(PhonewireError(PhonewireError::Kind::NoEstablishedConnection));
  // Ceiling division: 150000 bytes with 65536-byte chunks gives 3 chunks of 65536, 65536 and 18928
  // bytes. An empty input gives 0 chunks and only the flush runs.
  const std::size_t chunks = (bytes.size() + kRawChunkSize - 1) / kRawChunkSize;
  for (std::size_t index = 0; index < chunks; ++index) {
    KLOG(trace, kLogTarget, fmt::format("Writing {}/{}", index, chunks - 1));
    // The last chunk is clipped to the bytes that remain, so subspan never reaches past the end.
    const auto chunk = bytes.subspan(index * kRawChunkSize, std::min(kRawChunkSize, bytes.size() - index * kRawChunkSize));
    if (auto sent = co_await write_all(*socket, chunk); !sent) co_return std::unexpected(PhonewireError::socket(sent.error()));
  }
  if (auto flushed = co_await socket->flush(); !flushed) co_return std::unexpected(PhonewireError::socket(flushed.error()));
  co_return PhonewireResult<void>{};
}

// The order of steps decides what state a failure leaves behind. A failed configuration returns
// before the socket is taken, so the connection stays in the clear. A failed handshake has already
// consumed the socket, so the connection is left without one.
asio::awaitable<PhonewireResult<void>> start_tls(DeviceConnection& connection, const pairing::PairingFile& pairing_file,
                                                 bool legacy) {
  if (!connection.has_socket()) co_return std::unexpected(PhonewireError(PhonewireError::Kind::NoEstablishedConnection));
  if (legacy) {
    KLOG(warn, kLogTarget,
         "Device is a legacy device (before iOS 5) whose old SSL versions are not supported; the connection will fail");
  }
  ensure_crypto_provider();
  // The identity bundles the pair record's host certificate and key with its root and device
  // certificates; the shared cache supplies a context pinned to these.
  auto context = shared_pinned_tls_context(
      TlsRole::client, TlsIdentity{pairing_file.host_certificate, pairing_file.host_private_key,
                                   pairing_file.root_certificate, pairing_file.device_certificate});
  if (!context) co_return std::unexpected(tls_config_error(context.error()));
  // take_socket moves the stream out of the connection; it is only put back, wrapped in TLS, on
  // success.
  auto stream = co_await tls_handshake(connection.take_socket(), std::move(*context), TlsRole::client, "Device");
  if (!stream) {
    // A peer that refuses the handshake becomes a TlsError with its reason. Any other failure is
    // logged and reported as the underlying IO error.
    if (stream.error().peer_refused) co_return std::unexpected(PhonewireError::tls_error(stream.error().reason));
    KLOG(warn, kLogTarget, "TLS handshake with the device failed", {"reason", stream.error().reason});
    co_return std::unexpected(PhonewireError::socket(stream.error().io));
  }
  connection.set_socket(std::move(*stream));
  co_return PhonewireResult<void>{};
}

}  // namespace phonewire
