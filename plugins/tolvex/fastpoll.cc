#include "plugins/tolvex/fastpoll.h"

#include <stdexcept>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/cmdscheduler.h"

namespace tolvex::plugin {
namespace {

// A value that may be absent, as the debug lines show it.
std::string OptionalText(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "<nil>";
}

}  // namespace

absl::StatusOr<bool> getFastPollFlagFromIMDS(sdk::HTTPRequestDispatcher& client,
                                             const std::string& url) {
  absl::StatusOr<sdk::Url> parsed = sdk::Url::Parse(url);
  if (!parsed.ok()) return parsed.status();
  sdk::HttpRequest request;
  request.method = "GET";
  request.url = *std::move(parsed);
  request.header.Set("Authorization", "Bearer Zembra");
  absl::StatusOr<sdk::HttpResponse> response = client.Do(request);
  if (!response.ok()) return response.status();
  TDEBUG("fastPollIMDS response status = {}", response->status_code);

  absl::StatusOr<std::string> body = std::string();
  bool truncated = false;
  if (response->body != nullptr) body = sdk::ReadAll(*response->body, kFlagBodyLimit, &truncated);
  sdk::CloseBodyIfValid(&*response);
  if (!body.ok()) return body.status();
  if (truncated) body->resize(kFlagBodyLimit);

  // The body of a 200 is not inspected: the flag is its presence.
  if (response->status_code == 200) return true;
  if (response->status_code == 404) return false;
  return absl::UnavailableError(
      absl::StrCat("failed to get tolvexFastPoll status from IMDS: status ", response->status,
                   ", content: ", *body));
}

int getConstrainedMaxParallelCommands(int64_t requested, int maximum, int configuredWorkers) {
  int64_t result = requested;
  if (result > maximum) {
    TLOG("Requested maxParallelCommandsAllowed of {} is beyond bounds. Setting to max allowed {}\n",
         requested, maximum);
    result = maximum;
  }
  if (result < configuredWorkers) {
    TLOG(
        "Requested maxParallelCommandsAllowed of {} is less than the minium allowed. Setting to "
        "default allowed {}\n",
        result, configuredWorkers);
    result = configuredWorkers;
  }
  return static_cast<int>(result);
}

void signalPeriod(base::Channel<base::Duration>& queue, base::Duration period) {
  if (queue.Cap() == 0) throw std::invalid_argument("signalPeriod: the queue has no room");
  // Another sender or the scheduler may change the queue between the two calls; each failed
  // send makes room, so the loop ends (or the queue is closed, and nobody listens).
  while (!queue.TrySend(period)) {
    if (queue.IsClosed()) return;
    queue.TryReceive();
  }
}

FastPoller::FastPoller(FastPollOptions options) : options_(std::move(options)) {
  if (options_.clock == nullptr || options_.breakers == nullptr || !options_.newFlagClient ||
      !options_.setMaxWorkers || !options_.setBatchSize) {
    throw std::invalid_argument("fast polling: clock, breakers and the three functions required");
  }
}

std::shared_ptr<FastPoller> newFastPoller(FastPollOptions options) {
  return std::make_shared<FastPoller>(std::move(options));
}

FastPoller::~FastPoller() {
  quit_.Close();
  if (!watcher_.joinable()) return;
  // The watcher holds the poll job, which holds this: when the watcher drops the last holder,
  // this ends on the watcher's own thread, after its last use of this object.
  if (watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
}

void FastPoller::join() {
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

absl::StatusOr<bool> FastPoller::readFlag() {
  std::shared_ptr<circuitbreaker::CircuitBreaker> breaker =
      options_.breakers->GetDefaultCircuitBreaker(kFastPollBreakerName);
  return breaker->Execute([&]() -> absl::StatusOr<bool> {
    absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> client = options_.newFlagClient();
    if (!client.ok()) return client.status();
    return getFastPollFlagFromIMDS(**client, options_.flagUrl);
  });
}

std::shared_ptr<base::Signal> FastPoller::fastPollIMDS(std::shared_ptr<base::Signal> stop,
                                                       std::shared_ptr<PollCommand> job) {
  if (stop == nullptr || job == nullptr) throw std::invalid_argument("fastPollIMDS: null argument");
  if (started_.exchange(true)) throw std::logic_error("fastPollIMDS: the watcher runs already");
  absl::StatusOr<bool> flag = readFlag();
  if (!flag.ok()) {
    TLOG("got err: {}, while polling IMDS for fastpoll flag. Ignoring...",
         base::ErrorText(flag.status()));
  } else {
    if (*flag) {
      TLOG("FastPoll flag is true on startup, enabling fastPolling");
      enableFastPolling(*job);
    }
    flag_.store(*flag);
  }

  auto ended = std::make_shared<base::Signal>();
  watcher_ = std::thread([this, stop, job, ended] {
    try {
      watch(*stop, *job);
    } catch (...) {
      // The watcher ends; the flag and fast polling stay as they are.
      control::LogCurrentError("Fatal Error in fastPollIMDS");
    }
    // Queries from now on get the last flag read instead of waiting.
    queries_.Close();
    ended->Close();
    // `job` is released after this, possibly ending this object on this thread (see the
    // destructor): nothing of it is used below.
  });
  return ended;
}

void FastPoller::watch(const base::Signal& stop, PollCommand& job) {
  base::Clock& clock = *options_.clock;
  for (;;) {
    // A new timer each turn: a query answered restarts it as a read does.
    const base::MonoTime deadline = clock.DeadlineIn(kFastPollWatchPeriod);
    for (;;) {
      const int ready = base::WaitAny(clock, {&stop, &quit_, &queries_}, deadline);
      if (ready == 0 || ready == 1) {
        TDEBUG("Got the quit signal... stop polling IMDS for fastpoll flag\n");
        return;
      }
      if (ready == -1) {
        absl::StatusOr<bool> flag = readFlag();
        if (!flag.ok()) {
          TLOG("got err: {}, while polling IMDS for fastpoll flag. Ignoring",
               base::ErrorText(flag.status()));
        } else {
          onFlag(job, *flag);
        }
        break;
      }
      std::optional<std::shared_ptr<base::Channel<bool>>> query = queries_.TryReceive();
      if (!query) continue;  // the readiness went before it was taken; same timer
      (*query)->TrySend(flag_.load());
      break;
    }
  }
}

void FastPoller::onFlag(PollCommand& job, bool flag) {
  const bool current = flag_.load();
  if (!current && flag) enableFastPolling(job);
  if (current && !flag) disableFastPolling(job);
  flag_.store(flag);
}

bool FastPoller::currentFlag() {
  auto reply = std::make_shared<base::Channel<bool>>(1);
  // A closed query queue means the watcher has ended (shutdown): the last flag it read, so
  // that the last poll run keeps treating a fast polling in force as such.
  if (!queries_.Send(reply)) return flag_.load();
  std::optional<bool> answer = reply->Receive();
  return answer.value_or(flag_.load());
}

void FastPoller::enableFastPolling(PollCommand& job) {
  std::lock_guard<std::mutex> serialise(switchMu_);
  const base::MonoTime now = options_.clock->MonoNow();
  int maxParallel = 0;
  base::Duration period{};
  job.updateSettings([&](PollSettings& s) {
    s.period = s.fastPeriod;
    s.pollOverrideTimeout = base::AddSaturating(now, s.fastTimeout);
    // Marked first, so that a parameter update from now on adjusts this fast polling.
    s.fastPollingEffective = true;
    period = s.period;
    maxParallel = s.maxParallelCommands;
  });

  TDEBUG("Setting maxCommandExecWorkers {}\n", maxParallel);
  if (absl::Status set = options_.setMaxWorkers(maxParallel); !set.ok()) {
    TLOG("failed to set maxCommandExecWorkers {}: {}", maxParallel, base::ErrorText(set));
  }
  job.updateSettings([&](PollSettings& s) {
    options_.setBatchSize(maxParallel);
    if (maxParallel > kFastPollLimitThreshold) s.pollLimit = maxParallel;
  });

  TDEBUG("Enabling fastPolling: Signalling fastPoll with period {}\n", period.count());
  signalPeriod(*job.Signal(), period);
}

void FastPoller::disableFastPolling(PollCommand& job) {
  std::lock_guard<std::mutex> serialise(switchMu_);
  const base::Duration configured = job.configuredPeriod();
  const base::MonoTime now = options_.clock->MonoNow();
  bool wasOn = false;
  job.updateSettings([&](PollSettings& s) {
    if (!s.fastPollingEffective) return;
    wasOn = true;
    s.period = configured;
    s.pollOverrideTimeout = now;
    // Cleared first, so that a parameter update from now on does not bring the fast period
    // back.
    s.fastPollingEffective = false;
  });
  if (!wasOn) return;

  TDEBUG(
      "End of fast polling. Resetting command polling with period {} and "
      "pollingOverrideTimeout {}\n",
      configured.count(), 0);
  TDEBUG("Setting maxCommandExecWorkers {}\n", options_.configuredWorkers);
  if (absl::Status set = options_.setMaxWorkers(options_.configuredWorkers); !set.ok()) {
    TLOG("failed to set maxCommandExecWorkers {}: {}", options_.configuredWorkers,
         base::ErrorText(set));
  }
  job.updateSettings([&](PollSettings& s) {
    s.pollLimit = kDefaultPollLimit;
    options_.setBatchSize(kDefaultBatchSize);
  });
  // No period is signalled: the longer period applies from the next wait the scheduler plans.
}

void FastPoller::setAdjustablePollParams(PollCommand& job,
                                         const instanceagent::InstanceAgentPollCommandInfo& info) {
  if (!info.FastPollingInfo) {
    TDEBUG("\nFastPollingInfo is nil in PollCommands response\n");
    return;
  }
  const auto& fast = *info.FastPollingInfo;
  TDEBUG("\nFastPollingIntervalSeconds is {}\n", OptionalText(fast.FastPollingIntervalSeconds));
  TDEBUG("FastPollingNoCommandsTimeoutSeconds is {}\n",
         OptionalText(fast.FastPollingNoCommandsTimeoutSeconds));
  TDEBUG("MaxParallelCommandsAllowed is {}\n", OptionalText(fast.MaxParallelCommandsAllowed));

  // An absent value keeps the one in force: the service left it unsaid, not zero.
  std::optional<base::Duration> period;
  if (fast.FastPollingIntervalSeconds) {
    period = getConstrainedPollPeriod(*fast.FastPollingIntervalSeconds, kDefaultFastPeriod);
  }
  std::optional<base::Duration> timeout;
  if (fast.FastPollingNoCommandsTimeoutSeconds) {
    timeout = getConstrainedPollTimeoutPeriod(*fast.FastPollingNoCommandsTimeoutSeconds,
                                              kMaxPollTimeoutPeriod);
  }
  std::optional<int> maxParallel;
  if (fast.MaxParallelCommandsAllowed) {
    maxParallel = getConstrainedMaxParallelCommands(
        *fast.MaxParallelCommandsAllowed, kMaxParallelCommandsBound, options_.configuredWorkers);
  }

  std::optional<base::Duration> signalled;
  job.updateSettings([&](PollSettings& s) {
    if (period) s.fastPeriod = *period;
    if (timeout) s.fastTimeout = *timeout;
    if (maxParallel) s.maxParallelCommands = *maxParallel;
    // The new timeout and maximum wait for the next enabling; only the period moves at once.
    if (s.fastPollingEffective && s.fastPeriod != s.period) {
      s.period = s.fastPeriod;
      signalled = s.period;
    }
  });
  if (signalled) {
    TDEBUG("Signalling fastPoll with period {}\n", signalled->count());
    signalPeriod(*job.Signal(), *signalled);
  }
}

}  // namespace tolvex::plugin
