/*
 * Sets the build's user agent on an HTTP client builder and returns the builder for chaining.
 */
#include "app/http_identity.hpp"

#include "base/build_info.hpp"

namespace korvane::app {

base::http::ClientBuilder& apply_user_agent(base::http::ClientBuilder& builder) {
  return builder.user_agent(std::string(base::user_agent));
}

}  // namespace korvane::app
