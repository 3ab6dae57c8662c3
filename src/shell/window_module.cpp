#include "shell/window_module.hpp"

#include <dlfcn.h>

#include "platform/folders.hpp"

namespace korvane::shell {

std::expected<const desktop::WindowEntryPoints*, std::string> load_window_module() {
  const auto file = platform::resource_dir() / desktop::module_file_name;
  // Functions bind on first call, as the executable's own libraries do (binding all of WebKit's
  // at once costs the start); the tests load it with LD_BIND_NOW, where a misfit fails at once.
  void* module = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected(std::string(::dlerror()));
  using EntryPoints = decltype(&korvane_desktop_entry_points);
  const auto entry_points = reinterpret_cast<EntryPoints>(::dlsym(module, desktop::entry_points_symbol));
  if (entry_points == nullptr) return std::unexpected(file.string() + ": no " + desktop::entry_points_symbol);
  return entry_points();
}

}  // namespace korvane::shell
