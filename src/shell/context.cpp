#include "shell/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/build_info.hpp"
#include "base/panic.hpp"

namespace korvane::shell {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;  // 8 MiB

}  // namespace

AppContext make_app_context() {
  AppContext context;
  context.product_name = std::string(base::product_name);
  context.version = std::string(base::version);
  context.identifier = std::string(base::app_identifier);
  context.windows.push_back(WindowConfig{"main", "Korvane", "index.html", 1440, 900, 1024, 680});
  context.content_security_policy = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
      {"img-src", "'self' data: blob:"},
      {"font-src", "'self'"},
      {"connect-src", "'self' ipc: pack:"},
      {"worker-src", "blob:"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
  };
  return context;
}

std::string content_security_policy_header(const AppContext& context) {
  std::string header;
  for (const auto& [directive, sources] : context.content_security_policy) {
    if (!header.empty()) header += "; ";
    header += directive;
    header += ' ';
    header += sources;
  }
  return header;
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
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace korvane::shell
