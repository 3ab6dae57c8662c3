#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "plist/error.hpp"
#include "plist/value.hpp"

namespace phonewire {

// Each error type renders a display text (the message users and logs see) and a debug text
// (its case name with its carried values, for diagnostics).

// Failures of the multiplexer protocol.
struct UsbmuxdError {
  enum class Kind : std::uint8_t {
    ConnectionRefused,
    BadCommand,
    BadDevice,
    BadVersion,
    MissingField,
    UnexpectedFieldType,
    UnknownMessageType,
  };
  Kind kind;
  // The field name (MissingField, UnexpectedFieldType) or the message type (UnknownMessageType).
  std::string text;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const UsbmuxdError&, const UsbmuxdError&) = default;
};

// Failures of the heartbeat service.
struct HeartbeatError {
  enum class Kind : std::uint8_t { SleepyTime, Timeout };
  Kind kind;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const HeartbeatError&, const HeartbeatError&) = default;
};

// Failures of the tunnel's packet framing.
struct CdTunnelError {
  enum class Kind : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };
  Kind kind;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const CdTunnelError&, const CdTunnelError&) = default;
};

// Failures of RemoteXPC and its HTTP/2 transport.
struct XpcError {
  enum class Kind : std::uint8_t {
    UnknownFrame,         // number: frame type (8-bit)
    UnknownHttpSetting,   // number: setting identifier (16-bit)
    UninitializedStreamId,
    UnknownXpcType,       // number: type tag (32-bit)
    MalformedXpc,
    InvalidXpcMagic,
    UnexpectedXpcVersion,
    InvalidCString,
    HttpStreamReset,
    HttpGoAway,           // text
  };
  Kind kind;
  std::uint32_t number = 0;
  std::string text;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const XpcError&, const XpcError&) = default;
};

// Failures of the instruments protocol.
struct DvtError {
  enum class Kind : std::uint8_t {
    NsKeyedArchiveError,  // archive_error: the keyed-archive decoder's error
    UnknownAuxValueType,  // code: the type word
    UnknownChannel,       // code: the channel code
    DisableMemoryLimitFailed,
  };
  Kind kind;
  std::uint32_t code = 0;
  plist::Error archive_error;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const DvtError&, const DvtError&) = default;
};

// A lower-level failure from another library (PEM, TLS, JSON, address parsing, HTTP, text
// conversion), kept as that library's message.
struct LibraryError {
  std::string message;
  friend bool operator==(const LibraryError&, const LibraryError&) = default;
};

// The lower-level error a PhonewireError wraps.
using ErrorSource = std::variant<std::error_code, plist::Error, LibraryError>;

// The one error type of every device-protocol operation.
class PhonewireError {
 public:
  // In declared order; the numbering is part of the diagnostics format.
  enum class Kind : std::uint8_t {
    Socket,
    PemParseFailed,
    TlsError,
    TlsBuilderFailed,
    Timeout,
    Plist,
    Utf8,
    Utf8Error,
    Json,
    AddrParseError,
    NotEnoughBytes,
    IntegerOverflow,
    HttpError,
    UnexpectedResponse,
    GetProhibited,
    UnknownErrorType,
    InternalError,
    SessionInactive,
    InvalidHostID,
    NoEstablishedConnection,
    NotFound,
    ServiceNotFound,
    DeviceNotFound,
    DeviceLocked,
    DeveloperModeNotEnabled,
    UnsupportedWatchKey,
    MalformedCommand,
    CanceledByUser,
    BadBuildManifest,
    ImageNotMounted,
    PairingDialogResponsePending,
    UserDeniedPairing,
    PasswordProtected,
    FfiInvalidArg,
    FfiInvalidString,
    FfiBufferTooSmall,
    Heartbeat,
    CdTunnel,
    Usbmuxd,
    Xpc,
    Dvt,
  };

  // The cases that carry nothing. Cases that carry values are made by the functions below.
  PhonewireError(Kind kind);  // NOLINT: implicit on purpose
  PhonewireError(UsbmuxdError error);
  PhonewireError(HeartbeatError error);
  PhonewireError(CdTunnelError error);
  PhonewireError(XpcError error);
  PhonewireError(DvtError error);

  static PhonewireError socket(std::error_code error);
  static PhonewireError pem_parse_failed(std::string message);
  static PhonewireError tls_error(std::string message);
  static PhonewireError tls_builder_failed(std::string message);
  static PhonewireError plist(plist::Error error);
  static PhonewireError utf8(std::string message);
  static PhonewireError json(std::string message);
  static PhonewireError addr_parse_error(std::string message);
  static PhonewireError not_enough_bytes(std::size_t expected, std::size_t received);
  static PhonewireError http_error(std::string message);
  static PhonewireError unexpected_response(std::string text);
  static PhonewireError unknown_error_type(std::string text);
  static PhonewireError internal_error(std::string detail);
  static PhonewireError ffi_buffer_too_small(std::size_t given, std::size_t needed);

  Kind kind() const { return kind_; }
  // The carried text of UnexpectedResponse, UnknownErrorType and InternalError; null otherwise.
  const std::string* text() const;
  // The nested error of the wrapping cases; null otherwise.
  template <typename Nested>
  const Nested* nested() const { return std::get_if<Nested>(&payload_); }

  std::string display() const;
  std::string debug() const;
  // The wrapped lower-level error: for Socket, PemParseFailed, TlsError, TlsBuilderFailed, Plist,
  // Utf8, Json, AddrParseError, HttpError, and Dvt's keyed-archive error. None otherwise.
  std::optional<ErrorSource> source() const;

  friend bool operator==(const PhonewireError&, const PhonewireError&) = default;

 private:
  struct Sizes {
    std::size_t first = 0;
    std::size_t second = 0;
    friend bool operator==(const Sizes&, const Sizes&) = default;
  };
  using Payload = std::variant<std::monostate, std::error_code, plist::Error, LibraryError, std::string, Sizes,
                               UsbmuxdError, HeartbeatError, CdTunnelError, XpcError, DvtError>;
  PhonewireError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <typename T>
using PhonewireResult = std::expected<T, PhonewireError>;

// The display text of an error.
inline std::string format_phonewire_error(const PhonewireError& error) { return error.display(); }
// The wrapped lower-level error, or none.
inline std::optional<ErrorSource> phonewire_error_source(const PhonewireError& error) { return error.source(); }

// Maps the error text of a service answer (and the whole answer, for its details) to the case it
// names, or none when the text is not one of the known ones.
std::optional<PhonewireError> error_from_device(std::string_view text, const plist::Dictionary& answer);

}  // namespace phonewire
