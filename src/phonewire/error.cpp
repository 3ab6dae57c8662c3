/*
 * Renders PhonewireError and its nested protocol errors as display and debug text, exposes the
 * wrapped lower-level error, and maps device answer texts to error cases. Case names and display
 * strings come from tables indexed by enum value, so each table must list its enum's values in
 * declared order. Cases that carry values can only be made through the factory functions, because
 * the Kind-only constructor rejects them. This guarantees that display, debug and source find the
 * payload type they expect in each case.
 */
#include "phonewire/error.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/panic.hpp"

namespace phonewire {
namespace {

using korvane::base::debug_quoted;

// Indexes by the enum's underlying value. The array must hold exactly one name per enumerator, in
// declared order.
template <typename Enum, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, Enum kind) {
  return names[static_cast<std::size_t>(kind)];
}

constexpr std::array<std::string_view, 7> kUsbmuxdNames = {
    "ConnectionRefused", "BadCommand", "BadDevice", "BadVersion", "MissingField", "UnexpectedFieldType",
    "UnknownMessageType"};
constexpr std::array<std::string_view, 2> kHeartbeatNames = {"SleepyTime", "Timeout"};
constexpr std::array<std::string_view, 3> kCdTunnelNames = {"PacketTooShort", "InvalidMagic", "SizeMismatch"};
constexpr std::array<std::string_view, 10> kXpcNames = {
    "UnknownFrame",    "UnknownHttpSetting", "UninitializedStreamId", "UnknownXpcType", "MalformedXpc",
    "InvalidXpcMagic", "UnexpectedXpcVersion", "InvalidCString",      "HttpStreamReset", "HttpGoAway"};
constexpr std::array<std::string_view, 4> kDvtNames = {"NsKeyedArchiveError", "UnknownAuxValueType",
                                                       "UnknownChannel", "DisableMemoryLimitFailed"};

using K = PhonewireError::Kind;

// Entry of kCases, which the Kind value indexes directly. An empty display string marks a case
// whose text display() builds from its payload.
struct CaseText {
  std::string_view name;
  std::string_view display;
};

// Name and display text of every case, in declared order. Display texts with placeholders and
// those of the wrapping cases are built in display().
constexpr std::array<CaseText, 41> kCases = {{
    {"Socket", "device socket io failed"},
    {"PemParseFailed", "PEM parse failed"},
    {"TlsError", "TLS error"},
    {"TlsBuilderFailed", "TLS verification build failed"},
    {"Timeout", "Operation Timeout"},
    {"Plist", "io on plist"},
    {"Utf8", "can't convert bytes to utf8"},
    {"Utf8Error", "failed to parse bytes as valid utf8"},
    {"Json", "JSON serialization failed"},
    {"AddrParseError", "cannot parse string as IpAddr"},
    {"NotEnoughBytes", ""},
    {"IntegerOverflow", "integer overflow"},
    {"HttpError", "HTTP request to a remote service failed"},
    {"UnexpectedResponse", ""},
    {"GetProhibited", "this request was prohibited"},
    {"UnknownErrorType", ""},
    {"InternalError", "internal error"},
    {"SessionInactive", "no SSL session is active"},
    {"InvalidHostID", "device does not have pairing file"},
    {"NoEstablishedConnection", "no established connection"},
    {"NotFound", "not found"},
    {"ServiceNotFound", "service not found"},
    {"DeviceNotFound", "device not found"},
    {"DeviceLocked", "device locked"},
    {"DeveloperModeNotEnabled", "Developer mode is not enabled"},
    {"UnsupportedWatchKey", "unsupported watch key"},
    {"MalformedCommand", "malformed command"},
    {"CanceledByUser", "canceled by user"},
    {"BadBuildManifest", "bad build manifest"},
    {"ImageNotMounted", "image not mounted"},
    {"PairingDialogResponsePending", "pairing trust dialog pending"},
    {"UserDeniedPairing", "user denied pairing trust"},
    {"PasswordProtected", "device is locked"},
    {"FfiInvalidArg", "invalid arguments were passed"},
    {"FfiInvalidString", "invalid string was passed"},
    {"FfiBufferTooSmall", ""},
    {"Heartbeat", ""},
    {"CdTunnel", ""},
    {"Usbmuxd", ""},
    {"Xpc", ""},
    {"Dvt", ""},
}};

// Debug text for a Socket error, listing the error_code's category name, numeric value and
// message.
std::string io_debug(std::error_code error) {
  return fmt::format("IoError {{ category: {}, code: {}, message: {} }}", debug_quoted(error.category().name()),
                     error.value(), debug_quoted(error.message()));
}

}  // namespace

std::string UsbmuxdError::display() const {
  switch (kind) {
    case Kind::ConnectionRefused: return "device refused connection";
    case Kind::BadCommand: return "bad command";
    case Kind::BadDevice: return "bad device";
    case Kind::BadVersion: return "usb bad version";
    case Kind::MissingField: return "request missing required field: " + text;
    case Kind::UnexpectedFieldType: return "request field had an unexpected type: " + text;
    case Kind::UnknownMessageType: return "unknown or unsupported MessageType: " + text;
  }
  return {};
}

// Relies on MissingField, UnexpectedFieldType and UnknownMessageType being the last enumerators;
// these are the kinds that carry text. A kind before them renders as its bare name.
std::string UsbmuxdError::debug() const {
  std::string name(name_of(kUsbmuxdNames, kind));
  if (kind >= Kind::MissingField) return name + "(" + debug_quoted(text) + ")";
  return name;
}

// Any kind other than SleepyTime renders as the timeout text.
std::string HeartbeatError::display() const {
  return kind == Kind::SleepyTime ? "device went to sleep" : "heartbeat timeout";
}
std::string HeartbeatError::debug() const { return std::string(name_of(kHeartbeatNames, kind)); }

std::string CdTunnelError::display() const {
  switch (kind) {
    case Kind::PacketTooShort: return "CDTunnel packet too short";
    case Kind::InvalidMagic: return "CDTunnel packet invalid magic";
    case Kind::SizeMismatch: return "proclaimed packet size does not match actual size";
  }
  return {};
}
std::string CdTunnelError::debug() const { return std::string(name_of(kCdTunnelNames, kind)); }

std::string XpcError::display() const {
  switch (kind) {
    case Kind::UnknownFrame: return fmt::format("unknown http frame type: {}", number);
    case Kind::UnknownHttpSetting: return fmt::format("unknown http setting type: {}", number);
    case Kind::UninitializedStreamId: return "uninitialized stream ID";
    case Kind::UnknownXpcType: return fmt::format("unknown XPC type: {}", number);
    case Kind::MalformedXpc: return "malformed XPC message";
    case Kind::InvalidXpcMagic: return "invalid XPC magic";
    case Kind::UnexpectedXpcVersion: return "unexpected XPC version";
    case Kind::InvalidCString: return "invalid C string";
    case Kind::HttpStreamReset: return "stream reset";
    case Kind::HttpGoAway: return "go away packet received: " + text;
  }
  return {};
}

// Only the kinds that carry a value append it. For example, UnknownFrame with number 9 renders as
// "UnknownFrame(9)".
std::string XpcError::debug() const {
  std::string name(name_of(kXpcNames, kind));
  switch (kind) {
    case Kind::UnknownFrame:
    case Kind::UnknownHttpSetting:
    case Kind::UnknownXpcType: return fmt::format("{}({})", name, number);
    case Kind::HttpGoAway: return name + "(" + debug_quoted(text) + ")";
    default: return name;
  }
}

std::string DvtError::display() const {
  switch (kind) {
    case Kind::NsKeyedArchiveError: return "NSKeyedArchive error";
    case Kind::UnknownAuxValueType: return fmt::format("Unknown aux value type: {}", code);
    case Kind::UnknownChannel: return fmt::format("unknown channel: {}", code);
    case Kind::DisableMemoryLimitFailed: return "disable memory limit failed";
  }
  return {};
}

// The keyed-archive kind shows the decoder's message in quotes, and the two code-carrying kinds
// show their code; the others show only the name.
std::string DvtError::debug() const {
  std::string name(name_of(kDvtNames, kind));
  switch (kind) {
    case Kind::NsKeyedArchiveError: return name + "(" + debug_quoted(archive_error.message) + ")";
    case Kind::UnknownAuxValueType:
    case Kind::UnknownChannel: return fmt::format("{}({})", name, code);
    default: return name;
  }
}

// Payload stays monostate here. Any kind that carries values panics, because display(), debug()
// and source() would otherwise use std::get on a payload that is not there. Kinds such as Timeout,
// Utf8Error and IntegerOverflow are built through this constructor.
PhonewireError::PhonewireError(Kind kind) : kind_(kind) {
  switch (kind) {
    case K::Socket: case K::PemParseFailed: case K::TlsError: case K::TlsBuilderFailed: case K::Plist:
    case K::Utf8: case K::Json: case K::AddrParseError: case K::NotEnoughBytes: case K::HttpError:
    case K::UnexpectedResponse: case K::UnknownErrorType: case K::InternalError: case K::FfiBufferTooSmall:
    case K::Heartbeat: case K::CdTunnel: case K::Usbmuxd: case K::Xpc: case K::Dvt:
      korvane::base::panic(fmt::format("PhonewireError::{} needs its carried values", kCases[static_cast<std::size_t>(kind)].name));
    default: break;
  }
}

// The wrapping constructors set the kind from the nested type, so a Usbmuxd error always holds a
// UsbmuxdError, and likewise for the other wrapped types.
PhonewireError::PhonewireError(UsbmuxdError error) : kind_(K::Usbmuxd), payload_(std::move(error)) {}
PhonewireError::PhonewireError(HeartbeatError error) : kind_(K::Heartbeat), payload_(error) {}
PhonewireError::PhonewireError(CdTunnelError error) : kind_(K::CdTunnel), payload_(error) {}
PhonewireError::PhonewireError(XpcError error) : kind_(K::Xpc), payload_(std::move(error)) {}
PhonewireError::PhonewireError(DvtError error) : kind_(K::Dvt), payload_(std::move(error)) {}

PhonewireError PhonewireError::socket(std::error_code error) { return {K::Socket, error}; }
PhonewireError PhonewireError::pem_parse_failed(std::string message) {
  return {K::PemParseFailed, LibraryError{std::move(message)}};
}
PhonewireError PhonewireError::tls_error(std::string message) { return {K::TlsError, LibraryError{std::move(message)}}; }
PhonewireError PhonewireError::tls_builder_failed(std::string message) {
  return {K::TlsBuilderFailed, LibraryError{std::move(message)}};
}
PhonewireError PhonewireError::plist(plist::Error error) { return {K::Plist, std::move(error)}; }
PhonewireError PhonewireError::utf8(std::string message) { return {K::Utf8, LibraryError{std::move(message)}}; }
PhonewireError PhonewireError::json(std::string message) { return {K::Json, LibraryError{std::move(message)}}; }
PhonewireError PhonewireError::addr_parse_error(std::string message) {
  return {K::AddrParseError, LibraryError{std::move(message)}};
}
// Stored as {expected, received}; display prints them in that order.
PhonewireError PhonewireError::not_enough_bytes(std::size_t expected, std::size_t received) {
  return {K::NotEnoughBytes, Sizes{expected, received}};
}
PhonewireError PhonewireError::http_error(std::string message) {
  return {K::HttpError, LibraryError{std::move(message)}};
}
PhonewireError PhonewireError::unexpected_response(std::string text) { return {K::UnexpectedResponse, std::move(text)}; }
PhonewireError PhonewireError::unknown_error_type(std::string text) { return {K::UnknownErrorType, std::move(text)}; }
PhonewireError PhonewireError::internal_error(std::string detail) { return {K::InternalError, std::move(detail)}; }
// Stored as {given, needed}, the reverse of the order display prints them in.
PhonewireError PhonewireError::ffi_buffer_too_small(std::size_t given, std::size_t needed) {
  return {K::FfiBufferTooSmall, Sizes{given, needed}};
}

// Non-null only for the cases whose payload is a plain string: UnexpectedResponse,
// UnknownErrorType and InternalError.
const std::string* PhonewireError::text() const { return std::get_if<std::string>(&payload_); }

std::string PhonewireError::display() const {
  switch (kind_) {
    case K::NotEnoughBytes: {
      auto sizes = std::get<Sizes>(payload_);
      return fmt::format("not enough bytes, expected {}, got {}", sizes.first, sizes.second);
    }
    // Dereferences text() without a check; the factories guarantee a string payload for these two
    // kinds.
    case K::UnexpectedResponse: return "unexpected response from device: " + *text();
    case K::UnknownErrorType: return "unknown error `" + *text() + "` returned from device";
    // Prints needed before given. For example, ffi_buffer_too_small(8, 32) reads "buffer passed is
    // too small - needs 32, got 8".
    case K::FfiBufferTooSmall: {
      auto sizes = std::get<Sizes>(payload_);
      return fmt::format("buffer passed is too small - needs {}, got {}", sizes.second, sizes.first);
    }
    case K::Heartbeat: return std::get<HeartbeatError>(payload_).display();
    case K::CdTunnel: return std::get<CdTunnelError>(payload_).display();
    case K::Usbmuxd: return std::get<UsbmuxdError>(payload_).display();
    case K::Xpc: return std::get<XpcError>(payload_).display();
    case K::Dvt: return std::get<DvtError>(payload_).display();
    // Every remaining kind, including InternalError, uses the fixed table text, and any carried
    // string is left out.
    default: return std::string(kCases[static_cast<std::size_t>(kind_)].display);
  }
}

// Builds the case name followed by the carried values in parentheses. For example,
// not_enough_bytes(4, 2) gives "NotEnoughBytes(4, 2)" and a wrapped heartbeat gives
// "Heartbeat(SleepyTime)".
std::string PhonewireError::debug() const {
  std::string name(kCases[static_cast<std::size_t>(kind_)].name);
  auto carried = std::visit(
      [](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        // A monostate payload yields an empty string, so a case with nothing carried is shown as
        // its bare name.
        if constexpr (std::is_same_v<T, std::monostate>) return {};
        else if constexpr (std::is_same_v<T, std::error_code>) return io_debug(payload);
        else if constexpr (std::is_same_v<T, plist::Error>) return "PlistError(" + debug_quoted(payload.message) + ")";
        else if constexpr (std::is_same_v<T, LibraryError>) return debug_quoted(payload.message);
        else if constexpr (std::is_same_v<T, std::string>) return debug_quoted(payload);
        else if constexpr (std::is_same_v<T, Sizes>) return fmt::format("{}, {}", payload.first, payload.second);
        else return payload.debug();
      },
      payload_);
  return carried.empty() ? name : name + "(" + carried + ")";
}

// Exposes the nested library or IO error only for the kinds that wrap one. The string-carrying and
// size-carrying kinds return none.
std::optional<ErrorSource> PhonewireError::source() const {
  switch (kind_) {
    case K::Socket: return std::get<std::error_code>(payload_);
    case K::Plist: return std::get<plist::Error>(payload_);
    case K::PemParseFailed:
    case K::TlsError:
    case K::TlsBuilderFailed:
    case K::Utf8:
    case K::Json:
    case K::AddrParseError:
    case K::HttpError: return std::get<LibraryError>(payload_);
    case K::Dvt: {
      const auto& dvt = std::get<DvtError>(payload_);
      // Among the Dvt kinds, only the keyed-archive one wraps a lower-level error.
      if (dvt.kind == DvtError::Kind::NsKeyedArchiveError) return dvt.archive_error;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Checks run in a fixed order: phrase searches first, then exact names, then InternalError with
// its detail. A text matching none of them returns none, and answer_error then turns it into
// UnknownErrorType.
std::optional<PhonewireError> error_from_device(std::string_view text, const plist::Dictionary& answer) {
  // These are substring searches, so the phrase matches anywhere inside a longer error text.
  if (text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) return K::CanceledByUser;
  if (text.find("Developer mode is not enabled.") != std::string_view::npos) return K::DeveloperModeNotEnabled;

  static constexpr std::pair<std::string_view, K> kNamed[] = {
      {"DeviceLocked", K::DeviceLocked},
      {"GetProhibited", K::GetProhibited},
      {"InvalidHostID", K::InvalidHostID},
      {"SessionInactive", K::SessionInactive},
      {"MalformedCommand", K::MalformedCommand},
      {"UserDeniedPairing", K::UserDeniedPairing},
      {"PasswordProtected", K::PasswordProtected},
      {"UnsupportedWatchKey", K::UnsupportedWatchKey},
      {"PairingDialogResponsePending", K::PairingDialogResponsePending},
  };
  // Exact, whole-text comparison; a name embedded in a longer text does not match.
  for (const auto& [name, kind] : kNamed)
    if (text == name) return kind;

  if (text == "InternalError") {
    // Used when the answer has no string "DetailedError", so the resulting InternalError always
    // carries some text.
    std::string detail = "No context";
    if (const plist::Value* detailed = answer.find("DetailedError"); detailed != nullptr && detailed->as_string())
      detail = *detailed->as_string();
    // An internal error whose detail mentions a missing device-map entry is reported as
    // ImageNotMounted instead.
    if (detail.find("There is no matching entry in the device map for") != std::string::npos) return K::ImageNotMounted;
    return PhonewireError::internal_error(std::move(detail));
  }
  return std::nullopt;
}

}  // namespace phonewire
