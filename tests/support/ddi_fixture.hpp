#pragma once

// Disk-image folders for tests: a build manifest whose identity matches the simulated phone
// (board 0x0C, chip 0x8120), an image and a trust cache, written where the manifest says.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plist/binary.hpp"
#include "plist/value.hpp"
#include "plist/xml.hpp"

namespace korvane::testing {

struct DdiFixture {
  std::string image = std::string(70000, 'I');  // more than one upload chunk
  std::string trust_cache = "trust-cache-bytes";
  std::string image_path = "Firmware/DeveloperDiskImage.dmg";
  std::string trust_cache_path = "Firmware/DeveloperDiskImage.dmg.trustcache";
  bool binary_manifest = false;

  plist::Dictionary manifest() const {
    plist::Dictionary rule{{"Conditions", plist::Dictionary{{"ApRawProductionMode", true}, {"ApRequiresImage4", true}}},
                           {"Actions", plist::Dictionary{{"EPRO", true}}}};
    plist::Dictionary entries{
        {"PersonalizedDMG", plist::Dictionary{{"Digest", plist::Data{1, 2, 3}},
                                              {"Info", plist::Dictionary{{"Path", image_path}}},
                                              {"Trusted", true}}},
        {"LoadableTrustCache",
         plist::Dictionary{{"Info", plist::Dictionary{{"Path", trust_cache_path},
                                                      {"RestoreRequestRules", plist::Array{plist::Value(rule)}}}},
                           {"Trusted", true}}},
        {"Untrusted", plist::Dictionary{{"Info", plist::Dictionary{}}, {"Trusted", false}}},
    };
    plist::Dictionary identity{{"ApBoardID", "0x0C"}, {"ApChipID", "0x8120"}, {"Info", plist::Dictionary{}},
                               {"Manifest", std::move(entries)}};
    return plist::Dictionary{{"BuildIdentities", plist::Array{plist::Value(std::move(identity))}}};
  }

  std::string manifest_bytes() const {
    const plist::Value value(manifest());
    if (binary_manifest) {
      const auto bytes = plist::write_binary(value);
      return std::string(bytes.begin(), bytes.end());
    }
    return *plist::write_xml(value);
  }

  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // A manifest path as a path of this system ("\\" separates folders too).
  static std::string local(std::string path) {
    for (char& c : path) c = c == '\\' ? '/' : c;
    return path;
  }

  // Writes the folder and returns it.
  std::filesystem::path write(const std::filesystem::path& folder) const {
    write_file(folder / "Restore" / "BuildManifest.plist", manifest_bytes());
    write_file(folder / "Restore" / local(image_path), image);
    write_file(folder / "Restore" / local(trust_cache_path), trust_cache);
    return folder;
  }
};

// A fresh, empty folder below the system's temporary folder, removed with the object.
class TempFolder {
 public:
  explicit TempFolder(std::string_view name) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("korvane-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::testing
