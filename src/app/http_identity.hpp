#pragma once

#include "base/http/client.hpp"

namespace korvane::app {

// Makes a client announce the application: User-Agent "Korvane/0.3.5", replacing any value
// set before. Callers chain their time limits after it.
base::http::ClientBuilder& apply_user_agent(base::http::ClientBuilder& builder);

}  // namespace korvane::app
