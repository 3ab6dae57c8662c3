#include <gtest/gtest.h>

#include <string>

#include "phonewire/pairing/pairing_file.hpp"
#include "plist/plist.hpp"

namespace phonewire::pairing {
namespace {

ByteBuffer bytes(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }
std::string text(const ByteBuffer& buffer) { return std::string(buffer.begin(), buffer.end()); }

// Certificate DER is not parsed here, so any bytes that are not text stand in for one.
const ByteBuffer kDeviceDer = {0x30, 0x82, 0xFF, 0x01, 0x02, 0x03};
const ByteBuffer kHostDer = {0x30, 0x82, 0xFE, 0x04};
const ByteBuffer kRootDer = {0x30, 0x82, 0xFD, 0x05, 0x06};
const std::string kHostKeyPem = "-----BEGIN RSA PRIVATE KEY-----\r\nAAAA\r\n-----END RSA PRIVATE KEY-----\r\n";

plist::Dictionary record() {
  return {
      {"DeviceCertificate", ensure_pem(kDeviceDer, "CERTIFICATE")},
      {"HostPrivateKey", bytes(kHostKeyPem)},
      {"HostCertificate", ensure_pem(kHostDer, "CERTIFICATE")},
      {"RootPrivateKey", plist::Data{0x01, 0x02, 0xFF}},
      {"RootCertificate", ensure_pem(kRootDer, "CERTIFICATE")},
      {"SystemBUID", "buid-1"},
      {"HostID", "HOST-ID"},
      {"EscrowBag", plist::Data{9, 9, 9}},
      {"WiFiMACAddress", "aa:bb:cc:dd:ee:ff"},
      {"UDID", "00008101-000A"},
  };
}

plist::Dictionary record_with(std::string_view key, std::optional<plist::Value> value) {
  plist::Dictionary dictionary = record();
  if (value)
    dictionary.insert(std::string(key), std::move(*value));
  else
    dictionary.erase(key);
  return dictionary;
}

ByteBuffer as_xml(const plist::Dictionary& dictionary) { return bytes(*plist::write_xml(dictionary)); }

TEST(PairingFile, ReadsXmlAndBinaryToTheSameRecord) {
  auto from_xml = pairing_file_from_bytes(as_xml(record()));
  auto from_binary = pairing_file_from_bytes(plist::write_binary(record()));
  ASSERT_TRUE(from_xml) << from_xml.error().debug();
  ASSERT_TRUE(from_binary);
  EXPECT_EQ(*from_xml, *from_binary);
  EXPECT_EQ(from_xml->device_certificate, kDeviceDer);
  EXPECT_EQ(from_xml->host_certificate, kHostDer);
  EXPECT_EQ(from_xml->root_certificate, kRootDer);
  EXPECT_EQ(text(from_xml->host_private_key), kHostKeyPem);
  EXPECT_EQ(from_xml->root_private_key, (ByteBuffer{0x01, 0x02, 0xFF}));
  EXPECT_EQ(from_xml->escrow_bag, (ByteBuffer{9, 9, 9}));
  EXPECT_EQ(from_xml->udid, "00008101-000A");
  EXPECT_EQ(from_xml->wifi_mac_address, "aa:bb:cc:dd:ee:ff");
}

TEST(PairingFile, WritesTheStoredFormInDeclaredOrder) {
  plist::Dictionary input = record_with("UDID", std::nullopt);
  input.erase("EscrowBag");
  input.insert("DevicePublicKey", plist::Data{1});
  auto file = pairing_file_from_bytes(as_xml(input));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->udid);
  EXPECT_FALSE(file->escrow_bag);

  auto written = pairing_file_to_bytes(*file);
  ASSERT_TRUE(written);
  auto value = plist::read(std::string_view(text(*written)));
  ASSERT_TRUE(value);
  std::string keys;
  for (const auto& [key, item] : *value->as_dictionary()) keys += key + " ";
  EXPECT_EQ(keys, "DeviceCertificate HostPrivateKey HostCertificate RootPrivateKey RootCertificate SystemBUID HostID "
                  "WiFiMACAddress ");

  const auto& written_record = *value->as_dictionary();
  // Certificates become fresh PEM blocks; PEM keys are kept byte for byte, other keys are wrapped.
  EXPECT_EQ(text(*written_record.find("DeviceCertificate")->as_data()),
            "-----BEGIN CERTIFICATE-----\nMIL/AQID\n-----END CERTIFICATE-----");
  EXPECT_EQ(text(*written_record.find("HostPrivateKey")->as_data()), kHostKeyPem);
  EXPECT_EQ(text(*written_record.find("RootPrivateKey")->as_data()),
            "-----BEGIN PRIVATE KEY-----\nAQL/\n-----END PRIVATE KEY-----");
  EXPECT_EQ(*written_record.find("HostID"), plist::Value("HOST-ID"));
}

TEST(PairingFile, CertificateForms) {
  std::string der_base64 = "MIL/AQID";  // kDeviceDer
  std::string long_der(200, '\xEE');
  struct Case {
    const char* name;
    plist::Value certificate;
    std::optional<ByteBuffer> expected_der;
  };
  const Case cases[] = {
      {"raw DER", kDeviceDer, kDeviceDer},
      {"bare base64 with line feeds", bytes("MIL/\nAQID\n"), kDeviceDer},
      {"bare base64 with CR LF", bytes("MIL/\r\nAQID\r\n"), kDeviceDer},
      {"PEM with CR LF", bytes("-----BEGIN CERTIFICATE-----\r\n" + der_base64 + "\r\n-----END CERTIFICATE-----\r\n"),
       kDeviceDer},
      {"key section then certificate",
       bytes("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\n" +
             der_base64 + "\n-----END CERTIFICATE-----\n"),
       kDeviceDer},
      {"first of several certificates",
       bytes("-----BEGIN CERTIFICATE-----\n" + der_base64 + "\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n"
             "AAAA\n-----END CERTIFICATE-----\n"),
       kDeviceDer},
      {"long DER", ByteBuffer(long_der.begin(), long_der.end()), ByteBuffer(long_der.begin(), long_der.end())},
      {"only a key section", bytes("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"),
       std::nullopt},
      {"unclosed section", bytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END X"), std::nullopt},
      {"nested section",
       bytes("-----BEGIN CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       std::nullopt},
      {"body not base64", bytes("-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----"), std::nullopt},
  };
  for (const auto& [name, certificate, expected_der] : cases) {
    auto file = pairing_file_from_bytes(as_xml(record_with("DeviceCertificate", certificate)));
    ASSERT_EQ(file.has_value(), expected_der.has_value()) << name;
    if (file) {
      EXPECT_EQ(file->device_certificate, *expected_der) << name;
    } else {
      EXPECT_EQ(file.error(),
                PhonewireError::unexpected_response("failed to convert raw pairing file into pairing file"))
          << name;
    }
  }
}

TEST(PairingFile, WrittenCertificatesUse64CharacterLines) {
  auto file = pairing_file_from_bytes(as_xml(record()));
  ASSERT_TRUE(file);
  file->device_certificate = ByteBuffer(100, 0xAB);
  RawPairingFile raw = pairing_file_to_raw(*file);
  std::string pem = text(raw.device_certificate);
  std::string line(64, ' ');
  for (std::size_t i = 0; i < line.size(); i += 4) line.replace(i, 4, "q6ur");
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + line + "\n" + line + "\nq6urqw==\n-----END CERTIFICATE-----");
}

TEST(PairingFile, StoredFormErrors) {
  auto message_for = [](const plist::Value& value) {
    auto raw = read_raw_pairing_file(value);
    return raw ? std::string("read") : raw.error().message;
  };
  plist::Dictionary without_two = record_with("DeviceCertificate", std::nullopt);
  without_two.erase("HostID");
  EXPECT_EQ(message_for(without_two), "missing field `DeviceCertificate`");
  EXPECT_EQ(message_for(record_with("WiFiMACAddress", std::nullopt)), "missing field `WiFiMACAddress`");
  EXPECT_NE(message_for(record_with("DeviceCertificate", "text")).find("invalid type"), std::string::npos);
  EXPECT_NE(message_for(record_with("HostID", plist::Data{0xC3, 0x28})).find("invalid type"), std::string::npos);
  EXPECT_NE(message_for(record_with("UDID", 5)).find("invalid type"), std::string::npos);
  EXPECT_EQ(message_for(plist::Value(plist::Array{})), "invalid type: array, expected a dictionary");

  auto from_data = read_raw_pairing_file(record_with("HostID", plist::Data{'h', 'o', 's', 't'}));
  ASSERT_TRUE(from_data);
  EXPECT_EQ(from_data->host_id, "host");
  auto empty_optionals = read_raw_pairing_file(record_with("EscrowBag", plist::Data{}));
  ASSERT_TRUE(empty_optionals);
  EXPECT_EQ(empty_optionals->escrow_bag, ByteBuffer{});
}

TEST(PairingFile, EntryPointErrors) {
  const auto parse_failure = PhonewireError::unexpected_response("failed to parse raw pairing file from bytes");
  EXPECT_EQ(pairing_file_from_bytes({}).error(), parse_failure);
  EXPECT_EQ(pairing_file_from_bytes(bytes("not a plist")).error(), parse_failure);
  EXPECT_EQ(pairing_file_from_bytes(as_xml(record_with("SystemBUID", std::nullopt))).error(), parse_failure);

  // A listed key named twice in the stored bytes.
  std::string xml = text(as_xml(record()));
  xml.insert(xml.find("\t<key>WiFiMACAddress"), "\t<key>HostID</key>\n\t<string>other</string>\n");
  EXPECT_EQ(pairing_file_from_bytes(bytes(xml)).error(), parse_failure);

  auto from_value = pairing_file_from_value(record_with("HostID", std::nullopt));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().kind(), PhonewireError::Kind::Plist);
  EXPECT_EQ(from_value.error().display(), "io on plist");

  auto bad_certificate = pairing_file_from_value(record_with("RootCertificate", bytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END X")));
  ASSERT_FALSE(bad_certificate);
  EXPECT_EQ(bad_certificate.error().display(),
            "unexpected response from device: failed to convert raw pairing file into pairing file");
}

TEST(PairingFile, DebugHidesKeysAndEscrowBag) {
  auto file = pairing_file_from_value(record());
  ASSERT_TRUE(file);
  std::string debug = file->debug();
  EXPECT_EQ(debug.find("AAAA"), std::string::npos) << debug;
  EXPECT_NE(debug.find("host_private_key: <redacted>"), std::string::npos) << debug;
  EXPECT_NE(debug.find("escrow_bag: Some(<redacted>)"), std::string::npos) << debug;
  EXPECT_NE(debug.find("host_id: \"HOST-ID\""), std::string::npos) << debug;
}

TEST(EnsurePem, WrapsOnlyWhatIsNotPemAlready) {
  EXPECT_EQ(text(ensure_pem({}, "CERTIFICATE")), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
  std::string foreign = "junk -----BEGIN THING----- x -----END OTHER----- junk";
  EXPECT_EQ(text(ensure_pem(bytes(foreign), "CERTIFICATE")), foreign);
  // Bare base64: line feeds, carriage returns and spaces go, a tab stays.
  EXPECT_EQ(text(ensure_pem(bytes("QU JD\r\n\tRA=="), "X")), "-----BEGIN X-----\nQUJD\tRA==\n-----END X-----");
  EXPECT_EQ(text(ensure_pem(bytes("ABC"), "X")), "-----BEGIN X-----\nABC\n-----END X-----");
  EXPECT_EQ(text(ensure_pem(bytes("AB!"), "X")), "-----BEGIN X-----\nQUIh\n-----END X-----");
}

}  // namespace
}  // namespace phonewire::pairing
