// Writes a few real-looking inputs per fuzz target, made by the project's own writers, into
// <corpus>/<target>/. Usage: fuzz_seed_writer <corpus folder>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.hpp"
#include "app/map_archive_builder.hpp"
#include "core/roads/pack_writer.hpp"
#include "phonesim/identity.hpp"
#include "phonesim/tunnel/rsd_peer.hpp"
#include "phonewire/pairing/pem.hpp"
#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/dvt/message.hpp"
#include "phonewire/services/rsd.hpp"
#include "phonewire/tcp/ip_address.hpp"
#include "phonewire/tcp/packet.hpp"
#include "phonewire/usbmuxd/packet.hpp"
#include "phonewire/xpc/http2/frame.hpp"
#include "phonewire/xpc/xpc_format.hpp"
#include "plist/binary.hpp"
#include "plist/keyed_archive.hpp"
#include "plist/xml.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seeds = std::map<std::string, Bytes>;  // file name to contents

// Copies each char of the text into one byte, so UTF-8 text keeps its multi-byte encoding and no
// terminating zero is added.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The value, or the end of the program with what could not be written.
template <typename T, typename E>
T must(std::expected<T, E> value, std::string_view what) {
  // Only the label is printed, not the error value, and exit status 1 ends the whole run, so
  // targets after the failing writer get no seeds.
  if (!value) {
    std::fprintf(stderr, "fuzz_seed_writer: cannot write %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
  }
  return std::move(*value);
}

// Property lists a phone and its multiplexer really send.
std::vector<std::pair<std::string, plist::Value>> sample_plists() {
  // usbmuxd_answer takes entry 1 as the device list dictionary, so device_list must stay second.
  // every_kind covers text with non-ASCII characters, a negative integer, 2^63 as an unsigned
  // value (one past the largest signed 64-bit integer), a real, a boolean, bytes up to 255, a date
  // and a mixed array.
  return {
      {"lockdown_request", plist::Dictionary{{"Label", "Korvane"}, {"Request", "StartSession"},
                                             {"HostID", "5B7D1C52-3A5E-4F0A-9C1D-8E2F6A4B3C21"},
                                             {"SystemBUID", "00000000-0000-0000-0000-00000000B01D"}}},
      {"device_list", plist::Dictionary{{"DeviceList",
                                         plist::Array{plist::Dictionary{
                                             {"DeviceID", 5},
                                             {"MessageType", "Attached"},
                                             {"Properties", plist::Dictionary{{"ConnectionType", "USB"},
                                                                              {"DeviceID", 5},
                                                                              {"SerialNumber", "00008030-SIMULATED0001"},
                                                                              {"LocationID", 0}}}}}}}},
      {"every_kind", plist::Dictionary{{"text", "Grüße"},
                                       {"integer", -42},
                                       {"large", std::uint64_t{1} << 63},
                                       {"real", 48.856614},
                                       {"flag", true},
                                       {"bytes", plist::Data{0, 1, 2, 254, 255}},
                                       {"when", plist::Date::from_unix_seconds(1'700'000'000)},
                                       {"list", plist::Array{1, "two", 3.0}}}},
  };
}

Seeds plist_xml() {
  Seeds seeds;
  // Each sample becomes "<name>.xml"; the XML text is unwrapped by must, labelled with the sample
  // name, then turned into bytes.
  for (const auto& [name, value] : sample_plists()) seeds[name + ".xml"] = bytes_of(must(plist::write_xml(value), name));
  return seeds;
}

Seeds plist_binary() {
  Seeds seeds;
  // write_binary yields bytes directly, so these seeds need no must and reuse the sample names
  // with ".bplist".
  for (const auto& [name, value] : sample_plists()) seeds[name + ".bplist"] = plist::write_binary(value);
  return seeds;
}

Seeds keyed_archive() {
  // Three archives of growing shape: a string, a real and a two-entry dictionary; any archive that
  // fails ends the run under the label "archive".
  return {{"selector.bin", must(plist::archive(plist::Value("simulateLocationWithLatitude:longitude:")), "archive")},
          {"real.bin", must(plist::archive(plist::Value(48.856614)), "archive")},
          {"dictionary.bin",
           must(plist::archive(plist::Dictionary{{"com.apple.private.DTXBlockCompression", 0},
                                                 {"com.apple.private.DTXConnection", 1}}),
                "archive")}};
}

// A simulated phone's pair record whose private keys are stand-ins, so that no key is committed.
Seeds pairing_file() {
  // The identity is built from a serial and a system identifier; must exits if it cannot be made.
  auto identity = must(phonesim::phone_identity("00008030-SIMULATED0001", "00000000-0000-0000-0000-00000000B01D"),
                       "pair record");
  // auto makes a copy of the pair record, so the edits below change only this copy.
  auto record = identity->pair_record;
  const std::string stand_in = phonewire::pairing::pem_encode(bytes_of("not a key"), "RSA PRIVATE KEY");
  // The chained assignment sets the root key first and then the host key, both to the same PEM
  // bytes.
  record.host_private_key = record.root_private_key = bytes_of(stand_in);
  return {{"pair_record.plist", must(phonewire::pairing::pairing_file_to_bytes(record), "pair record")}};
}

Seeds usbmuxd_answer() {
  Seeds seeds;
  // Reuses the device_list sample as the packet body; the three packets get distinct second
  // arguments 3, 1 and 2.
  seeds["device_list.bin"] = must(phonewire::usbmuxd::encode_packet(*sample_plists()[1].second.as_dictionary(), 3), "packet");
  seeds["result.bin"] = must(phonewire::usbmuxd::encode_packet({{"MessageType", "Result"}, {"Number", 0}}, 1), "packet");
  // PairRecordData carries a plist Data value holding just the bytes of an XML declaration.
  seeds["pair_record.bin"] = must(
      phonewire::usbmuxd::encode_packet({{"PairRecordData", plist::Data(bytes_of("<?xml version=\"1.0\"?>"))}}, 2), "packet");
  return seeds;
}

Seeds service_frame() {
  // The XML seeds give Error as text while the binary seed gives it as an integer, so the parser
  // meets the same key with both types.
  return {{"answer.xml", bytes_of(must(plist::write_xml(plist::Dictionary{{"Request", "GetValue"}, {"Value", "17.4"}}), "xml"))},
          {"error.xml", bytes_of(must(plist::write_xml(plist::Dictionary{{"Error", "InternalError"},
                                                                          {"DetailedError", "There is no matching entry in the device map for"}}),
                                      "xml"))},
          {"answer.bplist", plist::write_binary(plist::Dictionary{{"Error", 3}, {"ErrorString", "x"}})}};
}

std::vector<phonewire::services::dvt::AuxValue> location_aux() {
  using phonewire::services::dvt::AuxValue;
  // Order matters: two archived reals as array entries, then a string, a u32 and the i64 -1;
  // dtx_aux and location_request both call this, so aux.bin is built from the same entries as each
  // request's aux.
  return {AuxValue::array(must(plist::archive(plist::Value(48.856614)), "archive")),
          AuxValue::array(must(plist::archive(plist::Value(2.3522219)), "archive")),
          AuxValue::string("channel"), AuxValue::u32(7), AuxValue::i64(-1)};
}

Bytes location_request(std::uint32_t identifier) {
  using namespace phonewire::services::dvt;
  Message message;
  // The identifier is the only field callers vary (1 or 2); channel 1 and expects_reply stay
  // fixed.
  message.message_header.identifier = identifier;
  message.message_header.channel = 1;
  message.message_header.expects_reply = true;
  message.aux = Aux{{}, location_aux()};
  message.data = plist::Value(std::string(kSimulateLocationSelector));
  return must(encode_dtx_message(message), "dtx message");
}

Seeds dtx_aux() {
  using namespace phonewire::services::dvt;
  const Bytes request = location_request(1);
  return {{"aux.bin", encode_aux(location_aux())},
          {"body.bin", Bytes(request.begin() + kMessageHeaderSize, request.end())}};
}

Seeds dtx_frame_reader() {
  Bytes stream = location_request(1);
  // The reply is appended after request 1, giving one stream of two messages that the frame reader
  // must split.
  const Bytes reply = phonewire::services::dvt::encode_dtx_reply(1, 1, 1, must(plist::archive(plist::Value(true)), "archive"));
  stream.insert(stream.end(), reply.begin(), reply.end());
  // request.bin is built again with identifier 2, so it differs from the first message in the
  // stream.
  return {{"request.bin", location_request(2)}, {"request_and_reply.bin", stream}};
}

Bytes rsd_answer_message() {
  // One service name mapped to port 50,101; xpc_decoder and http2_frame both embed this message.
  const auto answer = phonesim::tunnel::make_rsd_answer({{"com.apple.instruments.dtservicehub", 50'101}});
  return phonewire::xpc::encode_xpc_message({std::nullopt, answer, phonewire::xpc::flags::kAlwaysSet | phonewire::xpc::flags::kReply}, 1);
}

Seeds xpc_decoder() {
  namespace xpc = phonewire::xpc;
  const auto request = phonewire::services::build_handshake_request(xpc::XPCUuid{0x5b, 0x7d, 0x1c, 0x52, 0x3a, 0x5e, 0x4f, 0x0a});
  // The request sets kData, the answer kReply and the third kInitHandshake with both optional
  // fields empty, so the decoder sees three flag combinations.
  return {{"handshake_request.bin", xpc::encode_xpc_message({std::nullopt, request, xpc::flags::kData | xpc::flags::kAlwaysSet}, 1)},
          {"handshake_answer.bin", rsd_answer_message()},
          {"init_handshake.bin", xpc::encode_xpc_message({std::nullopt, std::nullopt, xpc::flags::kInitHandshake | xpc::flags::kAlwaysSet}, 1)}};
}

Seeds http2_frame() {
  namespace http2 = phonewire::xpc::http2;
  Bytes stream;
  // add takes any byte range and appends it, so frames lie end to end in call order.
  auto add = [&](const auto& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  const http2::Setting settings[] = {{http2::Setting::Kind::max_concurrent_streams, 100}, {http2::Setting::Kind::initial_window_size, 1'048'576}};
  add(http2::encode_settings_frame(0, 0, settings));
  // Adding 983,041 to HTTP/2's initial connection window of 65,535 gives 1,048,576, the window
  // size the settings frame sets.
  add(http2::encode_window_update_frame(0, 983'041));
  // Settings and window update go on stream 0; headers and both data frames go on stream 1, in
  // that order.
  add(http2::encode_headers_frame(1));
  // A message with an empty dictionary body and second argument 0 goes in the first data frame,
  // ahead of the directory answer.
  const Bytes empty = phonewire::xpc::encode_xpc_message(
      {std::nullopt, phonewire::xpc::XPCObject(phonewire::xpc::XPCDictionary{}), phonewire::xpc::flags::kAlwaysSet}, 0);
  add(http2::encode_data_frame(1, empty));
  add(http2::encode_data_frame(1, rsd_answer_message()));
  return {{"directory_answer.bin", stream}};
}

Seeds ip_packet() {
  using namespace phonewire::tcp;
  // These literals must parse, as the results are dereferenced directly.
  const IpAddress phone = *parse_ip_address("fd35:5::1"), computer = *parse_ip_address("fd35:5::2");
  const IpAddress phone4 = *parse_ip_address("10.0.0.1"), computer4 = *parse_ip_address("10.0.0.2");
  const Bytes hello = bytes_of("hello from the phone");
  Bytes six, four;
  append_tcp_packet(six, phone, computer, {62078, 49152, 1000, 1, 0x12, 65535, 1440, 7, {}});  // SYN-ACK
  // Sequence 1001 follows 1000 because the SYN takes one sequence number.
  append_tcp_packet(six, phone, computer, {62078, 49152, 1001, 1, 0x18, 65535, {}, {}, hello});
  // The last packet's sequence is 1001 plus the 20 bytes of hello, that is 1021.
  append_tcp_packet(six, phone, computer, {62078, 49152, 1001 + static_cast<std::uint32_t>(hello.size()), 1, 0x11, 65535, {}, {}, {}});
  // The IPv4 packets go into their own buffer, so each seed holds one address family only.
  append_tcp_packet(four, phone4, computer4, {62078, 49152, 1000, 1, 0x12, 65535, 1400, {}, {}});
  append_tcp_packet(four, phone4, computer4, {62078, 49152, 1001, 1, 0x04, 0, {}, {}, {}});  // RST
  return {{"ipv6_exchange.bin", six}, {"ipv4_reset.bin", four}};
}

Seeds road_pack() {
  using namespace korvane::core::roads;
  PackContents contents{"Seed town", "OpenStreetMap", "© OpenStreetMap contributors", {"residential", "footway"}};
  // The three edges form a closed loop: each ends where the next begins, and the third returns to
  // the first edge's starting point; coordinates are whole numbers.
  contents.edges = {{{{23'522'219, 488'566'140}, {23'530'000, 488'570'000}, {23'540'000, 488'566'000}}, 0, EdgeDirection::both_ways},
                    {{{23'540'000, 488'566'000}, {23'550'000, 488'560'000}}, 1, EdgeDirection::both_ways},
                    {{{23'550'000, 488'560'000}, {23'522'219, 488'566'140}}, 0, EdgeDirection::both_ways}};
  return {{"three_edges.pack", must(encode_road_pack(contents), "road pack")}};
}

Seeds pmtiles_archive() {
  korvane::app::map::testing::ArchiveBuilder plain;
  plain.metadata = R"({"name":"seed","vector_layers":[]})";
  plain.add(0, 0, 0, "tile 0");
  plain.add(1, 0, 1, "tile 1", 2);
  // leaves is copied after plain's two tiles were added, so it holds those plus tile 2 while plain
  // keeps two; the compression and leaf-size changes touch only the copy.
  korvane::app::map::testing::ArchiveBuilder leaves = plain;
  leaves.internal_compression = 2;
  leaves.tile_compression = 2;
  leaves.leaf_size = 1;
  leaves.add(2, 1, 1, "tile 2");
  // build returns text that bytes_of turns into each seed.
  return {{"plain.pmtiles", bytes_of(plain.build())}, {"gzip_leaves.pmtiles", bytes_of(leaves.build())}};
}

Seeds command_arguments() {
  const std::pair<std::string_view, nlohmann::json> calls[] = {
      {"set_location", {{"at", {{"latitude", 48.856614}, {"longitude", 2.3522219}}}}},
      {"plan_route",
       {{"waypoints", {{{"latitude", 48.85}, {"longitude", 2.35}}, {{"latitude", 48.86}, {"longitude", 2.36}}}}, {"mode", "walking"}}},
      {"places_search", {{"query", "Louvre"}, {"zoom", 12.5}}},
      {"session_open", {{"udid", "00008030-SIMULATED0001"}}},
  };
  // A name missing from the table yields no seed and no message; a name listed twice writes the
  // same file twice, keeping the later index.
  const auto table = korvane::app::command_table();
  Seeds seeds;
  for (const auto& [name, arguments] : calls) {
    for (std::size_t index = 0; index < table.size(); ++index) {
      if (table[index].name != name) continue;
      // A seed is one byte with the command's table index followed by the JSON text; if
      // set_location sat at index 4, its seed would be byte 4 then {"at":{...}}. The cast keeps
      // only the low 8 bits, so an index of 256 would wrap to 0.
      Bytes seed{static_cast<std::uint8_t>(index)};
      // dump() with no indent argument gives JSON without spaces or line breaks.
      const std::string text = arguments.dump();
      seed.insert(seed.end(), text.begin(), text.end());
      seeds[std::string(name) + ".bin"] = std::move(seed);
    }
  }
  return seeds;
}

const std::map<std::string, std::function<Seeds()>>& writers() {
  // Each key is both the fuzz target name and the folder its seeds go into; the static local
  // builds the map once.
  static const std::map<std::string, std::function<Seeds()>> all{
      {"fuzz_plist_xml", plist_xml},
      {"fuzz_plist_binary", plist_binary},
      {"fuzz_keyed_archive", keyed_archive},
      {"fuzz_pairing_file", pairing_file},
      {"fuzz_usbmuxd_answer", usbmuxd_answer},
      {"fuzz_service_frame", service_frame},
      {"fuzz_dtx_aux", dtx_aux},
      {"fuzz_dtx_frame_reader", dtx_frame_reader},
      {"fuzz_xpc_decoder", xpc_decoder},
      {"fuzz_http2_frame", http2_frame},
      {"fuzz_ip_packet", ip_packet},
      {"fuzz_road_pack", road_pack},
      {"fuzz_pmtiles_archive", pmtiles_archive},
      {"fuzz_command_arguments", command_arguments},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer <corpus folder>\n");
    // Status 2 is for wrong usage; write failures exit with 1, as must does.
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // std::map iterates by key, so targets are written in alphabetical order, not in listed order.
  for (const auto& [target, write] : writers()) {
    const auto folder = root / target;
    // create_directories succeeds when the folder already exists and throws on failure, since this
    // overload takes no error code.
    std::filesystem::create_directories(folder);
    const Seeds seeds = write();
    for (const auto& [name, bytes] : seeds) {
      // trunc overwrites a seed of the same name; files already in the folder under other names
      // are kept.
      std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // This check also catches a file that never opened, since writing to a failed stream leaves
      // it failed.
      if (!out) {
        std::fprintf(stderr, "fuzz_seed_writer: cannot write %s\n", (folder / name).c_str());
        return 1;
      }
    }
    std::printf("%s: %zu seeds\n", target.c_str(), seeds.size());
  }
  return 0;
}
