#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "phonewire/connection.hpp"
#include "phonewire/error.hpp"
#include "plist/value.hpp"

// The personalisation signing request: what the computer asks Apple's signing service for so
// that a phone accepts a personalised developer disk image, and the ticket taken out of its
// answer.
namespace phonewire::tss {

// The request body: one dictionary whose entries keep the order they were added in.
struct TssRequest {
  plist::Dictionary body;
};

// The parameters the build manifest's request rules are tested against.
plist::Dictionary default_rule_parameters();

// "@HostPlatformInfo", "@VersionInfo" and a fresh random "@UUID".
TssRequest new_tss_request();
// Copies every identifier whose key begins with "Ap,", in order.
void copy_ap_identifiers(TssRequest& request, const plist::Dictionary& identifiers);
void set_ap_img4_ticket(TssRequest& request, bool value);
void set_bb_ticket(TssRequest& request, bool value);
void apply_tss_identity(TssRequest& request, std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t unique_chip_id,
                        const plist::Data& ap_nonce, const plist::Data& sep_nonce);
// A board or chip identifier as a build manifest writes it: a non-negative integer, or
// hexadecimal text after any number of leading "0x" and an optional "+".
std::optional<std::uint64_t> read_manifest_number(const plist::Value& value);
// The first identity of "BuildIdentities" for this board and chip; BadBuildManifest otherwise.
PhonewireResult<const plist::Dictionary*> find_build_identity(const plist::Dictionary& build_manifest,
                                                              std::uint64_t board_id, std::uint64_t chip_id);
// Adds every trusted item of the identity's "Manifest", each with `rules` applied.
PhonewireResult<void> apply_manifest_entries(TssRequest& request, const plist::Dictionary& identity,
                                             const plist::Dictionary& parameters, const plist::Array& rules);
void apply_restore_rules(plist::Dictionary& entry, const plist::Dictionary& parameters, const plist::Array& rules);
// The rules that apply to every item: "Manifest" → "LoadableTrustCache" → "Info" →
// "RestoreRequestRules", or none.
plist::Array loadable_trust_cache_rules(const plist::Dictionary& identity);

// The ticket out of the answer's property list.
PhonewireResult<plist::Data> parse_tss_response(const plist::Dictionary& answer);
// The ticket out of the service's whole answer text ("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=…").
PhonewireResult<plist::Data> read_tss_answer(std::string_view text);

// Posts the request's XML and gives the answer body as text.
using TssPoster = std::function<asio::awaitable<PhonewireResult<std::string>>(std::string xml)>;

// Where the signing service is and how long an exchange may take.
struct TssEndpoint {
  std::string base_url;  // scheme and host, e.g. "http://gs.apple.com"
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Apple's public signing host, or the address in KORVANE_TSS_URL when that is set.
TssEndpoint default_tss_endpoint();
// The full address of the signing request on that host.
std::string tss_request_url(const TssEndpoint& endpoint);
// Posts over HTTP on a thread of its own (the exchange blocks), with the endpoint's time-outs;
// a failed exchange is HttpError.
TssPoster http_tss_poster(TssEndpoint endpoint);

// Asks the image mounter on `connection` for the phone's personalisation identifiers and nonce,
// builds the signing request from them and `build_manifest`, posts it and returns the ticket.
asio::awaitable<PhonewireResult<plist::Data>> fetch_tss_manifest(DeviceConnection& connection,
                                                                 const plist::Dictionary& build_manifest,
                                                                 std::uint64_t unique_chip_id, const TssPoster& post);

}  // namespace phonewire::tss
