#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "plist/value.hpp"

namespace phonesim {

class Simulator;

// Faults of the image mounter, by request: "LookupImage", "QueryPersonalizationIdentifiers",
// "QueryNonce", "QueryPersonalizationManifest", "ReceiveBytes", "UploadImage" (the answer after
// the image bytes) and "MountImage".
struct ImageMounterFaults {
  // Requests answered with {"Error": text}.
  std::map<std::string, std::string> errors;
  // Requests answered with this "Status" instead of their normal one ("ReceiveBytes",
  // "UploadImage", "MountImage"); the empty text leaves "Status" out.
  std::map<std::string, std::string> statuses;
};

// One image the phone mounted.
struct ImageMount {
  std::size_t image_size = 0;
  plist::Data image_digest;  // SHA-384 of the uploaded bytes
  plist::Data signature;     // the manifest or ticket sent with the upload and the mount
  plist::Data trust_cache;
};

// Largest image upload the simulated phone takes, in bytes.
inline constexpr std::size_t kMaxImageUpload = std::size_t{64} << 20;

// Registers "com.apple.mobile.mobile_image_mounter" (TLS): lookup of the mounted image, the
// personalisation identifiers ("BoardId", "ChipID", "UniqueChipID" and every phone value whose
// key begins with "Ap,"), a nonce, the phone's own manifest (the phone value
// "PersonalizationManifest" when configured, else an error), the upload and the mount. After
// a mount the lookup lists the image and the phone's tunnels list the instruments hub.
void register_image_mounter(Simulator& simulator);

}  // namespace phonesim
