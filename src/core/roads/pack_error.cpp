/*
 * Turns a RoadPackError into the three texts shown for it: a message that folds in the byte,
 * detail or path its kind carries, a fixed kind name, and a hint for what to do next. All three
 * switches name all seven kinds, so each kind gets exactly one answer from each.
 */
#include "core/roads/pack_error.hpp"

#include <fmt/format.h>

namespace korvane::core::roads {

std::string RoadPackError::text() const {
  switch (kind) {
    case Kind::not_a_pack: return "not a road graph pack";
    // The byte is printed as a number, since fmt formats an unsigned char as an integer rather
    // than as a character.
    case Kind::version: return fmt::format("pack format version {} is newer than this app understands", byte);
    case Kind::compression: return fmt::format("pack body uses compression {}, which this app cannot read", byte);
    case Kind::truncated: return "pack is truncated";
    case Kind::corrupt: return fmt::format("pack is corrupt: {}", detail);
    case Kind::checksum: return "pack body failed its checksum";
    case Kind::io: return fmt::format("the pack at {} could not be read", path);
  }
  // Reached only for a kind value outside the seven enumerators, and then the text is empty.
  return {};
}

std::string_view RoadPackError::kind_name() const {
  switch (kind) {
    case Kind::not_a_pack: return "pack_not_a_pack";
    case Kind::version: return "pack_version_unsupported";
    case Kind::compression: return "pack_compression_unsupported";
    case Kind::truncated: return "pack_truncated";
    case Kind::corrupt: return "pack_corrupt";
    case Kind::checksum: return "pack_checksum";
    case Kind::io: return "pack_unreadable";
  }
  return {};
}

std::string_view RoadPackError::hint() const {
  switch (kind) {
    case Kind::not_a_pack: return "Download the region again. The file is not a Korvane road pack.";
    // Version and compression share one hint, since both are bytes this reader does not
    // understand.
    case Kind::version:
    case Kind::compression: return "Update Korvane, then try the route again.";
    case Kind::truncated: return "Download the region again. The saved file is incomplete.";
    case Kind::corrupt: return "Download the region again. The saved road data cannot be used.";
    case Kind::checksum: return "Download the region again. Its checksum did not match.";
    case Kind::io: return "Check that the packs folder is readable, then try again.";
  }
  return {};
}

}  // namespace korvane::core::roads
