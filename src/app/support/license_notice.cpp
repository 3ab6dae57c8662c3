/*
 * Reads the license notice from a folder. Every failure becomes one "licenses_unavailable" error,
 * whose hint names the maker's site when the build sets one.
 */
#include "app/support/license_notice.hpp"

#include <fstream>
#include <iterator>

#include "base/build_config.hpp"
#include "base/utf8.hpp"

namespace korvane::app::support {
namespace {

const std::string& unavailable_hint() {
  // Built once per process on the first call.
  static const std::string hint = [] {
    // Trailing slashes are trimmed so "/licenses" joins without a doubled slash. An empty site
    // leaves only the reinstall advice.
    std::string site(base::build_config::website_url);
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site.empty() ? std::string("Reinstall Korvane.") : "Reinstall Korvane, or read the same list at " + site +
                                                                   "/licenses.";
  }();
  return hint;
}

}  // namespace

std::expected<std::string, AppError> read_license_notice(const std::filesystem::path& folder) {
  const AppError unavailable{"licenses_unavailable", "The license notice is missing from this copy of the app.",
                             unavailable_hint(), false};
  if (folder.empty()) return std::unexpected(unavailable);
  // Binary mode keeps the line endings exactly as stored.
  std::ifstream file(folder / license_notice_file, std::ios::binary);
  if (!file) return std::unexpected(unavailable);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A read error partway through or text that is not UTF-8 gives the same error as a missing file.
  if (file.bad() || !base::is_valid_utf8(text)) return std::unexpected(unavailable);
  return text;
}

}  // namespace korvane::app::support
