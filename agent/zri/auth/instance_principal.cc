/*
 * Adapts the cloud SDK's instance principal to the agent. A log adapter sends the SDK's auth lines
 * to the main logger. A renewer drives the SDK's federation steps in a bounded retry loop with
 * jittered, doubling waits. A factory fills unset options with these two before asking the SDK to
 * build the provider. Each attempt of Renew calls the steps in a fixed order (PrepareAttempt,
 * MakeRequest, Send, then DecodeToken on a 2xx), and every received body is closed before the loop
 * returns or goes on.
 */
#include "agent/zri/auth/instance_principal.h"

#include <cmath>

#include "agent/common/logger/log.h"
#include "base/format.h"
#include "sdk/common/retry.h"
#include "sdk/common/strings.h"

namespace tolvex::auth {
namespace {

// Maps the SDK's levels onto spdlog: kInfo to info, every other level to debug. Enabled and Write
// use the same mapping, so a line is filtered at the level it is written at.
class MainLog final : public sdk::auth::AuthLog {
 public:
  bool Enabled(Level level) const override {
    return logger::Main()->should_log(level == Level::kInfo ? spdlog::level::info
                                                            : spdlog::level::debug);
  }
  // The SDK caller's file and line go into source_loc, so each line names the SDK call site. The
  // function name is left empty.
  void Write(Level level, const char* file, int line, std::string_view message) const override {
    logger::Main()->log(spdlog::source_loc{file, line, ""},
                        level == Level::kInfo ? spdlog::level::info : spdlog::level::debug, "{}",
                        message);
  }
};

}  // namespace

// One adapter is shared by every caller. It is built on first use, and C++ makes that
// function-local static initialisation thread-safe.
std::shared_ptr<const sdk::auth::AuthLog> MainLogAuthLog() {
  static const std::shared_ptr<const sdk::auth::AuthLog> log = std::make_shared<MainLog>();
  return log;
}

// The jitter is whole seconds from Int63n(60). The backoff is floor(0.5 * 2^attempt) minutes. For
// example, attempt 3 with a draw of 5 gives 0.5 * 8 = 4 minutes plus 5 seconds, 4m5s.
base::Duration TokenRetryDelay(int attempt, base::Random& random) {
  auto jitter = std::chrono::seconds(random.Int63n(60));
  auto backoff =
      std::chrono::minutes(static_cast<int64_t>(std::floor(0.5 * std::pow(2.0, attempt))));
  return jitter + backoff;
}

// random_ is a reference, so a generator passed in must outlive the renewer. A null one falls back
// to the SDK's generator.
AgentTokenRenewer::AgentTokenRenewer(std::shared_ptr<base::Sleeper> sleeper, base::Random* random)
    : sleeper_(std::move(sleeper)), random_(random ? *random : sdk::SdkRandom()) {}

absl::StatusOr<std::shared_ptr<const sdk::auth::PrincipalToken>> AgentTokenRenewer::Renew(
    sdk::auth::FederationRenewalSteps& steps) {
  // Text of the latest status that was neither 2xx nor a call error, quoted in the final error.
  std::string last_status;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Failing preparation or request building ends the renewal at once, without any wait or retry.
    if (absl::Status s = steps.PrepareAttempt(); !s.ok()) return s;
    absl::StatusOr<sdk::HttpRequest> request = steps.MakeRequest();
    if (!request.ok()) return request.status();
    sdk::CallResult result = steps.Send(*std::move(request));
    // A call error ends the renewal. Any response that came with it is closed first, and its
    // message is wrapped under "failed to setup the auth client".
    if (!result.error.ok()) {
      if (result.response) sdk::CloseBodyIfValid(&*result.response);
      return sdk::WithMessage(
          result.error, sdk::Cat("failed to setup the auth client: ", sdk::Msg(result.error)));
    }
    sdk::HttpResponse& response = *result.response;
    // Only a 2xx reaches DecodeToken. The body is closed after decoding, and the decode result is
    // returned whether it succeeded or not.
    if (response.status_code >= 200 && response.status_code <= 299) {
      absl::StatusOr<std::shared_ptr<const sdk::auth::PrincipalToken>> token =
          steps.DecodeToken(response);
      sdk::CloseBodyIfValid(&response);
      return token;
    }
    // Uses the standard text for the code when the response carries no status text of its own.
    last_status = response.status.empty() ? sdk::StatusText(response.status_code) : response.status;
    sdk::CloseBodyIfValid(&response);
    // There is no wait after the last attempt: the loop breaks straight to the final error, so
    // eight attempts make at most seven sleeps.
    if (attempt == kMaxAttempts) break;
    TLOG("attempt: [{} out of {}] failed to call: {}", attempt, kMaxAttempts, last_status);
    base::Duration delay = TokenRetryDelay(attempt, random_);
    TLOG("sleeping for duration before next get token call: {}", base::FormatGoDuration(delay));
    // The sleeper is only checked when a wait is due, so a renewer without one still succeeds when
    // the first attempt gets a 2xx.
    if (!sleeper_) return absl::FailedPreconditionError("no sleeper for the renewal waits");
    sleeper_->Sleep(delay);
  }
  return absl::UnavailableError(sdk::Cat("failed to get a security token in ", kMaxAttempts,
                                         " attempts, last answer: ", last_status));
}

absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>>
NewInstancePrincipalConfigurationProvider(std::string_view region, DispatcherModifier modifier,
                                          InstancePrincipalOptions options) {
  // Appended, so the caller's modifier runs after any already in options.modifiers.
  if (modifier) options.modifiers.push_back(std::move(modifier));
  if (!options.log) options.log = MainLogAuthLog();
  // The default renewer takes the options' sleeper and random, so tests that inject them also
  // control the renewal waits.
  if (!options.renewer) {
    options.renewer = std::make_shared<AgentTokenRenewer>(options.sleeper, options.random);
  }
  absl::StatusOr<std::shared_ptr<sdk::auth::InstancePrincipalConfigurationProvider>> provider =
      sdk::auth::CreateInstancePrincipalConfigurationProvider(region, options);
  if (!provider.ok()) return provider.status();
  // Upcasts the SDK's concrete provider to the generic ConfigurationProvider.
  return std::shared_ptr<sdk::ConfigurationProvider>(*std::move(provider));
}

}  // namespace tolvex::auth
