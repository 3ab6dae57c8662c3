/*
 * Decides which account-service address this run sends to. A registered AccountService wins;
 * otherwise the build's address is used if accepted_base_url lets it through, and if not, an empty
 * address stops all sending.
 */
#include "app/diagnostics/sending/account_service.hpp"

#include "app/application.hpp"
#include "base/build_config.hpp"
#include "base/http/client.hpp"

namespace korvane::app::diagnostics::sending {
namespace {

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

std::optional<std::string> accepted_base_url(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.empty()) return std::nullopt;
  const auto origin = base::http::origin_of(address);
  if (!origin) return std::nullopt;
  if (origin->scheme != "https" && !is_loopback_host(origin->host)) return std::nullopt;
  return std::string(address);
}

AccountService configured_account_service() {
  AccountService service;
  // A refused address becomes empty, which post_blocking treats as nothing to send.
  service.base_url = accepted_base_url(base::build_config::account_url).value_or("");
  return service;
}

AccountService account_service_of(Application& app) {
  if (const auto registered = app.shared().get<AccountService>()) return *registered;
  return configured_account_service();
}

}  // namespace korvane::app::diagnostics::sending
