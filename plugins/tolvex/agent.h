// The plugin agent: the one object that owns everything the plugin runs (configuration,
// background jobs, the local command store, the worker pool, circuit breakers and the lazily
// created cloud clients), with its start and stop.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "agent/common/circuitbreaker/breakers.h"
#include "agent/common/control/service.h"
#include "agent/common/scheduler/cron.h"
#include "agent/common/scheduler/job.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/runtime.h"
#include "base/waitable.h"
#include "plugins/tolvex/agent_clients.h"
#include "plugins/tolvex/config/config.h"
#include "plugins/tolvex/config/options.h"
#include "plugins/tolvex/dispatcher/dispatcher.h"
#include "plugins/tolvex/handshake_settings.h"
#include "plugins/tolvex/store/store.h"

namespace tolvex::plugin {

inline constexpr char kPluginName[] = "tolvex";
// Where the fast-poll watcher asks the metadata service for its flag.
inline constexpr char kFastPollPath[] = "/zvk/v2/instance/metadata/tolvex-fast-poll";

enum class PluginState : int {
  kNotStarted = 0,
  kRunning = 1,
  kStopped = 2,
  kExited = 3,
  kUnknown = 4,
};

// "notStarted", "running", "stopped", "exited", "unknown", or "unknown state: <n>".
std::string PluginStateText(PluginState state);

// Sets, in this process's environment, the handshake cookie that the host protocol checks and
// TMPDIR, both inherited by every process the plugin starts. Writing the environment races with
// every getenv of other threads (time zones, libcurl, region lookups), so the process entry
// calls this before any thread starts.
absl::Status SetServiceEnvironment(const std::string& tmpDir,
                                   const std::string& cookie = kHandshakeCookieValue);
// Creates TMPDIR's directory (children and the host protocol's socket create files there);
// a failure is logged.
void MakePluginTmpDir(const std::string& tmpDir);

class Agent;
class CmdSchedulerJob;
class CommandPlugin;
class FastPoller;
struct FastPollOptions;

// What the agent is built from besides the configuration.
struct AgentOptions {
  std::shared_ptr<const CommandConfig> config;
  Options flags;
  // The process's time, sleeper (with the installation's sleepScale) and random source, made
  // once by the process entry; tests pass their own. Required.
  std::shared_ptr<const base::Runtime> runtime;
  // The values shared with the host agent (the cookie checked when serving, the certificate
  // organisation).
  HandshakeSettings handshake;
};

class Agent final : public control::ServiceHandler {
 public:
  // newAgent: reads the worker count, creates the signals, the cron-style scheduler, the
  // breaker registry, the dispatcher (started at once) and the command scheduler.
  static std::unique_ptr<Agent> newAgent(AgentOptions options);
  ~Agent() override;

  // The system service's handlers. Start sets the service environment and runs pluginMain on
  // a thread of its own; Stop stops the agent (waiting for a start in progress). Both always
  // succeed.
  absl::Status Start(control::Service& service) override;
  absl::Status Stop(control::Service& service) override;

  // Runs the plugin in cli mode (starts the agent) or serves the host protocol.
  void pluginMain();

  // The agent's own start: opens the store and starts the jobs. A store that cannot be opened
  // is a fatal error (thrown). Start and stop exclude each other: once stopping has begun,
  // start does nothing more and returns FailedPrecondition.
  absl::Status start();
  // Stops the agent, at most once (later calls succeed without effect): closes stopping(),
  // waits for a start in progress, then for the cron jobs' runs, the simple schedulers' loops
  // and the workers' jobs to end, and only then closes the store. When it returns, nothing the
  // agent started runs any more.
  absl::Status stop();
  // start() unless the agent is running; concurrent requests start it once.
  absl::Status startIfNotRunning();

  void setPluginState(PluginState state);
  PluginState currentState() const;

  // Closes the local command store if it is open. The closed store is kept until the agent is
  // destroyed, so that a pointer taken earlier meets a closed store, not freed memory.
  void stopCmdStore();

  // The poll loop's last access error, shown by Status until a later poll succeeds.
  void setLastAccessError(std::optional<std::string> error);
  std::optional<std::string> lastAccessError() const;

  // Read-only after creation.
  const CommandConfig& config() const { return *config_; }
  const Options& flags() const { return flags_; }
  const base::Runtime& runtime() const { return *runtime_; }
  base::Clock& clock() const { return runtime_->clock(); }
  circuitbreaker::CircuitBreakers& circuitBreakers() { return circuitBreakers_; }
  dispatcher::Dispatcher& workers() { return *dispatcher_; }
  const std::shared_ptr<base::Signal>& stopping() const { return stopping_; }
  const std::shared_ptr<base::Signal>& exited() const { return exit_; }
  // Ends as the first step of stopping, like stopping(): downloads in progress and waits for
  // the store end with it.
  const base::ContextPtr& stopContext() const { return stopContext_; }
  // The local command store; null until start and after stop.
  store::CmdStore* commandStore() const;
  control::Service* service() const { return service_; }
  void setService(control::Service* service) { service_ = service; }
  // The cached cloud clients (metadata, command service, object storage).
  AgentClients& clients() const { return *clients_; }
  const std::string& fastPollImdsUrl() const { return fastPollImdsUrl_; }
  base::Duration fastPollIMDSPollDuration() const { return fastPollIMDSPollDuration_; }

 private:
  explicit Agent(AgentOptions options);
  void initAsExecutable(CommandPlugin& plugin);
  void initAsPlugin(CommandPlugin& plugin);
  absl::Status startLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(startMu_);
  // Creates and schedules the poll job, the fast-poll watcher and the command-scheduler job.
  void ScheduleJobs() ABSL_EXCLUSIVE_LOCKS_REQUIRED(startMu_);
  // What the fast-poll watcher reaches: the metadata service, the worker pool, the batch size.
  FastPollOptions fastPollOptions();

  // Members are declared so that each is destroyed after everything that uses it: the jobs
  // (cron scheduler, simple-scheduler loops) use the worker pool, the store, the breakers and
  // the clients; the workers' jobs use the store, the breakers and the clients.
  const std::shared_ptr<const CommandConfig> config_;
  const Options flags_;
  const std::shared_ptr<const base::Runtime> runtime_;
  const base::ContextPtr stopContext_ =
      base::Context::WithCancel(base::Context::Background(runtime_->clock()));

  // Held for a whole start, and by stop from waiting for a start in progress to the end of the
  // tear-down: start and stop never overlap.
  std::mutex startMu_;
  mutable std::mutex lock_;
  PluginState currentState_ ABSL_GUARDED_BY(lock_) = PluginState::kNotStarted;
  std::optional<std::string> lastAccessError_ ABSL_GUARDED_BY(lock_);
  std::unique_ptr<store::CmdStore> commandStore_ ABSL_GUARDED_BY(lock_);
  // The store after stop closed it.
  std::unique_ptr<store::CmdStore> closedStore_ ABSL_GUARDED_BY(lock_);

  // Closed as the first step of stopping; the poll job's scheduler, the fast-poll watcher and
  // the command-scheduler loop end on it.
  const std::shared_ptr<base::Signal> stopping_ = std::make_shared<base::Signal>();
  // Closed as the last step of stopping.
  const std::shared_ptr<base::Signal> exit_ = std::make_shared<base::Signal>();
  std::once_flag stopOnce_;
  control::Service* service_ = nullptr;  // set by the entry point before the service runs

  const std::unique_ptr<AgentClients> clients_;
  circuitbreaker::CircuitBreakers circuitBreakers_;
  // Made by newAgent; then constant.
  std::unique_ptr<dispatcher::Dispatcher> dispatcher_;
  std::shared_ptr<CmdSchedulerJob> cmdScheduler_;
  // Made by newAgent; destroyed by stop (which waits for its runs), under startMu_.
  std::unique_ptr<scheduler::CronScheduler> cronScheduler_;
  // Signals of the simple schedulers' loops and of the fast-poll watcher, closed when each has
  // ended. Guarded by startMu_.
  std::vector<std::shared_ptr<base::Signal>> loopsDone_;
  // The fast-poll watcher, made by ScheduleJobs and joined by stop. Guarded by startMu_.
  std::shared_ptr<FastPoller> fastPoller_;

  const std::string fastPollImdsUrl_;
  const base::Duration fastPollIMDSPollDuration_ = std::chrono::seconds(10);

  const HandshakeSettings handshake_;
  // Closed when the agent is destroyed: serving the host protocol ends with the process.
  const std::shared_ptr<base::Signal> serveStop_ = std::make_shared<base::Signal>();
  std::thread pluginMainThread_;
};

}  // namespace tolvex::plugin
