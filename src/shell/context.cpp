/*
 * Builds the application context, meaning its names, main window, content-security policy and tile
 * origin, and renders the policy as one header value. The tile origin comes from
 * KORVANE_TILE_ENDPOINT or the built-in tile URL, reduced by web_origin to scheme and authority.
 * build_app_context_on_large_stack runs make_app_context on a thread with an 8 MiB stack and joins
 * it before reading the result.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/build_config.hpp"
#include "base/build_info.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"

namespace korvane::shell {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;  // 8 MiB

// The tile service the page streams from: the run's endpoint override, else the built-in one.
std::optional<std::string> configured_tile_origin() {
  const char* endpoint = std::getenv("KORVANE_TILE_ENDPOINT");
  // An endpoint that is not valid UTF-8 is ignored; a valid one that web_origin rejects gives no
  // tile origin and does not fall back to the built-in URL.
  if (endpoint != nullptr && base::is_valid_utf8(endpoint)) return web_origin(endpoint);
  if (base::build_config::tile_url.empty()) return std::nullopt;
  return web_origin(base::build_config::tile_url);
}

}  // namespace

AppContext make_app_context() {
  AppContext context;
  context.product_name = std::string(base::product_name);
  context.version = std::string(base::version);
  context.identifier = std::string(base::app_identifier);
  // Fields in order: label, title, page, then 1440 by 900 with a minimum of 1024 by 680.
  context.windows.push_back(WindowConfig{"main", "Korvane", "index.html", 1440, 900, 1024, 680});
  context.content_security_policy = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
      {"img-src", "'self' data: blob:"},
      {"font-src", "'self'"},
      {"connect-src", "'self'"},
      {"worker-src", "blob:"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
  };
  context.tile_origin = configured_tile_origin();
  return context;
}

std::string content_security_policy_header(const AppContext& context, std::string_view connect_sources) {
  std::string header;
  // Directives keep their order, and "; " goes only between entries.
  for (const auto& [directive, sources] : context.content_security_policy) {
    if (!header.empty()) header += "; ";
    header += directive;
    header += ' ';
    header += sources;
    if (directive != "connect-src") continue;
    if (!connect_sources.empty()) {
      header += ' ';
      header += connect_sources;
    }
    if (context.tile_origin) {
      header += ' ';
      header += *context.tile_origin;
    }
  }
  return header;
}

std::optional<std::string> web_origin(std::string_view address) {
  std::string_view scheme;
  for (std::string_view candidate : {"https://", "http://"}) {
    if (address.starts_with(candidate)) scheme = candidate;
  }
  if (scheme.empty()) return std::nullopt;
  const std::string_view rest = address.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  for (const char c : authority) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) return std::nullopt;
  }
  return std::string(scheme) + std::string(authority);
}

AppContext build_app_context_on_large_stack() {
  struct Job {
    std::optional<AppContext> context;
    bool failed = false;
  } job;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        // Exceptions are caught inside the thread so none leaves the thread function; the failure
        // is reported through job.failed.
        try {
          j->context = make_app_context();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) base::panic("unable to create thread with 8MiB stack");
  // job lives on this thread's stack, so it is read only after the join.
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace korvane::shell
