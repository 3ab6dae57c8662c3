/*
 * Tests how phonewire errors map to DeviceError and what each DeviceError case reports.
 * device_error_from turns a few PhonewireError kinds, and one exact unexpected-response text, into
 * named codes and wraps the rest as device_error. Given an Observe, it also stores the phonewire
 * debug text in the record. error_reason gives the kind, message, hint and transient flag.
 * device_error_chain joins a case's text with its causes, and checked_coordinate turns a bad
 * coordinate into InvalidCoordinate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <system_error>
#include <type_traits>

#include "core/device/device_error.hpp"

namespace korvane::core::device {
namespace {

using K = PhonewireError::Kind;

// Builds an error from a bare kind through the conversion from Kind.
PhonewireError wire(K kind) { return kind; }
// A socket error carrying a system error code, whose text appears as "Broken pipe" in chains.
PhonewireError broken_pipe() { return PhonewireError::socket(std::make_error_code(std::errc::broken_pipe)); }

TEST(DeviceErrorFrom, MapsTheNamedCasesAndWrapsEverythingElse) {
  // Only the exact lower-case text maps to not_paired, with no trailing space or full stop and
  // only as unexpected_response. As unknown_error_type it stays device_error.
  const struct {
    PhonewireError from;
    const char* code;
  } cases[] = {
      {PhonewireError::unexpected_response("missing PairRecordData in pair record response"), "not_paired"},
      {PhonewireError::unexpected_response("Missing PairRecordData in pair record response"), "device_error"},
      {PhonewireError::unexpected_response("missing PairRecordData in pair record response "), "device_error"},
      {PhonewireError::unexpected_response("missing PairRecordData in pair record response."), "device_error"},
      {PhonewireError::unknown_error_type("missing PairRecordData in pair record response"), "device_error"},
      {wire(K::InvalidHostID), "not_paired"},
      {wire(K::UserDeniedPairing), "not_paired"},
      {wire(K::DeviceNotFound), "no_device"},
      {wire(K::DeviceLocked), "device_locked"},
      {wire(K::PasswordProtected), "device_locked"},
      {wire(K::DeveloperModeNotEnabled), "devmode_disabled"},
      {wire(K::PairingDialogResponsePending), "devmode_pending"},
      {wire(K::ServiceNotFound), "device_error"},
      {wire(K::ImageNotMounted), "device_error"},
      {wire(K::Timeout), "device_error"},
      // Nested errors are never looked into.
      {phonewire::HeartbeatError{phonewire::HeartbeatError::Kind::SleepyTime}, "device_error"},
      {phonewire::UsbmuxdError{phonewire::UsbmuxdError::Kind::BadDevice, {}}, "device_error"},
      {broken_pipe(), "device_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.debug());
    observe::ObserveRecord record;
    // Both overloads must agree, and the observing one also records the source error's debug text.
    const auto inside = device_error_from(c.from, observe::Observe{record});
    const auto outside = device_error_from(c.from);
    EXPECT_EQ(inside.code(), c.code);
    EXPECT_EQ(outside.code(), c.code);
    EXPECT_EQ(record.detail, c.from.debug());
  }
}

TEST(DeviceError, ReasonsCarryTheirTextsHintsAndTransientFlags) {
  const PhonewireError io = broken_pipe();
  // DeviceGone, TunnelFailed and Device are the transient cases here, and every reason must carry
  // a non-empty hint.
  const struct {
    DeviceError error;
    const char* code;
    const char* message;
    bool transient;
  } cases[] = {
      {{MuxdUnavailable{io}}, "muxd_unavailable", "The Apple device service isn't running.", false},
      {{DeviceGone{"abc"}}, "device_gone", "That iPhone is no longer connected.", true},
      {{DeveloperModePending{}}, "devmode_pending", "Developer Mode is waiting for a restart.", false},
      {{DdiUnreadable{"/tmp/ddi", "no manifest"}}, "ddi_unreadable",
       "The developer disk image at /tmp/ddi couldn't be read: no manifest", false},
      {{DdiMountFailed{"17.5.1", io}}, "ddi_mount_failed",
       "The developer disk image for iOS 17.5.1 couldn't be mounted.", false},
      {{UnsupportedIos{"16.7", "17.4"}}, "unsupported_ios", "iOS 16.7 is below the iOS 17.4 this app needs.", false},
      {{TunnelFailed{io}}, "tunnel_failed", "The connection to your iPhone dropped.", true},
      {{InvalidCoordinate{{CoordinateError::Kind::latitude, 91.5}}}, "invalid_coordinate",
       "That coordinate is out of range: latitude 91.5 is outside -90..=90", false},
      {{SessionClosed{}}, "session_closed", "The device session stopped.", false},
      {{Device{io}}, "device_error", "device socket io failed", true},
      {{Device{PhonewireError::unexpected_response("missing PairRecordData")}}, "device_error",
       "unexpected response from device: missing PairRecordData", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto reason = error_reason(c.error);
    EXPECT_EQ(reason.kind, c.code);
    EXPECT_EQ(reason.message, c.message);
    EXPECT_EQ(reason.transient, c.transient);
    EXPECT_FALSE(reason.hint.empty());
  }
  // The pending Developer Mode hint is compared word for word.
  EXPECT_EQ(error_reason(DeviceError{DeveloperModePending{}}).hint, "Restart your iPhone, then enter your passcode.");
}

// A value of a DeviceError case: default-made, or carrying a socket failure where it needs one.
template <typename Case>
Case sample() {
  // Default-constructible cases are made empty, DdiMountFailed gets a version and a cause, and
  // every other case is built from a socket error alone.
  if constexpr (std::is_default_constructible_v<Case>) return Case{};
  else if constexpr (std::is_same_v<Case, DdiMountFailed>) return Case{"17.5.1", broken_pipe()};
  else return Case{broken_pipe()};
}

TEST(DeviceError, ExactlyThreeKindsAreTransient) {
  int transient = 0;
  // i runs over every alternative index of DeviceError::value.
  for (std::size_t i = 0; i < std::variant_size_v<decltype(DeviceError::value)>; ++i) {
    // Starts as SessionClosed, and the fold below replaces it with alternative i before it is
    // checked.
    DeviceError error{SessionClosed{}};
    // Walk every alternative by index, each with a sample payload.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      using Cases = decltype(DeviceError::value);
      ((i == I ? (error.value.template emplace<I>(sample<std::variant_alternative_t<I, Cases>>()), 0) : 0), ...);
    }(std::make_index_sequence<std::variant_size_v<decltype(DeviceError::value)>>{});
    // The bool adds as 0 or 1, which counts the transient alternatives.
    transient += error.transient();
    // kind() numbers the alternatives in the variant's own order.
    EXPECT_EQ(static_cast<std::size_t>(error.kind()), i);
  }
  // Three of all the alternatives are transient, consistent with the three flagged in the reasons
  // test.
  EXPECT_EQ(transient, 3);
}

TEST(DeviceError, ChainsFollowTheCauses) {
  const PhonewireError io = broken_pipe();
  // Links are joined by ": ", even after a message that ends in a full stop.
  EXPECT_EQ(device_error_chain({DdiMountFailed{"17.5.1", wire(K::DeviceLocked)}}),
            "The developer disk image for iOS 17.5.1 couldn't be mounted.: device locked");
  EXPECT_EQ(device_error_chain({TunnelFailed{io}}),
            "The connection to your iPhone dropped.: device socket io failed: Broken pipe");
  // A device_error is its carried error: its text, then that error's own cause.
  EXPECT_EQ(device_error_chain({Device{io}}), "device socket io failed: Broken pipe");
  // The Device text here is "io on plist", and its cause is the plist error with its message.
  EXPECT_EQ(device_error_chain({Device{PhonewireError::plist(plist::Error{"bad header"})}}),
            "io on plist: plist error: bad header");
  EXPECT_EQ(device_error_chain({MuxdUnavailable{PhonewireError::tls_error("handshake failed")}}),
            "The Apple device service isn't running.: TLS error: handshake failed");
  // A nested error is shown by its own text and wraps nothing further.
  EXPECT_EQ(device_error_chain({TunnelFailed{phonewire::HeartbeatError{phonewire::HeartbeatError::Kind::Timeout}}}),
            "The connection to your iPhone dropped.: heartbeat timeout");
  EXPECT_EQ(device_error_chain({Device{PhonewireError::unexpected_response("no Status")}}),
            "unexpected response from device: no Status");
  // The coordinate text appears twice, once inside the message and again as the cause.
  EXPECT_EQ(device_error_chain({InvalidCoordinate{{CoordinateError::Kind::not_finite}}}),
            "That coordinate is out of range: coordinate is not a finite number: coordinate is not a finite number");
  // A case with no cause is its message alone.
  EXPECT_EQ(device_error_chain({NotPaired{}}), "This iPhone hasn't been trusted on this computer.");
}

TEST(DeviceError, CoordinateCheckYieldsInvalidCoordinate) {
  // Latitude 95 is checked before longitude 200, so only latitude is named.
  EXPECT_EQ(describe_device_error(checked_coordinate(95, 200).error()),
            "That coordinate is out of range: latitude 95 is outside -90..=90");
  // NAN from cmath gives the finiteness text.
  EXPECT_EQ(describe_device_error(checked_coordinate(NAN, 0).error()),
            "That coordinate is out of range: coordinate is not a finite number");
  // Both inclusive bounds are accepted.
  EXPECT_TRUE(checked_coordinate(90, -180));
}

}  // namespace
}  // namespace korvane::core::device
