/*
 * Converts stored pair records between property lists and PairingFile. Reading parses the plist
 * with duplicate keys rejected. read_raw_pairing_file then checks types and required keys into a
 * RawPairingFile, and raw_to_pairing_file reduces the three certificates to DER while keeping the
 * keys as stored. Writing goes the other way: pairing_file_to_raw wraps every certificate and key
 * as PEM, and pairing_file_to_bytes emits XML. Failures are logged and returned as PhonewireError.
 */
#include "phonewire/pairing/pairing_file.hpp"

#include <array>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "plist/plist.hpp"

namespace phonewire::pairing {
namespace {

constexpr std::string_view kLogTarget = "phonewire::pairing_file";
constexpr std::string_view kCertificateLabel = "CERTIFICATE";
constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";

// A data field must be plist data. A text field accepts a string, or data that is valid UTF-8.
enum class FieldType { data, text };

struct FieldSpec {
  std::string_view key;
  FieldType type;
  bool required;
};

// The stored keys in their declared order, which is also the order they are written in.
constexpr std::array<FieldSpec, 10> kFields = {{
    {"DeviceCertificate", FieldType::data, true},
    {"HostPrivateKey", FieldType::data, true},
    {"HostCertificate", FieldType::data, true},
    {"RootPrivateKey", FieldType::data, true},
    {"RootCertificate", FieldType::data, true},
    {"SystemBUID", FieldType::text, true},
    {"HostID", FieldType::text, true},
    {"EscrowBag", FieldType::data, false},
    {"WiFiMACAddress", FieldType::text, true},
    {"UDID", FieldType::text, false},
}};

// The message names the key, the kind found and the kind expected, e.g. "invalid type for field
// `HostID`: integer, expected a string".
std::unexpected<plist::Error> invalid_type(std::string_view key, const plist::Value& value, std::string_view expected) {
  return std::unexpected(plist::Error{fmt::format("invalid type for field `{}`: {}, expected {}", key,
                                                  plist::kind_name(value.kind()), expected)});
}

// The view aliases `bytes` and must not outlive it.
std::string_view as_text(const ByteBuffer& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Keys not listed in kFields are ignored. All present fields are type-checked before required
// fields are checked, so a wrongly typed field is reported before a missing one.
plist::Result<RawPairingFile> read_raw_pairing_file(const plist::Value& value) {
  const plist::Dictionary* dictionary = value.as_dictionary();
  if (dictionary == nullptr)
    return plist::fail(fmt::format("invalid type: {}, expected a dictionary", plist::kind_name(value.kind())));

  RawPairingFile raw;
  std::optional<ByteBuffer> escrow_bag;
  std::optional<std::string> udid;
  // Both slot arrays are indexed in parallel with kFields, so reordering kFields requires
  // reordering them. A null entry marks either the other field type or an optional field stored
  // separately.
  std::array<ByteBuffer*, 10> data_slots = {&raw.device_certificate, &raw.host_private_key, &raw.host_certificate,
                                            &raw.root_private_key,  &raw.root_certificate,  nullptr,
                                            nullptr,                nullptr,                nullptr,
                                            nullptr};
  std::array<std::string*, 10> text_slots = {nullptr, nullptr, nullptr, nullptr, nullptr, &raw.system_buid,
                                             &raw.host_id, nullptr, &raw.wifi_mac_address, nullptr};
  std::array<bool, 10> present{};

  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const FieldSpec& field = kFields[i];
    const plist::Value* item = dictionary->find(field.key);
    if (item == nullptr) continue;
    present[i] = true;
    if (field.type == FieldType::data) {
      const plist::Data* data = item->as_data();
      if (data == nullptr) return invalid_type(field.key, *item, "data");
      // EscrowBag and UDID have null slots and go to the optionals, which stay empty when the key
      // is absent.
      if (field.key == "EscrowBag")
        escrow_bag = *data;
      else
        *data_slots[i] = *data;
    } else {
      std::string text;
      if (const std::string* string = item->as_string()) {
        text = *string;
      } else if (const plist::Data* data = item->as_data(); data != nullptr && korvane::base::is_valid_utf8(as_text(*data))) {
        text = std::string(as_text(*data));
      } else {
        return invalid_type(field.key, *item, "a string");
      }
      if (field.key == "UDID")
        udid = std::move(text);
      else
        *text_slots[i] = std::move(text);
    }
  }
  // Missing required fields are reported in kFields order, so the first missing one is named.
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].required && !present[i]) return plist::fail(fmt::format("missing field `{}`", kFields[i].key));
  raw.escrow_bag = std::move(escrow_bag);
  raw.udid = std::move(udid);
  return raw;
}

// Each stored certificate may be PEM or not: ensure_pem first gives it PEM form, then the first
// CERTIFICATE section is taken. Keys and text fields are moved over unchanged.
std::expected<PairingFile, PemError> raw_to_pairing_file(RawPairingFile raw) {
  PairingFile file;
  std::pair<ByteBuffer*, ByteBuffer*> certificates[] = {{&raw.device_certificate, &file.device_certificate},
                                                        {&raw.host_certificate, &file.host_certificate},
                                                        {&raw.root_certificate, &file.root_certificate}};
  for (auto [stored, der] : certificates) {
    ByteBuffer pem = ensure_pem(*stored, kCertificateLabel);
    auto section = pem_first_section(as_text(pem), kCertificateLabel);
    if (!section) return std::unexpected(section.error());
    *der = std::move(*section);
  }
  file.host_private_key = std::move(raw.host_private_key);
  file.root_private_key = std::move(raw.root_private_key);
  file.system_buid = std::move(raw.system_buid);
  file.host_id = std::move(raw.host_id);
  file.escrow_bag = std::move(raw.escrow_bag);
  file.wifi_mac_address = std::move(raw.wifi_mac_address);
  file.udid = std::move(raw.udid);
  return file;
}

// All five blobs are passed through ensure_pem, so DER certificates read earlier are written back
// as PEM.
RawPairingFile pairing_file_to_raw(PairingFile file) {
  RawPairingFile raw;
  raw.device_certificate = ensure_pem(file.device_certificate, kCertificateLabel);
  raw.host_private_key = ensure_pem(file.host_private_key, kPrivateKeyLabel);
  raw.host_certificate = ensure_pem(file.host_certificate, kCertificateLabel);
  raw.root_private_key = ensure_pem(file.root_private_key, kPrivateKeyLabel);
  raw.root_certificate = ensure_pem(file.root_certificate, kCertificateLabel);
  raw.system_buid = std::move(file.system_buid);
  raw.host_id = std::move(file.host_id);
  raw.escrow_bag = std::move(file.escrow_bag);
  raw.wifi_mac_address = std::move(file.wifi_mac_address);
  raw.udid = std::move(file.udid);
  return raw;
}

namespace {

// The detailed cause goes only to the log. Callers get a generic error.
PhonewireResult<PairingFile> convert(RawPairingFile raw) {
  auto file = raw_to_pairing_file(std::move(raw));
  if (!file) {
    KLOG(warn, kLogTarget, fmt::format("Unable to convert raw pairing file into pairing file: {}", file.error().message));
    return std::unexpected(PhonewireError::unexpected_response("failed to convert raw pairing file into pairing file"));
  }
  return std::move(*file);
}

}  // namespace

PhonewireResult<PairingFile> pairing_file_from_bytes(std::span<const std::uint8_t> bytes) {
  // A record with a repeated key is refused at parse time.
  auto value = plist::read(bytes, plist::ReadOptions{.duplicate_keys = plist::DuplicateKeys::reject});
  // A parse failure and a shape failure share one logged error path.
  auto raw = value ? read_raw_pairing_file(*value) : std::unexpected(value.error());
  if (!raw) {
    KLOG(warn, kLogTarget, fmt::format("Unable to convert bytes to raw pairing file: {}", raw.error().message));
    return std::unexpected(PhonewireError::unexpected_response("failed to parse raw pairing file from bytes"));
  }
  return convert(std::move(*raw));
}

// Unlike pairing_file_from_bytes, shape errors here are returned as plist errors without logging.
PhonewireResult<PairingFile> pairing_file_from_value(const plist::Value& value) {
  auto raw = read_raw_pairing_file(value);
  if (!raw) return std::unexpected(PhonewireError::plist(std::move(raw.error())));
  return convert(std::move(*raw));
}

// Keys are inserted in kFields order. EscrowBag and UDID are left out when absent.
PhonewireResult<ByteBuffer> pairing_file_to_bytes(PairingFile file) {
  RawPairingFile raw = pairing_file_to_raw(std::move(file));
  plist::Dictionary dictionary;
  dictionary.insert("DeviceCertificate", std::move(raw.device_certificate));
  dictionary.insert("HostPrivateKey", std::move(raw.host_private_key));
  dictionary.insert("HostCertificate", std::move(raw.host_certificate));
  dictionary.insert("RootPrivateKey", std::move(raw.root_private_key));
  dictionary.insert("RootCertificate", std::move(raw.root_certificate));
  dictionary.insert("SystemBUID", std::move(raw.system_buid));
  dictionary.insert("HostID", std::move(raw.host_id));
  if (raw.escrow_bag) dictionary.insert("EscrowBag", std::move(*raw.escrow_bag));
  dictionary.insert("WiFiMACAddress", std::move(raw.wifi_mac_address));
  if (raw.udid) dictionary.insert("UDID", std::move(*raw.udid));
  auto text = plist::write_xml(dictionary);
  if (!text) return std::unexpected(PhonewireError::plist(std::move(text.error())));
  return ByteBuffer(text->begin(), text->end());
}

// Private keys and the escrow bag are never printed, and certificates show only their size. Text
// fields are printed without escaping.
std::string PairingFile::debug() const {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
  };
  return fmt::format(
      "PairingFile {{ device_certificate: <{} bytes>, host_private_key: <redacted>, host_certificate: <{} bytes>, "
      "root_private_key: <redacted>, root_certificate: <{} bytes>, system_buid: \"{}\", host_id: \"{}\", "
      "escrow_bag: {}, wifi_mac_address: \"{}\", udid: {} }}",
      device_certificate.size(), host_certificate.size(), root_certificate.size(), system_buid, host_id,
      escrow_bag ? "Some(<redacted>)" : "None", wifi_mac_address, optional_text(udid));
}

}  // namespace phonewire::pairing
