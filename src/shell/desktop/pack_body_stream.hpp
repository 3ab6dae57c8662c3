#pragma once

#include <gio/gio.h>

#include "app/map/pack_scheme.hpp"

namespace korvane::shell::desktop {

// A GInputStream over a pack answer's body: the web view pulls the body piece by piece (on a
// GIO worker thread), so a large file is never held in memory whole.
GInputStream* pack_body_stream_new(app::map::ResponseBody body);

}  // namespace korvane::shell::desktop
