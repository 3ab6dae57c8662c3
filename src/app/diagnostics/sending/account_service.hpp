#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::sending {

// Where the signed-in user's account token comes from. Without an account (the default) the
// usage counters are not uploaded and feedback falls back to the mail draft.
class AccountTokenSource {
 public:
  virtual ~AccountTokenSource() = default;
  // Whether there is an account to send for.
  virtual bool has_account() = 0;
  // A bearer token for it; none when there is none or it cannot be had right now.
  virtual std::optional<std::string> bearer_token() = 0;
};

class NoAccount final : public AccountTokenSource {
 public:
  bool has_account() override { return false; }
  std::optional<std::string> bearer_token() override { return std::nullopt; }
};

// The maker's account service as this run reaches it. Registered with the shared objects by
// whoever wants another than the build's (tests point it at a loopback stand-in).
struct AccountService {
  // The service's origin without a trailing "/", or empty: not configured, nothing is sent.
  std::string base_url;
  std::shared_ptr<AccountTokenSource> tokens = std::make_shared<NoAccount>();
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{20'000};  // from sending to the end of the answer
};

// The origin to send to: an https address, or an http one whose host is this computer; none for
// anything else (an empty address included). Trailing slashes are dropped.
std::optional<std::string> accepted_base_url(std::string_view address);

// The build's account service: its configured address when accepted, no account.
AccountService configured_account_service();

// The registered account service, else the build's.
AccountService account_service_of(Application& app);

}  // namespace korvane::app::diagnostics::sending
