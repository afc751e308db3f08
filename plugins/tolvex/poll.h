// The poll job: asks the command service, at a period that the service itself can shorten for
// a while, which commands wait for this instance, and passes each one to the command handlers.
// It guards the service with the circuit breaker "pollCommand", switches to the fallback host
// when the main host cannot be reached, and records the one access problem that the plugin's
// status reports (a missing access policy).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "agent/common/circuitbreaker/breaker.h"
#include "agent/common/scheduler/job.h"
#include "agent/zri/instanceagent/instance_agent_poll_command_info.h"
#include "agent/zri/instanceagent/poll_instance_agent_commands_request_response.h"
#include "base/channel.h"
#include "base/clock.h"
#include "plugins/tolvex/cmdscheduler.h"
#include "plugins/tolvex/intake_deps.h"

namespace tolvex::plugin {

class PollCommand;

// The documentation page on the access policy an instance needs to consume commands.
inline constexpr char kCommandPolicyDocsUrl[] =
    "https://docs.zembra.cloud/compute/tolvex/instance-command-policies.html";
// The last access error after a poll refused with HTTP status 404.
std::string permissionsHint();

inline constexpr char kPollBreakerName[] = "pollCommand";
inline constexpr int kDefaultPollLimit = 10;
inline constexpr base::Duration kMinPollPeriod = std::chrono::seconds(5);
inline constexpr base::Duration kMaxPollTimeoutPeriod = std::chrono::hours(2);

// The seconds as a duration, raised to `minimum` (with a log line) when below it.
base::Duration getConstrainedPollPeriod(int64_t seconds, base::Duration minimum);
// The seconds as a duration, lowered to `maximum` when above it and raised to 0 when negative
// (each with a log line).
base::Duration getConstrainedPollTimeoutPeriod(int64_t seconds, base::Duration maximum);

// The fast-polling parameters before the first poll response that carries them.
inline constexpr base::Duration kDefaultFastPeriod = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultFastTimeout = std::chrono::hours(2);
inline constexpr int kDefaultMaxParallelCommands = 10;

// The poll job's settings, and those that fast polling changes along with them (the fast-polling
// parameters, which one poll job per agent makes process-wide). Read and written together under
// the job's settings lock.
struct PollSettings {
  base::Duration period{};
  // The end of the override window, on the clock's monotonic time. Starts long past.
  base::MonoTime pollOverrideTimeout = base::MonoTime::min();
  bool pollOverrideEffective = false;
  bool fastPollingEffective = false;
  // The `limit` of every poll.
  int pollLimit = kDefaultPollLimit;
  // From the latest poll response that carried fastPollingInfo, bounded.
  base::Duration fastPeriod = kDefaultFastPeriod;
  base::Duration fastTimeout = kDefaultFastTimeout;
  int maxParallelCommands = kDefaultMaxParallelCommands;
};

// What the poll loop asks of fast polling (the metadata-flag watcher and its parameters).
class FastPolling {
 public:
  virtual ~FastPolling() = default;
  // Takes the fast-polling parameters of a successful poll (setAdjustablePollParams).
  virtual void setAdjustablePollParams(PollCommand& job,
                                       const instanceagent::InstanceAgentPollCommandInfo& info) = 0;
  // The watcher's current flag (the flag query). May wait until the watcher takes the query.
  virtual bool currentFlag() = 0;
  // Ends fast polling if it is in force (disableFastPolling).
  virtual void disableFastPolling(PollCommand& job) = 0;
};

// Runs are made by the simple scheduler from its one thread; the poll settings (PollSettings)
// may also be read and changed by fast polling from its own thread, under the settings lock.
class PollCommand final : public scheduler::Job {
 public:
  // Use newPollCommand.
  PollCommand(std::shared_ptr<IntakeDeps> deps, std::shared_ptr<CmdSchedulerJob> cmdScheduler,
              base::Duration period, std::shared_ptr<FastPolling> fastPolling);

  base::Duration MinInterCommandGap() override { return kMinPollPeriod; }
  base::Duration Period() override { return period(); }
  // One poll run.
  void Run() override;
  base::Channel<base::Duration>* Signal() override { return &fastPollSignal_; }
  std::string String() override { return "PollCommand"; }

  // Ends the poll-period override, if one is in force: the configured period comes back.
  void disablePollOverride();

  // --- poll settings, shared with fast polling ---
  // A copy of all settings, taken under the settings lock.
  PollSettings settings() const;
  // Runs `change` on the settings under the settings lock. `change` must not block: no
  // request, sleep, queue send or wait for another thread happens under this lock.
  void updateSettings(const std::function<void(PollSettings&)>& change);

  base::Duration period() const { return settings().period; }
  void setPeriod(base::Duration period);
  base::MonoTime pollOverrideTimeout() const { return settings().pollOverrideTimeout; }
  void setPollOverrideTimeout(base::MonoTime end);
  bool pollOverrideEffective() const { return settings().pollOverrideEffective; }
  bool fastPollingEffective() const { return fastPollingEffective_->load(); }
  void setFastPollingEffective(bool on);
  int pollLimit() const { return settings().pollLimit; }
  void setPollLimit(int limit);
  // The configured poll period (pollCommandInterval, 300 seconds when it does not parse).
  base::Duration configuredPeriod() const;

  // The main host, learned by the first run; poll thread only.
  const std::string& mainHost() const { return mainHost_; }

 private:
  std::shared_ptr<circuitbreaker::CircuitBreaker> breaker();
  // One attempt through the breaker: polls the main and/or the fallback host and handles the
  // commands of the answer.
  absl::StatusOr<instanceagent::PollInstanceAgentCommandsResponse> pollAttempt(bool startWithMain);
  sdk::OperationOutcome<instanceagent::PollInstanceAgentCommandsResponse> pollOnce(
      const std::string& host, const InstanceIdentity& instance);
  void processPollResponse(const instanceagent::PollInstanceAgentCommandsResponse& response,
                           InternalClient& internalClient, const InstanceIdentity& instance);
  void applyPollOverride(const instanceagent::InstanceAgentPollCommandInfo& info);

  const std::shared_ptr<IntakeDeps> deps_;
  const std::shared_ptr<CmdSchedulerJob> cmdScheduler_;
  const std::shared_ptr<FastPolling> fastPolling_;
  base::Channel<base::Duration> fastPollSignal_{2};

  mutable std::mutex settingsMu_;  // held only while settings are read or changed
  PollSettings settings_ ABSL_GUARDED_BY(settingsMu_);
  // settings_.fastPollingEffective, copied whenever it changes (under settingsMu_); atomic so
  // that the breaker's open-time rule can read it without taking a second lock inside the
  // breaker's. Shared with that rule, which may outlive the job.
  const std::shared_ptr<std::atomic<bool>> fastPollingEffective_ =
      std::make_shared<std::atomic<bool>>(false);

  std::string mainHost_;  // poll thread only
};

// The poll job "PollCommand" with `period` as its first period. Polled commands are handed to
// the handlers with `cmdScheduler`'s caches and wake-up; `fastPolling` (required) takes the
// parameters of every poll and answers the flag query.
std::shared_ptr<PollCommand> newPollCommand(std::shared_ptr<IntakeDeps> deps,
                                            std::shared_ptr<CmdSchedulerJob> cmdScheduler,
                                            base::Duration period,
                                            std::shared_ptr<FastPolling> fastPolling);

}  // namespace tolvex::plugin
