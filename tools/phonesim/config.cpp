/*
 * Turns the phonesim JSON configuration into a SimConfig. parse_config parses the text strictly,
 * then walks the phones array, starting each phone from default_phone and overriding only the keys
 * present. Helpers report bad values by throwing ConfigError through fail, and a missing required
 * key (phones, udid, device_id) makes Json::at throw. parse_config catches both and returns their
 * text as the error.
 */
#include "config.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/json/strict.hpp"
#include "phonesim/tunnel/lwip_peer.hpp"

namespace phonesim {
namespace {

// Each phone gets its own tunnel peer, so the phone limit cannot exceed the peer limit.
static_assert(kMaxPhones <= tunnel::kMaxPeers, "every phone needs room for its tunnel");

using korvane::base::json::Json;

struct ConfigError {
  std::string message;
};

// [[noreturn]] lets callers such as plist_from_json end without a return statement after calling
// it.
[[noreturn]] void fail(std::string message) { throw ConfigError{std::move(message)}; }

// Looks the key up with at, which throws if the key is absent, then checks the type. Asking for
// number_integer also accepts an unsigned number, since the JSON library stores non-negative
// parsed integers as number_unsigned.
const Json& member(const Json& object, const char* key, Json::value_t kind, const char* kind_name) {
  const Json& value = object.at(key);
  if (value.type() != kind && !(kind == Json::value_t::number_integer && value.is_number_integer())) {
    fail(fmt::format("`{}` must be {}", key, kind_name));
  }
  return value;
}

std::string text_member(const Json& object, const char* key) {
  return member(object, key, Json::value_t::string, "a string").get<std::string>();
}

// Accepts only what as_u64 turns into an unsigned integer no larger than max. With max 65535, a
// value of 70000 is an error.
std::uint64_t unsigned_member(const Json& object, const char* key, std::uint64_t max) {
  const auto value = korvane::base::json::as_u64(object.at(key));
  if (!value || *value > max) fail(fmt::format("`{}` must be an integer from 0 to {}", key, max));
  return *value;
}

// Integers are tried as signed first and reach as_u64 only when as_i64 yields nothing, and floats
// come after both. Null and any other kind end in fail. Objects and arrays are converted item by
// item, recursively.
plist::Value plist_from_json(const Json& value) {
  if (value.is_string()) return plist::Value(value.get<std::string>());
  if (value.is_boolean()) return plist::Value(value.get<bool>());
  if (const auto i = korvane::base::json::as_i64(value)) return plist::Value(*i);
  if (const auto u = korvane::base::json::as_u64(value)) return plist::Value(*u);
  if (value.is_number_float()) return plist::Value(value.get<double>());
  if (value.is_object()) {
    plist::Dictionary dict;
    for (const auto& [key, item] : value.items()) dict.insert(key, plist_from_json(item));
    return plist::Value(std::move(dict));
  }
  if (value.is_array()) {
    plist::Array array;
    for (const auto& item : value) array.push_back(plist_from_json(item));
    return plist::Value(std::move(array));
  }
  fail("values must be strings, numbers, booleans, arrays or objects");
}

// Every value must be a string, and the result is ordered by name.
std::map<std::string, std::string> text_map(const Json& object, const char* key) {
  std::map<std::string, std::string> result;
  for (const auto& [name, text] : member(object, key, Json::value_t::object, "an object").items()) {
    if (!text.is_string()) fail(fmt::format("`{}.{}` must be a string", key, name));
    result.emplace(name, text.get<std::string>());
  }
  return result;
}

// The whole key must be decimal digits within 0..65535, so "80x", "-1", "+80" and "70000" all
// fail.
std::uint16_t port_text(const std::string& text, const char* where) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    fail(fmt::format("`{}` key `{}` is not a port", where, text));
  }
  return static_cast<std::uint16_t>(value);
}

// Duplicate names in the array collapse into one entry.
std::set<std::string> text_set(const Json& object, const char* key) {
  std::set<std::string> names;
  for (const auto& name : member(object, key, Json::value_t::array, "an array")) {
    if (!name.is_string()) fail(fmt::format("`{}` must hold strings", key));
    names.insert(name.get<std::string>());
  }
  return names;
}

// Each key is optional, so an absent one leaves the PairingScript default in place. An answer word
// other than the three listed is an error.
PairingScript parse_pairing(const Json& object) {
  PairingScript script;
  if (object.contains("pending_rounds")) {
    script.pending_rounds = static_cast<std::uint32_t>(unsigned_member(object, "pending_rounds", UINT32_MAX));
  }
  if (object.contains("answer")) {
    const std::string answer = text_member(object, "answer");
    if (answer == "accept") {
      script.answer = TrustAnswer::accept;
    } else if (answer == "decline") {
      script.answer = TrustAnswer::decline;
    } else if (answer == "locked") {
      script.answer = TrustAnswer::locked;
    } else {
      fail("`answer` must be \"accept\", \"decline\" or \"locked\"");
    }
  }
  if (object.contains("unreadable_record")) {
    script.unreadable_record = member(object, "unreadable_record", Json::value_t::boolean, "a boolean").get<bool>();
  }
  return script;
}

// Every key is optional and absent ones keep the PhoneFaults defaults. A present map or set field
// replaces the whole default.
PhoneFaults parse_faults(const Json& object) {
  PhoneFaults faults;
  if (object.contains("lockdown_errors")) faults.lockdown_errors = text_map(object, "lockdown_errors");
  if (object.contains("get_value_errors")) faults.get_value_errors = text_map(object, "get_value_errors");
  if (object.contains("connect_results")) {
    // JSON keys are text, so each port arrives as a key string and goes through port_text; the
    // values must be signed integers.
    for (const auto& [port, number] : member(object, "connect_results", Json::value_t::object, "an object").items()) {
      const std::uint16_t value = port_text(port, "connect_results");
      const auto result = korvane::base::json::as_i64(number);
      if (!result) fail("`connect_results` values must be integers");
      faults.connect_results.emplace(static_cast<std::uint16_t>(value), *result);
    }
  }
  if (object.contains("drop_on")) faults.drop_on = text_set(object, "drop_on");
  if (object.contains("silent_on")) faults.silent_on = text_set(object, "silent_on");
  // The delay is limited to 60 000 ms.
  if (object.contains("delay_ms")) faults.delay_ms = static_cast<std::uint32_t>(unsigned_member(object, "delay_ms", 60'000));
  if (object.contains("tls_mismatch")) {
    faults.tls_mismatch = member(object, "tls_mismatch", Json::value_t::boolean, "a boolean").get<bool>();
  }
  if (object.contains("service_errors")) faults.service_errors = text_map(object, "service_errors");
  if (object.contains("amfi_error")) faults.amfi_error = text_member(object, "amfi_error");
  // Both heartbeat limits accept any 32-bit count.
  if (object.contains("heartbeat_silent_after")) {
    faults.heartbeat_silent_after = static_cast<std::uint32_t>(unsigned_member(object, "heartbeat_silent_after", UINT32_MAX));
  }
  if (object.contains("heartbeat_close_after")) {
    faults.heartbeat_close_after = static_cast<std::uint32_t>(unsigned_member(object, "heartbeat_close_after", UINT32_MAX));
  }
  // Inside image_mounter only errors and statuses are read, each of them optional.
  if (object.contains("image_mounter")) {
    const Json& mounter = member(object, "image_mounter", Json::value_t::object, "an object");
    if (mounter.contains("errors")) faults.image_mounter.errors = text_map(mounter, "errors");
    if (mounter.contains("statuses")) faults.image_mounter.statuses = text_map(mounter, "statuses");
  }
  return faults;
}

// Also used for the MTU, which is therefore limited to 0..65535.
std::uint16_t port_member(const Json& object, const char* key) {
  return static_cast<std::uint16_t>(unsigned_member(object, key, 65535));
}

// Fills the tunnel in place, so the defaults from default_phone, such as both addresses, stay
// unless overridden.
void parse_tunnel(const Json& object, TunnelConfig& tunnel) {
  if (object.contains("enabled")) tunnel.enabled = member(object, "enabled", Json::value_t::boolean, "a boolean").get<bool>();
  if (object.contains("phone_address")) tunnel.phone_address = text_member(object, "phone_address");
  if (object.contains("computer_address")) tunnel.computer_address = text_member(object, "computer_address");
  if (object.contains("netmask")) tunnel.netmask = text_member(object, "netmask");
  if (object.contains("mtu")) tunnel.mtu = port_member(object, "mtu");
  if (object.contains("rsd_port")) tunnel.rsd_port = port_member(object, "rsd_port");
  if (object.contains("instruments_port")) tunnel.instruments_port = port_member(object, "instruments_port");
  if (object.contains("list_instruments")) {
    tunnel.list_instruments = member(object, "list_instruments", Json::value_t::boolean, "a boolean").get<bool>();
  }
  if (object.contains("services")) {
    // Each listed service sets or replaces the port under its name; names not listed keep any
    // earlier entry.
    for (const auto& [name, port] : member(object, "services", Json::value_t::object, "an object").items()) {
      const auto value = korvane::base::json::as_u64(port);
      if (!value || *value > 65535) fail(fmt::format("`services.{}` must be a port", name));
      tunnel.services[name] = static_cast<std::uint16_t>(*value);
    }
  }
  // Both flags share one loop over pairs of a key and a pointer to its member.
  for (auto [key, flag] : {std::pair{"directory_uuid_typed", &tunnel.directory_uuid_typed},
                           std::pair{"directory_null_fields", &tunnel.directory_null_fields}}) {
    if (object.contains(key)) *flag = member(object, key, Json::value_t::boolean, "a boolean").get<bool>();
  }
  if (object.contains("echo_port")) tunnel.echo_port = port_member(object, "echo_port");
  // Ports are added to silent_ports, and repeats collapse.
  if (object.contains("silent_ports")) {
    for (const auto& port : member(object, "silent_ports", Json::value_t::array, "an array")) {
      const auto value = korvane::base::json::as_u64(port);
      if (!value || *value > 65535) fail("`silent_ports` must hold ports");
      tunnel.silent_ports.insert(static_cast<std::uint16_t>(*value));
    }
  }
  // Only "none", "close" and "garbage" are accepted.
  if (object.contains("handshake_fault")) {
    const std::string fault = text_member(object, "handshake_fault");
    if (fault == "none") {
      tunnel.handshake_fault = HandshakeFault::none;
    } else if (fault == "close") {
      tunnel.handshake_fault = HandshakeFault::close;
    } else if (fault == "garbage") {
      tunnel.handshake_fault = HandshakeFault::garbage;
    } else {
      fail("`handshake_fault` must be \"none\", \"close\" or \"garbage\"");
    }
  }
}

// udid and device_id are required: without them at throws and the whole configuration fails.
PhoneConfig parse_phone(const Json& object) {
  if (!object.is_object()) fail("every phone must be an object");
  PhoneConfig phone = default_phone(text_member(object, "udid"),
                                    static_cast<std::uint32_t>(unsigned_member(object, "device_id", UINT32_MAX)));
  if (object.contains("connection")) phone.connection_type = text_member(object, "connection");
  if (object.contains("network_address")) phone.network_address = text_member(object, "network_address");
  if (object.contains("paired")) phone.paired = member(object, "paired", Json::value_t::boolean, "a boolean").get<bool>();
  if (object.contains("legacy_host_keys")) {
    phone.legacy_host_keys = member(object, "legacy_host_keys", Json::value_t::boolean, "a boolean").get<bool>();
  }
  if (object.contains("values")) {
    for (const auto& [key, value] : member(object, "values", Json::value_t::object, "an object").items()) {
      // Each configured value is converted with plist_from_json and inserted into the default
      // dictionary from default_phone.
      phone.values.insert(key, plist_from_json(value));
    }
  }
  if (object.contains("faults")) phone.faults = parse_faults(member(object, "faults", Json::value_t::object, "an object"));
  if (object.contains("pairing")) phone.pairing = parse_pairing(member(object, "pairing", Json::value_t::object, "an object"));
  if (object.contains("tunnel")) parse_tunnel(member(object, "tunnel", Json::value_t::object, "an object"), phone.tunnel);
  return phone;
}

}  // namespace

// Gives the values and tunnel addresses that every phone starts from; parse_phone overrides them
// key by key.
PhoneConfig default_phone(std::string udid, std::uint32_t device_id) {
  PhoneConfig phone;
  phone.udid = std::move(udid);
  phone.device_id = device_id;
  phone.values = plist::Dictionary{{"DeviceName", "Simulated iPhone"},
                                   {"ProductType", "iPhone15,2"},
                                   {"ProductVersion", "17.4"},
                                   {"BuildVersion", "21E219"},
                                   {"UniqueChipID", std::uint64_t{0x1A2B3C4D5E}},
                                   {"ChipID", 0x8120},
                                   {"BoardId", 0x0C}};
  // device_id is written as two hex groups of 16 bits each: device_id 0x00010002 gives phone
  // fd35:1:2::1 and computer fd35:1:2::2.
  phone.tunnel.phone_address = fmt::format("fd35:{:x}:{:x}::1", device_id >> 16, device_id & 0xFFFF);
  phone.tunnel.computer_address = fmt::format("fd35:{:x}:{:x}::2", device_id >> 16, device_id & 0xFFFF);
  return phone;
}

std::expected<SimConfig, std::string> parse_config(std::string_view json_text) {
  auto parsed = korvane::base::json::parse_strict(json_text);
  // Malformed JSON is reported before any field is looked at.
  if (!parsed) return std::unexpected("configuration is not valid JSON: " + parsed.error().message);
  try {
    const Json& root = *parsed;
    if (!root.is_object()) fail("the configuration must be an object");
    SimConfig config;
    // buid is optional; without it config.buid keeps its default.
    if (root.contains("buid")) config.buid = text_member(root, "buid");
    // phones is required and must be an array, and each element must be an object.
    for (const auto& phone : member(root, "phones", Json::value_t::array, "an array")) {
      config.phones.push_back(parse_phone(phone));
    }
    // The count is checked only after all phones are parsed, so an invalid phone is reported
    // before a list that is too long.
    if (config.phones.size() > kMaxPhones) {
      fail(fmt::format("{} phones are more than one phonesim can serve (at most {}, one tunnel each); "
                       "spread them over several phonesim processes",
                       config.phones.size(), kMaxPhones));
    }
    return config;
  } catch (const ConfigError& error) {
    return std::unexpected(error.message);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string("configuration error: ") + error.what());
  }
}

}  // namespace phonesim
