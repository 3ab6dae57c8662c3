/*
 * Builds the personalisation signing request for a developer disk image, posts it to the signing
 * service and takes the ticket out of the answer. fetch_tss_manifest drives the flow: it asks the
 * device for its identifiers and then its nonce, and fills one TssRequest body in insertion order.
 * That order is header fields, "Ap," identifiers, ticket flags, identity and nonces, then every
 * trusted manifest item with the trust-cache rules applied. It then writes the body as XML, hands
 * it to a TssPoster and parses the reply text with read_tss_answer. http_tss_poster runs the
 * blocking HTTP exchange on a detached thread and passes its result back through a one-shot
 * channel.
 */
#include "phonewire/tss.hpp"

#include <array>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/async/oneshot.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/panic.hpp"
#include "plist/plist.hpp"

namespace phonewire::tss {
namespace {

constexpr auto kTarget = "phonewire::tss";
constexpr auto kMounterTarget = "phonewire::services::mobile_image_mounter";
constexpr std::string_view kDefaultBaseUrl = "http://gs.apple.com";
constexpr std::string_view kRequestPath = "/TSS/controller?action=2";
constexpr std::size_t kSepNonceLength = 20;

// Names each request with a random version-4 UUID. A failing random source panics instead of
// falling back to a predictable name.
std::string random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    korvane::base::panic("the random source failed while naming a signing request");
  }
  // Forces the version nibble to 4 and the two variant bits to 10, as RFC 4122 requires for random
  // UUIDs.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of the 32 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

// The parameter a rule condition compares with; none for keys this request does not handle.
std::optional<std::string_view> condition_parameter(std::string_view key) {
  // Both production-mode condition keys are tested against the same parameter.
  if (key == "ApRawProductionMode" || key == "ApCurrentProductionMode") return "ApProductionMode";
  if (key == "ApRawSecurityMode") return "ApSecurityMode";
  if (key == "ApRequiresImage4") return "ApSupportsImg4";
  if (key == "ApDemotionPolicyOverride") return "DemotionPolicy";
  if (key == "ApInRomDFU") return "ApInRomDFU";
  return std::nullopt;
}

// A rule holds only if every condition matches its parameter exactly. An unknown key, or a
// parameter that is absent, fails the whole rule rather than being skipped. An empty condition
// dictionary therefore holds.
bool rule_conditions_hold(const plist::Dictionary& conditions, const plist::Dictionary& parameters) {
  for (const auto& [key, expected] : conditions) {
    const auto parameter = condition_parameter(key);
    if (!parameter) {
      KLOG(warn, kTarget, fmt::format("Unhandled key {}", key));
      return false;
    }
    const plist::Value* actual = parameters.find(*parameter);
    if (actual == nullptr || !(*actual == expected)) return false;
  }
  return true;
}

// Accepts only an integer value that to_u64 can convert. A missing key or a non-integer gives one
// error, and a value that does not convert gives the other.
PhonewireResult<std::uint64_t> identifier(const plist::Dictionary& identifiers, std::string_view key) {
  const plist::Value* value = identifiers.find(key);
  if (value == nullptr || value->as_integer() == nullptr) {
    return std::unexpected(PhonewireError::unexpected_response(fmt::format("missing {} in personalization identifiers", key)));
  }
  const auto number = value->as_integer()->to_u64();
  if (!number) return std::unexpected(PhonewireError::unexpected_response(fmt::format("{} is not an unsigned integer", key)));
  return *number;
}

// One request-then-answer exchange on the connection. If sending fails, nothing is read, so a
// later exchange does not pick up a stale answer.
asio::awaitable<PhonewireResult<plist::Dictionary>> ask(DeviceConnection& connection, plist::Dictionary request) {
  if (auto sent = co_await send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await read_plist(connection);
}

}  // namespace

// With only these three parameters, conditions on ApDemotionPolicyOverride or ApInRomDFU find no
// parameter, so rules that use them never apply.
plist::Dictionary default_rule_parameters() {
  return plist::Dictionary{{"ApProductionMode", true}, {"ApSecurityMode", true}, {"ApSupportsImg4", true}};
}

// The three header fields come first in the body because the dictionary keeps insertion order.
TssRequest new_tss_request() {
  TssRequest request;
  request.body.insert("@HostPlatformInfo", "mac");
  request.body.insert("@VersionInfo", "libauthinstall-1033.0.2");
  request.body.insert("@UUID", random_uuid());
  return request;
}

// Identifiers without the "Ap," prefix, such as BoardId and ChipID, are not copied.
// fetch_tss_manifest reads those two separately.
void copy_ap_identifiers(TssRequest& request, const plist::Dictionary& identifiers) {
  for (const auto& [key, value] : identifiers) {
    if (key.starts_with("Ap,")) request.body.insert(key, value);
  }
}

void set_ap_img4_ticket(TssRequest& request, bool value) { request.body.insert("@ApImg4Ticket", value); }
void set_bb_ticket(TssRequest& request, bool value) { request.body.insert("@BBTicket", value); }

// Apart from the board, chip, ECID and the two nonces, these entries are fixed: production and
// security mode on, security domain 1, UID_MODE off.
void apply_tss_identity(TssRequest& request, std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t unique_chip_id,
                        const plist::Data& ap_nonce, const plist::Data& sep_nonce) {
  request.body.insert("ApBoardID", board_id);
  request.body.insert("ApChipID", chip_id);
  request.body.insert("ApECID", unique_chip_id);
  request.body.insert("ApProductionMode", true);
  request.body.insert("ApSecurityDomain", std::uint64_t{1});
  request.body.insert("ApSecurityMode", true);
  request.body.insert("UID_MODE", false);
  request.body.insert("ApNonce", ap_nonce);
  request.body.insert("SepNonce", sep_nonce);
}

// Text is always read as hexadecimal, even without a prefix. For example, "0x10", "10" and "+10"
// all give 16. Only lowercase "0x" is stripped, and a sign may follow it but not precede it.
std::optional<std::uint64_t> read_manifest_number(const plist::Value& value) {
  if (const plist::Integer* integer = value.as_integer()) return integer->to_u64();
  const std::string* text = value.as_string();
  if (text == nullptr) return std::nullopt;
  std::string_view digits = *text;
  while (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Before each shift, the value must still fit in 60 bits. Sixteen hex digits therefore always
    // fit, and a seventeenth significant digit returns no value instead of wrapping.
    if (number > (UINT64_MAX >> 4)) return std::nullopt;
    number = number << 4 | digit;
  }
  return number;
}

// The first identity whose board and chip both match wins. Non-dictionary elements and identities
// missing either ID are skipped. An unreadable number compares as no value, so it never matches.
// The returned pointer refers into build_manifest.
PhonewireResult<const plist::Dictionary*> find_build_identity(const plist::Dictionary& build_manifest,
                                                              std::uint64_t board_id, std::uint64_t chip_id) {
  const plist::Value* identities = build_manifest.find("BuildIdentities");
  if (identities == nullptr || identities->as_array() == nullptr) return std::unexpected(PhonewireError::Kind::BadBuildManifest);
  for (const plist::Value& element : *identities->as_array()) {
    const plist::Dictionary* identity = element.as_dictionary();
    if (identity == nullptr) {
      KLOG(debug, kTarget, "build identity wasn't a dictionary");
      continue;
    }
    const plist::Value* board = identity->find("ApBoardID");
    const plist::Value* chip = identity->find("ApChipID");
    if (board == nullptr || chip == nullptr) continue;
    if (read_manifest_number(*board) == board_id && read_manifest_number(*chip) == chip_id) return identity;
  }
  return std::unexpected(PhonewireError::Kind::BadBuildManifest);
}

// Rules are applied in array order, so a later matching rule overwrites the value an earlier one
// set for the same key. Malformed rules are logged and skipped, not treated as errors.
void apply_restore_rules(plist::Dictionary& entry, const plist::Dictionary& parameters, const plist::Array& rules) {
  for (const plist::Value& rule_value : rules) {
    const plist::Dictionary* rule = rule_value.as_dictionary();
    if (rule == nullptr) {
      KLOG(warn, kTarget, "Rule wasn't a dictionary");
      continue;
    }
    const plist::Value* conditions = rule->find("Conditions");
    if (conditions == nullptr || conditions->as_dictionary() == nullptr) {
      KLOG(warn, kTarget, "Conditions doesn't exist or wasn't a dictionary!");
      continue;
    }
    if (!rule_conditions_hold(*conditions->as_dictionary(), parameters)) continue;
    const plist::Value* actions = rule->find("Actions");
    if (actions == nullptr || actions->as_dictionary() == nullptr) {
      KLOG(warn, kTarget, "Actions doesn't exist or wasn't a dictionary!");
      continue;
    }
    for (const auto& [key, value] : *actions->as_dictionary()) {
      // An action whose value is the integer 255 leaves the entry's existing value for that key
      // untouched.
      if (const plist::Integer* integer = value.as_integer(); integer != nullptr && *integer == plist::Integer(255)) continue;
      // The key is erased before inserting, so the action's value ends up in the entry whether or
      // not the key was already there.
      entry.erase(key);
      entry.insert(key, value);
    }
  }
}

// Any missing or wrongly typed level yields an empty array. The manifest items are then copied
// without rule changes.
plist::Array loadable_trust_cache_rules(const plist::Dictionary& identity) {
  const plist::Value* manifest = identity.find("Manifest");
  if (manifest == nullptr || manifest->as_dictionary() == nullptr) return {};
  const plist::Value* item = manifest->as_dictionary()->find("LoadableTrustCache");
  if (item == nullptr || item->as_dictionary() == nullptr) return {};
  const plist::Value* info = item->as_dictionary()->find("Info");
  if (info == nullptr || info->as_dictionary() == nullptr) return {};
  const plist::Value* rules = info->as_dictionary()->find("RestoreRequestRules");
  if (rules == nullptr || rules->as_array() == nullptr) return {};
  return *rules->as_array();
}

// Only a missing or non-dictionary "Manifest" is an error. Items that are not dictionaries, lack
// an Info dictionary, or are not marked Trusted true are logged and left out of the request.
PhonewireResult<void> apply_manifest_entries(TssRequest& request, const plist::Dictionary& identity,
                                             const plist::Dictionary& parameters, const plist::Array& rules) {
  const plist::Value* manifest = identity.find("Manifest");
  if (manifest == nullptr || manifest->as_dictionary() == nullptr) return std::unexpected(PhonewireError::Kind::BadBuildManifest);
  for (const auto& [key, value] : *manifest->as_dictionary()) {
    const plist::Dictionary* item = value.as_dictionary();
    if (item == nullptr) {
      KLOG(debug, kTarget, fmt::format("Manifest item {} wasn't a dictionary", key));
      continue;
    }
    const plist::Value* info = item->find("Info");
    if (info == nullptr || info->as_dictionary() == nullptr) {
      KLOG(debug, kTarget, fmt::format("Manifest item {} didn't contain Info", key));
      continue;
    }
    const plist::Value* trusted = item->find("Trusted");
    if (trusted == nullptr || trusted->as_boolean() == nullptr || !*trusted->as_boolean()) {
      KLOG(debug, kTarget, fmt::format("Manifest item {} isn't trusted", key));
      continue;
    }
    plist::Dictionary entry;
    // Each entry copies every field of the item except Info.
    for (const auto& [name, field] : *item) {
      if (name != "Info") entry.insert(name, field);
    }
    apply_restore_rules(entry, parameters, rules);
    // An item that has no Digest in the manifest gets an empty data Digest.
    if (!item->contains("Digest")) entry.insert("Digest", plist::Data{});
    request.body.insert(key, std::move(entry));
  }
  return {};
}

PhonewireResult<plist::Data> parse_tss_response(const plist::Dictionary& answer) {
  const plist::Value* ticket = answer.find("ApImg4Ticket");
  if (ticket == nullptr || ticket->as_data() == nullptr) {
    return std::unexpected(PhonewireError::unexpected_response("missing ApImg4Ticket data in TSS response"));
  }
  return *ticket->as_data();
}

// Example: "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>" passes the prefix checks, and the
// text after the marker is parsed as the answer plist. Repeated "STATUS=0&" or "MESSAGE=" prefixes
// are all stripped before SUCCESS is required.
PhonewireResult<plist::Data> read_tss_answer(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with("STATUS=0&")) rest.remove_prefix(9);
  while (rest.starts_with("MESSAGE=")) rest.remove_prefix(8);
  if (!rest.starts_with("SUCCESS")) {
    // On failure, only the part before REQUEST_STRING is shown, trimmed of surrounding whitespace.
    std::string_view shown = text.substr(0, text.find("&REQUEST_STRING="));
    const auto first = shown.find_first_not_of(" \t\r\n\f\v");
    shown = first == std::string_view::npos ? std::string_view{} : shown.substr(first);
    // For all-whitespace text, the shown part is already empty. find_last_not_of then gives npos,
    // npos + 1 wraps to 0, and substr(0, 0) keeps it empty.
    shown = shown.substr(0, shown.find_last_not_of(" \t\r\n\f\v") + 1);
    KLOG(warn, kTarget, fmt::format("TSS responded with non-success value: {}", shown));
    return std::unexpected(
        PhonewireError::unexpected_response(fmt::format("TSS server responded with non-success status ({})", shown)));
  }
  constexpr std::string_view marker = "REQUEST_STRING=";
  // The marker is searched for in the whole text, not only after SUCCESS, and its first occurrence
  // is used.
  const auto start = text.find(marker);
  if (start == std::string_view::npos) {
    KLOG(warn, kTarget, "Response didn't contain a request string");
    return std::unexpected(PhonewireError::unexpected_response("TSS response missing REQUEST_STRING"));
  }
  std::string_view piece = text.substr(start + marker.size());
  // If the marker appears a second time, the plist is cut off there.
  piece = piece.substr(0, piece.find(marker));
  auto value = plist::read(piece);
  if (!value) return std::unexpected(PhonewireError::plist(std::move(value.error())));
  const plist::Dictionary* answer = value->as_dictionary();
  if (answer == nullptr) {
    KLOG(warn, kMounterTarget, "Apple returned a non-dictionary plist");
    return std::unexpected(PhonewireError::unexpected_response("TSS response is not a dictionary"));
  }
  return parse_tss_response(*answer);
}

// If KORVANE_TSS_URL is set but empty, the default host is used, the same as when it is unset.
TssEndpoint default_tss_endpoint() {
  TssEndpoint endpoint;
  const char* configured = std::getenv("KORVANE_TSS_URL");
  endpoint.base_url = configured != nullptr && *configured != '\0' ? configured : std::string(kDefaultBaseUrl);
  return endpoint;
}

std::string tss_request_url(const TssEndpoint& endpoint) {
  std::string_view base = endpoint.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(kRequestPath);
}

// The returned poster owns its own copy of the endpoint, so each call can run after the caller's
// endpoint is gone.
TssPoster http_tss_poster(TssEndpoint endpoint) {
  return [endpoint = std::move(endpoint)](std::string xml) -> asio::awaitable<PhonewireResult<std::string>> {
    auto [sender, receiver] = korvane::base::OneShot<PhonewireResult<std::string>>::make();
    // The exchange blocks; it runs apart from the session's workers and ends within its
    // time-outs even when nobody waits for it any more.
    std::thread([sender = std::move(sender), endpoint, xml = std::move(xml)]() mutable {
      // The answer body is capped at 4 << 20 = 4,194,304 bytes.
      const auto client = korvane::base::http::ClientBuilder()
                              .connect_timeout(endpoint.connect_timeout)
                              .timeout(endpoint.timeout)
                              .max_body_bytes(std::size_t{4} << 20)
                              .build();
      korvane::base::http::Request request{"POST", tss_request_url(endpoint),
                                           {{"Cache-Control", "no-cache"},
                                            {"Content-type", "text/xml; charset=\"utf-8\""},
                                            {"User-Agent", "InetURL/1.0"}},
                                           std::move(xml)};
      // The thread has its own copies of the endpoint, the XML and the sender, so it does not
      // depend on the coroutine frame. The thread is detached, so the coroutine never joins it and
      // nothing stops it early.
      auto response = client.send(request);
      if (!response) {
        sender.send(std::unexpected(PhonewireError::http_error(response.error().message)));
      } else {
        sender.send(std::move(response->body));
      }
    }).detach();
    // If the receive gives no value, that is reported as an HTTP error rather than an empty
    // answer.
    auto answer = co_await receiver.receive();
    if (!answer) co_return std::unexpected(PhonewireError::http_error("the signing exchange stopped"));
    co_return std::move(*answer);
  };
}

// The identifiers query must come before the nonce query on the same connection. Its BoardId and
// ChipID are needed both for the identity fields and for choosing the build identity.
asio::awaitable<PhonewireResult<plist::Data>> fetch_tss_manifest(DeviceConnection& connection,
                                                                 const plist::Dictionary& build_manifest,
                                                                 std::uint64_t unique_chip_id, const TssPoster& post) {
  TssRequest request = new_tss_request();

  plist::Dictionary identifiers_query{{"Command", "QueryPersonalizationIdentifiers"}};
  auto identifiers_answer = co_await ask(connection, std::move(identifiers_query));
  if (!identifiers_answer) co_return std::unexpected(std::move(identifiers_answer.error()));
  const plist::Value* identifiers_value = identifiers_answer->find("PersonalizationIdentifiers");
  if (identifiers_value == nullptr || identifiers_value->as_dictionary() == nullptr) {
    co_return std::unexpected(PhonewireError::unexpected_response("missing PersonalizationIdentifiers dictionary in response"));
  }
  const plist::Dictionary& identifiers = *identifiers_value->as_dictionary();
  copy_ap_identifiers(request, identifiers);
  const auto board_id = identifier(identifiers, "BoardId");
  if (!board_id) co_return std::unexpected(board_id.error());
  const auto chip_id = identifier(identifiers, "ChipID");
  if (!chip_id) co_return std::unexpected(chip_id.error());
  set_ap_img4_ticket(request, true);
  set_bb_ticket(request, true);

  plist::Dictionary nonce_query{{"Command", "QueryNonce"}, {"PersonalizedImageType", "DeveloperDiskImage"}};
  auto nonce_answer = co_await ask(connection, std::move(nonce_query));
  if (!nonce_answer) co_return std::unexpected(std::move(nonce_answer.error()));
  const plist::Value* nonce = nonce_answer->find("PersonalizationNonce");
  if (nonce == nullptr || nonce->as_data() == nullptr) {
    co_return std::unexpected(PhonewireError::unexpected_response("missing PersonalizationNonce data in response"));
  }
  // The SEP nonce sent is 20 zero bytes. Only the AP nonce comes from the device.
  apply_tss_identity(request, *board_id, *chip_id, unique_chip_id, *nonce->as_data(), plist::Data(kSepNonceLength, 0));

  auto identity = find_build_identity(build_manifest, *board_id, *chip_id);
  if (!identity) co_return std::unexpected(identity.error());
  // The trust-cache rules are read from the matched identity and applied to every manifest item,
  // tested against the default parameters.
  if (auto added = apply_manifest_entries(request, **identity, default_rule_parameters(), loadable_trust_cache_rules(**identity));
      !added) {
    co_return std::unexpected(added.error());
  }

  // The body is moved out here, so the request is spent once the XML is built.
  const plist::Value body(std::move(request.body));
  KLOG(debug, kTarget, "Sending TSS request: " + plist::to_debug_string(body));
  auto xml = plist::write_xml(body);
  if (!xml) co_return std::unexpected(PhonewireError::plist(std::move(xml.error())));
  auto answer = co_await post(std::move(*xml));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The answer carries the ticket, so only its size reaches the log.
  KLOG(debug, kTarget, fmt::format("Apple responded with {} bytes", answer->size()));
  co_return read_tss_answer(*answer);
}

}  // namespace phonewire::tss
