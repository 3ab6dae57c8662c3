/*
 * Checks the error layer through case tables. error_from_device turns a device's service error
 * text and its answer dictionary into a PhonewireError, or into nothing. display and debug give
 * the user text and the developer text. source exposes the wrapped library error. Each loop adds
 * the input text or the debug text to failure messages, so a failing row can be found.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "phonewire/error.hpp"

namespace phonewire {
namespace {

using K = PhonewireError::Kind;

// Matching of device texts is exact and case-sensitive, so lower case or a trailing space yields
// no error. The canceled-by-user text matches only with its final period, while the developer-mode
// phrase is found anywhere inside a longer text. InternalError reads DetailedError from the
// answer. The image device-map text becomes ImageNotMounted, a missing or non-string value becomes
// internal_error("No context"), and any other string is kept as the detail, even when it is empty.
TEST(ErrorFromDevice, MapsServiceErrorTexts) {
  struct Case {
    std::string text;
    plist::Dictionary answer;
    std::optional<PhonewireError> expected;
  };
  const Case cases[] = {
      {"DeviceLocked", {}, K::DeviceLocked},
      {"PasswordProtected", {}, K::PasswordProtected},
      {"devicelocked", {}, std::nullopt},
      {"DeviceLocked ", {}, std::nullopt},
      {"GetProhibited", {}, K::GetProhibited},
      {"InvalidHostID", {}, K::InvalidHostID},
      {"SessionInactive", {}, K::SessionInactive},
      {"MalformedCommand", {}, K::MalformedCommand},
      {"UserDeniedPairing", {}, K::UserDeniedPairing},
      {"UnsupportedWatchKey", {}, K::UnsupportedWatchKey},
      {"PairingDialogResponsePending", {}, K::PairingDialogResponsePending},
      {"Error Domain=x Code=1 {NSDebugDescription=Canceled by user.}", {}, K::CanceledByUser},
      {"Error Domain=x Code=1 {NSDebugDescription=Canceled by user}", {}, std::nullopt},
      {"prefix Developer mode is not enabled. suffix", {}, K::DeveloperModeNotEnabled},
      {"InternalError",
       {{"DetailedError", "Error: There is no matching entry in the device map for image"}},
       K::ImageNotMounted},
      {"InternalError", {}, PhonewireError::internal_error("No context")},
      {"InternalError", {{"DetailedError", 5}}, PhonewireError::internal_error("No context")},
      {"InternalError", {{"DetailedError", ""}}, PhonewireError::internal_error("")},
      {"InternalError", {{"DetailedError", "disk full"}}, PhonewireError::internal_error("disk full")},
      {"internalerror", {}, std::nullopt},
      {"InternalError ", {}, std::nullopt},
      {"SomethingElse", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& [text, answer, expected] : cases) {
    auto got = error_from_device(text, answer);
    // Presence is compared first, so *expected is dereferenced only when both sides hold a value.
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (got) {
      EXPECT_EQ(*got, *expected) << text << " gave " << got->debug();
    }
  }
}

// Some kinds hide their payload in the display text: internal_error drops its message, and socket
// and plist show fixed texts. ffi_buffer_too_small(8, 16) prints its second argument as "needs"
// and its first as "got".
TEST(PhonewireError, DisplayTexts) {
  const std::pair<PhonewireError, std::string> cases[] = {
      {K::DeviceLocked, "device locked"},
      {K::PasswordProtected, "device is locked"},
      {K::Timeout, "Operation Timeout"},
      {PhonewireError::internal_error("secret detail"), "internal error"},
      {PhonewireError::not_enough_bytes(4, 2), "not enough bytes, expected 4, got 2"},
      {PhonewireError::ffi_buffer_too_small(8, 16), "buffer passed is too small - needs 16, got 8"},
      {PhonewireError::unexpected_response("odd"), "unexpected response from device: odd"},
      {PhonewireError::unknown_error_type("Weird"), "unknown error `Weird` returned from device"},
      {PhonewireError::socket(std::make_error_code(std::errc::connection_reset)), "device socket io failed"},
      {PhonewireError::plist(plist::Error{"bad"}), "io on plist"},
      {XpcError{XpcError::Kind::HttpGoAway, 0, "bye"}, "go away packet received: bye"},
      {XpcError{XpcError::Kind::UnknownFrame, 200, {}}, "unknown http frame type: 200"},
      {HeartbeatError{HeartbeatError::Kind::SleepyTime}, "device went to sleep"},
      {CdTunnelError{CdTunnelError::Kind::SizeMismatch}, "proclaimed packet size does not match actual size"},
      {UsbmuxdError{UsbmuxdError::Kind::MissingField, "DeviceID"}, "request missing required field: DeviceID"},
      {UsbmuxdError{UsbmuxdError::Kind::UnknownMessageType, "Odd"}, "unknown or unsupported MessageType: Odd"},
      {DvtError{DvtError::Kind::UnknownAuxValueType, 240, {}}, "Unknown aux value type: 240"},
      {DvtError{DvtError::Kind::UnknownChannel, 4294967295u, {}}, "unknown channel: 4294967295"},
  };
  for (const auto& [error, display] : cases) {
    EXPECT_EQ(error.display(), display) << error.debug();
    // The free function format_phonewire_error must give the same text as the member display for
    // every row.
    EXPECT_EQ(format_phonewire_error(error), display);
  }
}

// Debug texts name the kind and nest a wrapping kind around the inner one, as in
// Xpc(HttpGoAway(...)). String fields are quoted, with inner quotes backslash-escaped.
TEST(PhonewireError, DebugTexts) {
  const std::pair<PhonewireError, std::string> cases[] = {
      {HeartbeatError{HeartbeatError::Kind::SleepyTime}, "Heartbeat(SleepyTime)"},
      {PhonewireError::not_enough_bytes(4, 2), "NotEnoughBytes(4, 2)"},
      {PhonewireError::ffi_buffer_too_small(8, 16), "FfiBufferTooSmall(8, 16)"},
      {K::NoEstablishedConnection, "NoEstablishedConnection"},
      {PhonewireError::unknown_error_type("say \"hi\""), "UnknownErrorType(\"say \\\"hi\\\"\")"},
      {XpcError{XpcError::Kind::HttpGoAway, 0, "bye"}, "Xpc(HttpGoAway(\"bye\"))"},
      {XpcError{XpcError::Kind::UnknownXpcType, 7, {}}, "Xpc(UnknownXpcType(7))"},
      {UsbmuxdError{UsbmuxdError::Kind::BadDevice, {}}, "Usbmuxd(BadDevice)"},
      {DvtError{DvtError::Kind::NsKeyedArchiveError, 0, {"no $top"}}, "Dvt(NsKeyedArchiveError(\"no $top\"))"},
      {PhonewireError::tls_error("handshake"), "TlsError(\"handshake\")"},
  };
  for (const auto& [error, debug] : cases) EXPECT_EQ(error.debug(), debug);
}

// Only socket, plist, json and the Dvt NsKeyedArchiveError kind expose a source. json text
// surfaces as LibraryError, and the Dvt archive text surfaces as a plist::Error with the same
// text.
TEST(PhonewireError, SourceOnlyForWrappedLibraryErrors) {
  auto reset = std::make_error_code(std::errc::connection_reset);
  EXPECT_EQ(phonewire_error_source(PhonewireError::socket(reset)), ErrorSource(reset));
  EXPECT_EQ(PhonewireError::plist(plist::Error{"x"}).source(), ErrorSource(plist::Error{"x"}));
  EXPECT_EQ(PhonewireError::json("bad").source(), ErrorSource(LibraryError{"bad"}));
  EXPECT_EQ(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, {"a"}}).source(),
            ErrorSource(plist::Error{"a"}));

  // Kinds that wrap no library error must give an empty source. This holds even for internal_error
  // with a detail string and for plain kinds such as Timeout.
  const PhonewireError without[] = {
      HeartbeatError{HeartbeatError::Kind::Timeout},
      CdTunnelError{CdTunnelError::Kind::InvalidMagic},
      UsbmuxdError{UsbmuxdError::Kind::BadCommand, {}},
      XpcError{XpcError::Kind::MalformedXpc, 0, {}},
      DvtError{DvtError::Kind::UnknownChannel, 3, {}},
      PhonewireError::internal_error("detail"),
      PhonewireError::not_enough_bytes(1, 0),
      K::Timeout,
  };
  for (const auto& error : without) EXPECT_FALSE(error.source()) << error.debug();
}

}  // namespace
}  // namespace phonewire
