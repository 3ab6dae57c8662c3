#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/ddi/ddi_index.hpp"
#include "base/crypto/digest.hpp"
#include "base/http/client.hpp"
#include "core/device/device_error.hpp"

namespace korvane::app::ddi {

// Told the percentage of a build received so far, 0 to 100.
using ProgressCallback = std::function<void(std::uint8_t percent)>;

// Checks one file as it arrives against its index entry: never more bytes than listed, then
// exactly the listed size and digest.
class FileCheck {
 public:
  explicit FileCheck(const Listed& listed) : listed_(listed) {}
  // Fails with "more than the {} bytes listed" once the bytes pass the listed size; that piece
  // is not hashed.
  std::expected<void, std::string> feed(std::span<const std::uint8_t> piece);
  std::expected<void, std::string> finish();
  std::uint64_t received() const { return received_; }

 private:
  const Listed& listed_;
  std::uint64_t received_ = 0;
  base::crypto::Sha256 hash_;
};

// Fetches every file of `build` from `location` into a fresh staging folder below
// `staging_root`, checks each against the index, and adopts the folder into the cache. The
// staging folder is removed whatever the outcome. Failures are ddi_download_failed (transfer,
// local files) or ddi_download_rejected (content that does not match the index).
asio::awaitable<std::expected<std::filesystem::path, core::device::DeviceError>> download_ddi_build(
    std::string location, std::filesystem::path staging_root, std::filesystem::path cache, ProgressCallback progress,
    const base::http::Client& client, const Build& build, asio::thread_pool& pool);

// "404 Not Found": the status and its standard reason phrase, or "<unknown status code>".
std::string status_text(long status);

}  // namespace korvane::app::ddi
