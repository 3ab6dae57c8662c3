/*
 * Tests verify_ddi_index, which takes an envelope text holding an index string and its signature,
 * plus a public-key text, and returns the read Index or a rejection with a reason. The helpers
 * assemble JSON by hand with fmt so the tests control the exact bytes, including repeated keys,
 * out-of-range numbers and spacing that a JSON library would normalize. IndexCheck supplies one
 * signer whose key is trusted and one whose key is not. The cases cover the order of the checks,
 * the signature's dependence on exact bytes, paths that leave the build, and the exact limits that
 * are still accepted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/ddi/ddi_index.hpp"
#include "support/minisign_signer.hpp"

namespace korvane::app::ddi {
namespace {

using korvane::testing::base64_encode;
using korvane::testing::MinisignSigner;

// 64 lower-case hex characters, a well-formed digest shape.
const std::string sha_a(64, 'a');

// Doubled braces are literal braces in fmt. Values are inserted without escaping, so callers pass
// plain path and digest text.
std::string file_json(std::string_view path, std::uint64_t size = 10, std::string_view sha = sha_a) {
  return fmt::format(R"({{"path":"{}","sha256":"{}","size":{}}})", path, sha, size);
}

// By default, one build named b1 with a single https folder location.
std::string build_json(std::vector<std::string> files, std::string_view locations = R"(["https://dl.example/b1/"])",
                       std::string_view name = "b1") {
  std::string list;
  // Joins the file objects with commas, with no leading comma.
  for (const auto& f : files) list += (list.empty() ? "" : ",") + f;
  return fmt::format(R"({{"build":"{}","locations":{},"files":[{}]}})", name, locations, list);
}

// The schema is passed as text so values outside any integer type can be written unchanged.
std::string index_json(std::string builds, std::string_view schema = "1") {
  return fmt::format(R"({{"schema":{},"builds":[{}]}})", schema, builds);
}

// Any other error kind becomes "other kind", so a wrong kind fails the callers' prefix checks
// instead of passing unnoticed.
std::string reason_of(const std::expected<Index, core::device::DeviceError>& result) {
  if (result) return "accepted";
  const auto* rejected = std::get_if<core::device::DdiDownloadRejected>(&result.error().value);
  return rejected ? rejected->reason : "other kind";
}

struct IndexCheck : ::testing::Test {
  MinisignSigner signer;
  MinisignSigner stranger;
  std::string key = signer.public_key_text();

  std::string signed_index(const std::string& index) const { return signer.envelope(index); }
  // The index and signature are placed between quotes without escaping, so they must contain no
  // quotes or backslashes.
  std::string with_signature(const std::string& index, const std::string& signature) const {
    return fmt::format(R"({{"index":"{}","signature":"{}"}})", index, signature);
  }
};

// The rejections, in the order the check makes them: envelope, signature, index reading, then
// the index's own rules.
TEST_F(IndexCheck, RefusesEachFaultWithItsReason) {
  // A valid index with one build and one file, used wherever only the envelope or signature is at
  // fault.
  const std::string good = index_json(build_json({file_json("Restore/BuildManifest.plist")}));
  struct Case {
    const char* name;
    std::string document;
    std::string key;
    std::string reason_prefix;
  };
  // Besides the error type, several boundaries are probed. A key cut at its first '=' loses its
  // padding. Nine files are refused before the bad location is looked at, while eight pass in the
  // acceptance test. 536870913 is one byte over the 536870912 accepted below. A 63-character
  // digest or a non-hex 'g' has no SHA-256. A location must be lower-case https and end with '/'.
  // 4294967296 is one past the largest 32-bit unsigned value.
  const std::vector<Case> cases = {
      {"not JSON", "{\"index\":", key, "index envelope: "},
      {"missing signature", R"({"index":"{}"})", key, "index envelope: missing field `signature`"},
      {"trailing text", signed_index(good) + " x", key, "index envelope: "},
      {"key not base64", signed_index(good), "@@@@", "index signature: not base64: "},
      {"key unpadded", signed_index(good), key.substr(0, key.find('=')), "index signature: not base64: "},
      {"key not text", signed_index(good), base64_encode("\xff\xfe\xfd"), "index signature: not text"},
      {"key not a key", signed_index(good), base64_encode("just one line"), "index signature: public key: "},
      {"signature not base64", R"({"index":"x","signature":"%%%%"})", key, "index signature: not base64: "},
      {"signature not a signature", with_signature("x", base64_encode("one\ntwo\n")), key, "index signature: signature: "},
      {"other key", stranger.envelope(good), key, "index signature: the signature was made with another key"},
      {"legacy signature", with_signature("{}", signer.signature_text("{}", false)), key,
       "index signature: legacy signatures are not accepted"},
      {"index not an index", signed_index("[1]"), key, "index: invalid type"},
      {"schema out of range", signed_index(index_json("", "4294967296")), key, "index: invalid value"},
      {"repeated key", signed_index(index_json(build_json({R"({"path":"a","path":"b","sha256":"x","size":1})"}))), key,
       "index: duplicate member \"path\""},
      {"schema 2", signed_index(index_json("", "2")), key, "index schema 2 is not 1"},
      {"no files", signed_index(index_json(build_json({}))), key, "build b1 lists 0 files"},
      {"nine files before a bad location",
       signed_index(index_json(build_json(std::vector<std::string>(9, file_json("f")), R"(["http://x/"])"))), key,
       "build b1 lists 9 files"},
      {"file too large", signed_index(index_json(build_json({file_json("big.dmg", 536870913)}))), key,
       "big.dmg is listed at 536870913 bytes"},
      {"short digest", signed_index(index_json(build_json({file_json("f", 1, std::string(63, 'a'))}))), key,
       "f has no SHA-256"},
      {"letter beyond F", signed_index(index_json(build_json({file_json("f", 1, std::string(63, 'a') + "g")}))), key,
       "f has no SHA-256"},
      {"location without slash", signed_index(index_json(build_json({file_json("f")}, R"(["https://dl.example/b1"])"))),
       key, "location https://dl.example/b1 is not an https folder"},
      {"location in capitals", signed_index(index_json(build_json({file_json("f")}, R"(["HTTPS://dl.example/"])"))), key,
       "location HTTPS://dl.example/ is not an https folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the prefix is fixed, because the tails come from the JSON and Base64 readers and vary.
    const std::string reason = reason_of(verify_ddi_index(c.document, c.key));
    EXPECT_TRUE(reason.starts_with(c.reason_prefix)) << reason;
  }
}

TEST_F(IndexCheck, TamperedOrRespacedIndexBreaksTheSignature) {
  const std::string index = index_json(build_json({file_json("f")}));
  const std::string signature = signer.signature_text(index);
  auto respaced = index;
  // A space after the opening brace leaves the JSON meaning the same but changes the signed bytes,
  // so verification must fail; a changed file path fails the same way.
  respaced.insert(1, " ");
  for (const std::string& changed : {respaced, index_json(build_json({file_json("g")}))}) {
    std::string document = R"({"index":)";
    // Dumping the index as a JSON string escapes its quotes, so the envelope carries the exact
    // signed bytes.
    document += nlohmann::json(changed).dump() + R"(,"signature":)" + nlohmann::json(signature).dump() + "}";
    EXPECT_EQ(reason_of(verify_ddi_index(document, key)), "index signature: signature verification failed");
  }
}

TEST_F(IndexCheck, PathsThatLeaveTheBuildAreRefused) {
  // Refused paths include empty, absolute, UNC, drive-relative, a leading "./", and ".."
  // components with either separator.
  for (const char* path : {"", "/abs", "\\\\share\\x", "C:image.dmg", "./first", "a/../b", "..", "a\\..\\b"}) {
    SCOPED_TRACE(path);
    // Dumped as JSON so the backslashes in the UNC and Windows-style paths are escaped correctly.
    const std::string json_path = nlohmann::json(path).dump();
    const std::string file = fmt::format(R"({{"path":{},"sha256":"{}","size":1}})", json_path, sha_a);
    EXPECT_EQ(reason_of(verify_ddi_index(signed_index(index_json(build_json({file}))), key)),
              std::string("index names a path outside its build: ") + path);
  }
}

TEST_F(IndexCheck, AcceptsTheLimitsAndReadsTheBuilds) {
  std::vector<std::string> eight(7, file_json("Restore/a.dmg"));
  // The eighth file sits at each limit: size 536870912, an upper-case digest, and "./" plus
  // trailing slashes inside the path. All of these are accepted, unlike a leading "./".
  eight.push_back(file_json("Restore/./x/BuildManifest.plist//", 536870912, std::string(64, 'F')));
  // An unknown top-level key is ignored, and a second build with no locations is still read.
  const std::string index = R"({"schema":1,"extra":true,"builds":[)" + build_json(eight) + "," +
                            build_json({file_json("f")}, "[]", "b2") + "]}";
  // White space around the Base64 texts is allowed.
  const std::string document = fmt::format(R"({{"index":{},"signature":"\n {} \n"}})", nlohmann::json(index).dump(),
                                           signer.signature_text(index));
  // The key also carries surrounding white space and must still be accepted.
  auto read = verify_ddi_index(document, " " + key + "\n");
  ASSERT_TRUE(read) << reason_of(read);
  ASSERT_EQ(read->builds.size(), 2u);
  EXPECT_EQ(read->builds[0].files.size(), 8u);
  EXPECT_EQ(read->builds[0].locations, std::vector<std::string>{"https://dl.example/b1/"});
  EXPECT_EQ(read->builds[0].files[7].size, 536870912u);
  EXPECT_TRUE(read->builds[1].locations.empty());
  // An index with no builds at all passes verification; requiring a build with a location is left
  // to the download.
  EXPECT_TRUE(verify_ddi_index(signed_index(index_json("")), key));
}

}  // namespace
}  // namespace korvane::app::ddi
