/*
 * Polls the command service once per scheduled run. Run builds the breaker, chooses between the
 * main and fallback host, and calls pollAttempt through the breaker. pollAttempt reads instance
 * metadata and calls pollOnce once or twice, then points the internal client at the host that
 * answered and passes the response to processPollResponse. Each command goes to handleCommand, and
 * any acknowledgement lets applyPollOverride open a poll-override window. PollSettings are shared
 * with fast polling and change only through updateSettings under settingsMu_, which also mirrors
 * fastPollingEffective into the atomic that the breaker's timeout rule reads.
 */
#include "plugins/tolvex/poll.h"

#include <ctime>
#include <limits>
#include <stdexcept>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/common/configutil/configutil.h"
#include "agent/common/control/jitter.h"
#include "agent/common/logger/log.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/handlers.h"
#include "sdk/common/http.h"
#include "sdk/common/service_error.h"

namespace tolvex::plugin {
namespace {

using instanceagent::InstanceAgentPollCommandInfo;
using instanceagent::PollInstanceAgentCommandsRequest;
using instanceagent::PollInstanceAgentCommandsResponse;

// Interval and default Timeout for the poll breaker; the other two timeouts are picked per result
// by its SetTimeoutOnResult rule.
constexpr base::Duration kBreakerInterval = std::chrono::hours(2);
constexpr base::Duration kBreakerTimeout = std::chrono::minutes(30);
constexpr base::Duration kBreakerTimeoutNotFound = std::chrono::hours(2);
constexpr base::Duration kBreakerTimeoutFastThrottled = std::chrono::milliseconds(1);

// A point in time as Go prints a time value: "2006-01-02 15:04:05.999999999 -0700 MST" in
// local time, the fraction without trailing zeros.
std::string FormatTime(base::TimePoint t) {
  // Splits the nanoseconds into whole seconds and a non-negative fraction. Before the epoch, say
  // at -1.5 s, truncating division gives -1 s and -500000000 ns, so the fraction becomes 500000000
  // and the seconds -2.
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[64];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    // Zero-padded to nine digits, then trailing zeros are dropped, so 120000000 ns prints as ".12"
    // and 5 ns as ".000000005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[64];
  // %z gives the numeric offset and %Z the zone abbreviation, the " -0700 MST" tail of the format.
  std::strftime(zone, sizeof(zone), " %z %Z", &tm);
  return out + zone;
}

// Seconds as a duration, held at the limits of Duration instead of overflowing.
base::Duration SecondsSaturating(int64_t seconds) {
  // Largest whole-second count whose nanoseconds still fit in int64, about 9.2e9 seconds; a larger
  // count would overflow the conversion.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kMaxSeconds) return base::Duration::max();
  if (seconds < -kMaxSeconds) return base::Duration::min();
  return std::chrono::seconds(seconds);
}

// The HTTP status of a service error; any other error, such as a transport failure, yields no
// status.
std::optional<int> HttpStatus(const absl::Status& err) {
  if (auto service = sdk::IsServiceError(err)) return service->GetHTTPStatusCode();
  return std::nullopt;
}

}  // namespace

std::string permissionsHint() {
  // StrCat rather than a chain of operator+: g++ 12 at -O2 reports a false out-of-bounds copy
  // (-Warray-bounds) in the inlined string concatenation.
  return absl::StrCat(
      "please check ", kCommandPolicyDocsUrl,
      " to set policy to allow instance to consume commands or Disable Tolvex plugin if unused");
}

// For example, 2 seconds with a 5 s minimum gives 5 s; zero and negative requests are raised to
// the minimum as well.
base::Duration getConstrainedPollPeriod(int64_t seconds, base::Duration minimum) {
  base::Duration period = SecondsSaturating(seconds);
  if (period < minimum) {
    TLOG("Requested pollPeriod of {} is below bounds. Setting to min allowed {}\n",
         base::FormatGoDuration(period), base::FormatGoDuration(minimum));
    period = minimum;
  }
  return period;
}

// The cap comes before the sign check: 9000 seconds with a 2 h maximum gives 2 h, and -5 gives 0.
base::Duration getConstrainedPollTimeoutPeriod(int64_t seconds, base::Duration maximum) {
  base::Duration period = SecondsSaturating(seconds);
  if (period > maximum) {
    TLOG("Requested pollTimeoutPeriod of {} is beyond bounds. Setting to max allowed {}\n",
         base::FormatGoDuration(period), base::FormatGoDuration(maximum));
    period = maximum;
  }
  if (period < base::Duration::zero()) {
    TLOG("Requested pollTimeoutPeriod of {} is < 0. Setting to 0\n",
         base::FormatGoDuration(period));
    period = base::Duration::zero();
  }
  return period;
}

PollCommand::PollCommand(std::shared_ptr<IntakeDeps> deps,
                         std::shared_ptr<CmdSchedulerJob> cmdScheduler, base::Duration period,
                         std::shared_ptr<FastPolling> fastPolling)
    : deps_(std::move(deps)),
      cmdScheduler_(std::move(cmdScheduler)),
      fastPolling_(std::move(fastPolling)) {
  // Run, processPollResponse and applyPollOverride call fast polling with no null check, so
  // construction refuses a null one.
  if (fastPolling_ == nullptr) throw std::invalid_argument("poll job: fast polling is required");
  settings_.period = period;
}

std::shared_ptr<PollCommand> newPollCommand(std::shared_ptr<IntakeDeps> deps,
                                            std::shared_ptr<CmdSchedulerJob> cmdScheduler,
                                            base::Duration period,
                                            std::shared_ptr<FastPolling> fastPolling) {
  return std::make_shared<PollCommand>(std::move(deps), std::move(cmdScheduler), period,
                                       std::move(fastPolling));
}

PollSettings PollCommand::settings() const {
  std::lock_guard<std::mutex> lock(settingsMu_);
  return settings_;
}

void PollCommand::updateSettings(const std::function<void(PollSettings&)>& change) {
  std::lock_guard<std::mutex> lock(settingsMu_);
  change(settings_);
  // The flag is mirrored after every change, so the breaker's timeout rule sees the same value as
  // settings_ without taking settingsMu_.
  fastPollingEffective_->store(settings_.fastPollingEffective);
}

void PollCommand::setPeriod(base::Duration period) {
  updateSettings([&](PollSettings& s) { s.period = period; });
}

void PollCommand::setPollOverrideTimeout(base::MonoTime end) {
  updateSettings([&](PollSettings& s) { s.pollOverrideTimeout = end; });
}

void PollCommand::setFastPollingEffective(bool on) {
  updateSettings([&](PollSettings& s) { s.fastPollingEffective = on; });
}

void PollCommand::setPollLimit(int limit) {
  updateSettings([&](PollSettings& s) { s.pollLimit = limit; });
}

base::Duration PollCommand::configuredPeriod() const {
  return configutil::GetIntervalOrDefault("PollCommandInterval",
                                          deps_->config().PollCommandInterval, 300);
}

void PollCommand::disablePollOverride() {
  // Config and clock are read before the lock is taken, which keeps the work under settingsMu_
  // short.
  const base::Duration configured = configuredPeriod();
  const base::MonoTime now = deps_->clock().MonoNow();
  updateSettings([&](PollSettings& s) {
    // With no override in force nothing changes, so a period set by other means is left alone.
    if (!s.pollOverrideEffective) return;
    s.period = configured;
    // Moving the window end to now makes Run's end-of-window check true from here on.
    s.pollOverrideTimeout = now;
    s.pollOverrideEffective = false;
  });
}

std::shared_ptr<circuitbreaker::CircuitBreaker> PollCommand::breaker() {
  circuitbreaker::Settings settings;
  settings.Name = kPollBreakerName;
  // Trips after two consecutive failed executions (ConsecutiveFailures > 1), with MaxRequests set
  // to 2.
  settings.MaxRequests = 2;
  settings.Interval = kBreakerInterval;
  settings.Timeout = kBreakerTimeout;
  settings.ReadyToTrip = [](const circuitbreaker::Counts& counts) {
    const bool trip = counts.ConsecutiveFailures > 1;
    if (trip) TLOG("circuitbreaker:[{}] is ready to trip", kPollBreakerName);
    return trip;
  };
  // A 404 means the instance lacks the access policy: no use asking again soon. A 429 during
  // fast polling only means "not this second".
  settings.SetTimeoutOnResult = circuitbreaker::TimeoutOnResult<PollInstanceAgentCommandsResponse>(
      [fast =
           fastPollingEffective_](const absl::StatusOr<PollInstanceAgentCommandsResponse>& result) {
        // The status comes from the raw response on success or from a service error otherwise. A
        // transport error leaves it empty and so gets the default 30-minute timeout.
        std::optional<int> status;
        if (result.ok()) {
          if (result->RawResponse) status = result->RawResponse->status_code;
        } else {
          status = HttpStatus(result.status());
        }
        if (status == 404) return kBreakerTimeoutNotFound;
        // The flag is read through the shared atomic captured by value, so the rule stays usable
        // if the breaker outlives the job.
        if (status == 429 && fast->load()) return kBreakerTimeoutFastThrottled;
        return kBreakerTimeout;
      });
  return deps_->circuitBreakers().GetOrCreate(std::move(settings));
}

void PollCommand::Run() {
  std::shared_ptr<circuitbreaker::CircuitBreaker> cb = breaker();
  absl::StatusOr<std::shared_ptr<PollClient>> client = deps_->getCommandPollClient();
  if (!client.ok()) {
    TLOG("Poll command pollClient initialization failed, {}\n", base::ErrorText(client.status()));
    return;
  }
  const std::string host = (*client)->Host();
  // The host of the first run's client is kept as the main host for the life of the job.
  if (mainHost_.empty()) mainHost_ = host;
  // Example with main "a" and fallback "b": a client on "a" or on "c" starts with "a", and one
  // left on "b" by pollOnce's toggle starts with "b". With no fallback configured, every run
  // starts with the main host.
  const std::string fallback = deps_->fallbackIasHost();
  // Only a client left on the fallback host starts there. A client on neither host (a
  // replacement with another endpoint) starts with the main host rather than not polling.
  const bool startWithMain = host == mainHost_ || fallback.empty() || host != fallback;

  absl::StatusOr<PollInstanceAgentCommandsResponse> result =
      cb->Execute([&] { return pollAttempt(startWithMain); });
  // Breaker rejections and poll failures are only logged; the run ends normally and the scheduler
  // runs it again at Period().
  if (!result.ok()) TLOG("{}\n", base::ErrorText(result.status()));

  // At or after the window end (a window of 0 ends with the run that set it).
  if (!(deps_->clock().MonoNow() < pollOverrideTimeout())) {
    disablePollOverride();
    fastPolling_->disableFastPolling(*this);
  }
}

absl::StatusOr<PollInstanceAgentCommandsResponse> PollCommand::pollAttempt(bool startWithMain) {
  absl::StatusOr<InstanceIdentity> instance = deps_->getInstanceMetadata();
  // Without instance metadata no host is tried at all.
  if (!instance.ok()) return instance.status();

  const std::string fallback = deps_->fallbackIasHost();
  sdk::OperationOutcome<PollInstanceAgentCommandsResponse> polled;
  bool usedFallback = false;
  if (startWithMain) {
    TLOG("Using instance-agent host {}\n", mainHost_);
    polled = pollOnce(mainHost_, *instance);
  }
  // Only a transport error moves to the fallback, and only if one is known. A service error from
  // the main host, such as 404 or 429, is returned as it is.
  const bool mainUnreachable =
      startWithMain && sdk::IsTransportError(polled.error) && !fallback.empty();
  if (mainUnreachable || !startWithMain) {
    if (mainUnreachable) {
      TLOG("{}\n", base::ErrorText(polled.error));
      TLOG("Falling back to {}\n", fallback);
    }
    // Run passes false only when a fallback is known and the client sits on it, so this host is
    // never empty on that path.
    polled = pollOnce(fallback, *instance);
    usedFallback = true;
  }
  // The fallback's outcome replaces the main one, so its error is the one returned.
  if (!polled.error.ok()) return polled.error;

  absl::StatusOr<std::shared_ptr<InternalClient>> internal = deps_->getCommandInternalClient();
  if (!internal.ok()) {
    TLOG("could not initialize command internal client, {}", base::ErrorText(internal.status()));
    return internal.status();
  }
  // Acknowledgements, content fetches and execution updates go where the last poll was
  // answered.
  (*internal)->SetHost(usedFallback ? fallback : mainHost_);
  // Handler errors are logged inside processPollResponse and do not fail the attempt, so the
  // breaker counts any answered poll as a success.
  processPollResponse(polled.response, **internal, *instance);
  return std::move(polled.response);
}

sdk::OperationOutcome<PollInstanceAgentCommandsResponse> PollCommand::pollOnce(
    const std::string& host, const InstanceIdentity& instance) {
  sdk::OperationOutcome<PollInstanceAgentCommandsResponse> out;
  absl::StatusOr<std::shared_ptr<PollClient>> client = deps_->getCommandPollClient();
  if (!client.ok()) {
    TLOG("could not initialize poll command pollClient, {}\n", base::ErrorText(client.status()));
    out.error = client.status();
    return out;
  }
  (*client)->SetHost(host);
  TLOG("Current PollClient host: {}\n", host);

  const std::shared_ptr<base::Signal> stopping = deps_->stopping();
  // Full-jitter sleep of up to a quarter of the current period before each request; a 300 s period
  // waits between 0 and 75 s. If the stopping signal has closed by then, the attempt is cancelled
  // with kCanceled instead.
  control::FullJitterSleep(period() / 4, deps_->runtime(), stopping.get());
  if (stopping != nullptr && stopping->IsClosed()) {
    out.error = absl::CancelledError(base::kCanceled);
    return out;
  }

  PollInstanceAgentCommandsRequest request;
  request.CompartmentId = instance.compartmentId;
  request.InstanceId = instance.instanceId;
  request.Limit = pollLimit();
  base::Clock& clock = deps_->clock();
  const base::MonoTime start = clock.MonoNow();
  out = (*client)->PollInstanceAgentCommands(request);
  const std::string took = base::FormatElapsed(clock.MonoNow() - start);

  if (!out.error.ok()) {
    TLOG("failed to poll commands: took: {}, {}\n", took, base::ErrorText(out.error));
    // Only a 404 records the permissions hint; other failures leave the last access error as it
    // was.
    if (HttpStatus(out.error) == 404) deps_->setLastAccessError(permissionsHint());
    // The next run starts on the other host. Without a known fallback host there is no other.
    const std::string other = host == mainHost_ ? deps_->fallbackIasHost() : mainHost_;
    if (!other.empty()) {
      (*client)->SetHost(other);
      TLOG("PollClient toggled: {}\n", other);
    }
    return out;
  }
  const auto* raw = out.response.HTTPResponse();
  // The status is logged as 0 when the response carries no raw HTTP response.
  TLOG("poll command status: {}; size: {} took: {}; with zvk-request-id:{}; ",
       raw != nullptr ? raw->status_code : 0,
       out.response.InstanceAgentPollCommandInfo.Commands.size(), took,
       base::GoV(out.response.ZvkRequestId));
  // A successful poll clears the access error that Status reports.
  deps_->setLastAccessError(std::nullopt);
  return out;
}

void PollCommand::processPollResponse(const PollInstanceAgentCommandsResponse& response,
                                      InternalClient& internalClient,
                                      const InstanceIdentity& instance) {
  const InstanceAgentPollCommandInfo& info = response.InstanceAgentPollCommandInfo;
  // Fast-polling parameters are taken from every successful response, even one with no commands,
  // before its commands are looked at.
  fastPolling_->setAdjustablePollParams(*this, info);

  if (info.Commands.empty()) {
    // An override info without its flag says nothing either way.
    if (info.PollingOverrideInfo && info.PollingOverrideInfo->IsDefaultPollingOverridden == false) {
      disablePollOverride();
    }
    return;
  }
  bool anyAckNeeded = false;
  for (const auto& command : info.Commands) {
    // Every command is handled even after an earlier one fails; failures are logged, not returned.
    HandleResult handled = handleCommand(*deps_, *cmdScheduler_, command, internalClient, instance);
    if (!handled.error.ok()) {
      TLOG("failed to handle polled command {}, err {}", command.String(),
           base::ErrorText(handled.error));
    }
    anyAckNeeded = anyAckNeeded || handled.ackNeeded;
  }
  // The override window is opened or extended only when at least one command needed
  // acknowledgement.
  if (anyAckNeeded) applyPollOverride(info);
}

void PollCommand::applyPollOverride(const InstanceAgentPollCommandInfo& info) {
  // Windows are measured on the monotonic time; the logs show their end in wall time.
  const base::TimePoint wall = deps_->clock().Now();
  const base::MonoTime now = deps_->clock().MonoNow();
  // The query waits for the watcher: asked before the settings lock is taken.
  if (fastPolling_->currentFlag()) {
    base::Duration timeout;
    updateSettings([&](PollSettings& s) {
      timeout = s.fastTimeout;
      // AddSaturating keeps a very long timeout from overflowing the monotonic time.
      s.pollOverrideTimeout = base::AddSaturating(now, timeout);
    });
    TLOG("Commands acked setting poll setting override window to {}\n",
         FormatTime(base::AddSaturating(wall, timeout)));
    TLOG("FastPolling in effect not applying any possible regular poll overrides.");
    return;
  }
  const CommandConfig& config = deps_->config();
  // Debug config wins over anything the service sent, using the configured window and period.
  if (config.Debug) {
    const base::Duration window = config.getPollCommandOverrideTimeoutInterval();
    const base::Duration period = config.getPollCommandOverrideInterval();
    updateSettings([&](PollSettings& s) {
      s.pollOverrideTimeout = base::AddSaturating(now, window);
      s.period = period;
      s.pollOverrideEffective = true;
    });
    TLOG("Debug: Overriding poll period to {} and poll setting override window to {}\n",
         base::FormatGoDuration(period), FormatTime(base::AddSaturating(wall, window)));
    return;
  }
  if (!info.PollingOverrideInfo) return;
  const auto& override = *info.PollingOverrideInfo;
  // An override info without its flag says nothing either way.
  if (!override.IsDefaultPollingOverridden.has_value()) return;
  // An explicit false ends any override in force.
  if (!*override.IsDefaultPollingOverridden) {
    disablePollOverride();
    return;
  }
  // Both numbers are needed; an override that gives only one of them is ignored.
  if (!override.PollingIntervalSeconds || !override.NoCommandsTimeoutSeconds) return;
  const base::Duration window =
      getConstrainedPollTimeoutPeriod(*override.NoCommandsTimeoutSeconds, kMaxPollTimeoutPeriod);
  const base::Duration requested =
      getConstrainedPollPeriod(*override.PollingIntervalSeconds, kMinPollPeriod);
  base::Duration period;
  updateSettings([&](PollSettings& s) {
    s.pollOverrideTimeout = base::AddSaturating(now, window);
    // The service may shorten the period, never lengthen it.
    if (requested < s.period) s.period = requested;
    s.pollOverrideEffective = true;
    // The period in force is read back for the log. With s.period at 300 s, a request of 10 s
    // gives 10 s, while a request of 600 s keeps 300 s.
    period = s.period;
  });
  TLOG("Overriding poll period to {} and poll setting override window to {}\n",
       base::FormatGoDuration(period), FormatTime(base::AddSaturating(wall, window)));
}

}  // namespace tolvex::plugin
