// Feeds arbitrary bytes to the signing exchange's readers: the service's answer text, and the
// build manifest from which a request is assembled (identity lookup, trusted items, rules).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "phonewire/tss.hpp"
#include "plist/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)phonewire::tss::read_tss_answer(text);
  auto manifest = plist::read(std::span<const std::uint8_t>(data, size));
  if (manifest && manifest->as_dictionary() != nullptr) {
    auto identity = phonewire::tss::find_build_identity(*manifest->as_dictionary(), 12, 0x8120);
    if (identity) {
      phonewire::tss::TssRequest request;
      (void)phonewire::tss::apply_manifest_entries(request, **identity, phonewire::tss::default_rule_parameters(),
                                                   phonewire::tss::loadable_trust_cache_rules(**identity));
    }
  }
  return 0;
}
