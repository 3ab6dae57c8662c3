#pragma once

#include <string>
#include <vector>

namespace korvane::testing {

// One member of a test update package.
struct PackageEntry {
  std::string path;
  std::string content;
  unsigned permissions = 0644;
  bool directory = false;
  std::string link_target;  // non-empty: a symbolic link instead of a file
};

// A gzip-compressed tar archive of the entries, in order.
std::string make_update_package(const std::vector<PackageEntry>& entries);

}  // namespace korvane::testing
