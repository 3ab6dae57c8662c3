/*
 * Tests the developer disk image folder reader. ddi_inside_path refuses manifest paths that would
 * leave the image folder. read_ddi_build reads Restore/BuildManifest.plist in XML or binary form,
 * takes the first build identity naming both the image and the trust cache, and loads those files.
 * ddi_folder and find_ddi_build choose among candidate folders and try the environment folder
 * first. Failures are DeviceErrors whose DdiUnreadable case names the file and the reason.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/ddi/ddi_folder.hpp"
#include "support/ddi_fixture.hpp"

namespace korvane::core::ddi {
namespace {

namespace fs = std::filesystem;
using korvane::testing::DdiFixture;
using korvane::testing::TempFolder;

// Sets KORVANE_DDI for one test.
class DdiVariable {
 public:
  // setenv overwrites any current value, and the destructor unsets the variable rather than
  // restoring an earlier one.
  explicit DdiVariable(const fs::path& folder) { ::setenv(ddi_folder_variable, folder.c_str(), 1); }
  ~DdiVariable() { ::unsetenv(ddi_folder_variable); }
};

// Flattens a result to "path | reason" for DdiUnreadable, to the error code for any other error,
// or to "read", so each assertion compares one string.
std::string unreadable_text(const std::expected<DdiBuild, DeviceError>& result) {
  if (result) return "read";
  const auto* e = std::get_if<device::DdiUnreadable>(&result.error().value);
  return e ? e->path + " | " + e->reason : std::string(result.error().code());
}

TEST(DdiFolderReader, ManifestPathsStayInsideTheImage) {
  TempFolder temp("ddi-paths");
  struct Case {
    const char* path;
    bool accepted;
  };
  // Refused: parent steps with either separator, rooted paths with / or \, and drive-letter forms.
  // Accepted: "." segments and backslashes that stay inside.
  const std::vector<Case> cases = {
      {"../outside.dmg", false}, {"..\\outside.dmg", false}, {"/etc/passwd", false},  {"\\root.dmg", false},
      {"C:image.dmg", false},    {"c:\\image.dmg", false},   {"a/../../b.dmg", false}, {"./Firmware/x.dmg", true},
      {"Firmware/./x.dmg", true}, {"Firmware\\x.dmg", true}, {"x.dmg", true},
  };
  const fs::path manifest = temp.path() / "Restore/BuildManifest.plist";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = ddi_inside_path(c.path, manifest);
    if (c.accepted) {
      // An accepted path comes back exactly as given, not normalised.
      EXPECT_EQ(checked.value_or("refused"), c.path);
    } else {
      ASSERT_FALSE(checked);
      // The refusal is a DdiUnreadable that names the manifest as the file.
      EXPECT_EQ(describe_device_error(checked.error()),
                "The developer disk image at " + manifest.string() +
                    " couldn't be read: manifest names a path outside the image: " + c.path);
    }
  }
  // A folder whose manifest points outside fails as a whole.
  DdiFixture fixture;
  // read_ddi_build applies the same check, so the whole folder fails with the manifest path and
  // the offending entry.
  fixture.image_path = "../../escape.dmg";
  fixture.write(temp.path() / "bad");
  EXPECT_EQ(unreadable_text(read_ddi_build(temp.path() / "bad")),
            (temp.path() / "bad/Restore/BuildManifest.plist").string() +
                " | manifest names a path outside the image: ../../escape.dmg");
}

TEST(DdiFolderReader, ReadsTheFirstIdentityNamingBothFilesInEitherFormat) {
  TempFolder temp("ddi-read");
  // The same fixture is written once with an XML manifest and once with a binary one, and both
  // must yield the same bytes.
  for (const bool binary : {false, true}) {
    DdiFixture fixture;
    fixture.binary_manifest = binary;
    // Mixed separators and a "." segment still resolve, and image_path keeps the text as written.
    fixture.image_path = "Firmware\\nested/./image.dmg";
    const fs::path folder = fixture.write(temp.path() / (binary ? "binary" : "xml"));
    auto build = read_ddi_build(folder);
    ASSERT_TRUE(build) << unreadable_text(build);
    EXPECT_EQ(std::string(build->image.begin(), build->image.end()), fixture.image);
    EXPECT_EQ(std::string(build->trust_cache.begin(), build->trust_cache.end()), fixture.trust_cache);
    // manifest holds the raw file bytes, so the binary case compares against the binary encoding.
    EXPECT_EQ(std::string(build->manifest.begin(), build->manifest.end()), fixture.manifest_bytes());
    EXPECT_EQ(build->image_path, fixture.image_path);
    EXPECT_EQ(build->folder, folder);
  }

  // The first identity names only the image (its trust cache path is a number): the second is used.
  DdiFixture fixture;
  plist::Dictionary manifest = fixture.manifest();
  // A plain string and then a copy whose trust cache Path is the number 7 are put in front of the
  // good identity. Both must be skipped.
  auto& identities = *manifest.find("BuildIdentities")->get<plist::Array>();
  plist::Dictionary partial = *identities[0].as_dictionary();
  auto& entries = *partial.find("Manifest")->as_dictionary();
  entries.insert("LoadableTrustCache", plist::Dictionary{{"Info", plist::Dictionary{{"Path", 7}}}});
  // The skipped copy's image path is "wrong.dmg", so getting the fixture's path back shows the
  // third identity was used.
  entries.insert("PersonalizedDMG", plist::Dictionary{{"Info", plist::Dictionary{{"Path", "wrong.dmg"}}}});
  identities.insert(identities.begin(), plist::Value(std::move(partial)));
  identities.insert(identities.begin(), plist::Value("not a dictionary"));
  const fs::path folder = fixture.write(temp.path() / "second");
  // Overwrites the fixture's manifest with the modified one, written as XML.
  DdiFixture::write_file(folder / "Restore/BuildManifest.plist", *plist::write_xml(plist::Value(manifest)));
  auto build = read_ddi_build(folder);
  ASSERT_TRUE(build) << unreadable_text(build);
  EXPECT_EQ(build->image_path, fixture.image_path);
}

TEST(DdiFolderReader, FailuresNameTheFileAndTheReason) {
  TempFolder temp("ddi-fail");
  const auto manifest_of = [&](const char* name) { return (temp.path() / name / "Restore/BuildManifest.plist").string(); };
  DdiFixture fixture;

  fixture.write(temp.path() / "no-trust-cache");
  // With the trust cache gone, the error names that file rather than the manifest.
  fs::remove(temp.path() / "no-trust-cache/Restore" / fixture.trust_cache_path);
  EXPECT_TRUE(unreadable_text(read_ddi_build(temp.path() / "no-trust-cache"))
                  .starts_with((temp.path() / "no-trust-cache/Restore" / fixture.trust_cache_path).string() + " | "));

  DdiFixture::write_file(temp.path() / "garbage/Restore/BuildManifest.plist", "definitely not a plist");
  // Text that isn't a plist yields the parser's reason after a "not a plist: " prefix.
  EXPECT_TRUE(unreadable_text(read_ddi_build(temp.path() / "garbage")).starts_with(manifest_of("garbage") + " | not a plist: "));

  // BuildIdentities holding a number instead of an array gets the no-array reason.
  DdiFixture::write_file(temp.path() / "no-identities/Restore/BuildManifest.plist",
                         *plist::write_xml(plist::Value(plist::Dictionary{{"BuildIdentities", 1}})));
  EXPECT_EQ(unreadable_text(read_ddi_build(temp.path() / "no-identities")),
            manifest_of("no-identities") + " | no BuildIdentities array");

  // An empty array passes the type check and then fails because no identity names both files.
  DdiFixture::write_file(temp.path() / "no-paths/Restore/BuildManifest.plist",
                         *plist::write_xml(plist::Value(plist::Dictionary{{"BuildIdentities", plist::Array{}}})));
  EXPECT_EQ(unreadable_text(read_ddi_build(temp.path() / "no-paths")),
            manifest_of("no-paths") + " | no build identity names both PersonalizedDMG and LoadableTrustCache");
}

TEST(DdiFolderReader, CandidatesInOrderWithTheEnvironmentFolderFirst) {
  TempFolder temp("ddi-find");
  DdiFixture fixture;
  const fs::path first = fixture.write(temp.path() / "first");
  const fs::path second = fixture.write(temp.path() / "second");
  const fs::path directory_manifest = temp.path() / "dir-manifest";
  // A folder whose BuildManifest.plist is a directory and an empty folder are both passed over.
  fs::create_directories(directory_manifest / "Restore/BuildManifest.plist");
  const fs::path empty = temp.path() / "empty";
  fs::create_directories(empty);

  const std::vector<fs::path> candidates = {directory_manifest, empty, first, second};
  // Candidates are tried in order, so first wins over second although both are complete.
  EXPECT_EQ(ddi_folder(candidates).value_or("none"), first);
  EXPECT_EQ(find_ddi_build(candidates)->folder, first);
  // With no usable candidate, or no candidates at all, the code is ddi_not_found.
  EXPECT_EQ(find_ddi_build(std::vector<fs::path>{directory_manifest, empty}).error().code(), "ddi_not_found");
  EXPECT_EQ(ddi_folder({}).error().code(), "ddi_not_found");

  {
    // The folder in the variable is tried before the list, so second wins here.
    DdiVariable named(second);
    EXPECT_EQ(ddi_folder(candidates).value_or("none"), second);
    EXPECT_EQ(find_ddi_build(candidates)->folder, second);
  }
  {
    DdiVariable unusable(empty);  // tried like an unset variable
    EXPECT_EQ(ddi_folder(candidates).value_or("none"), first);
  }

  // A damaged first folder gives way to the second; when both fail, the last error is kept.
  fs::remove(first / "Restore" / fixture.image_path);
  // Without its image, first fails to read and find_ddi_build moves on to second.
  EXPECT_EQ(find_ddi_build(candidates)->folder, second);
  fs::remove(second / "Restore" / fixture.trust_cache_path);
  // With both damaged, the error kept is second's missing trust cache under second/Restore.
  EXPECT_TRUE(unreadable_text(find_ddi_build(candidates)).starts_with((second / "Restore").string()));
}

}  // namespace
}  // namespace korvane::core::ddi
