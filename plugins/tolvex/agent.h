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
#include "base/runtime.h"
#include "base/waitable.h"
#include "plugins/tolvex/agent_clients.h"
#include "plugins/tolvex/config/config.h"
#include "plugins/tolvex/config/options.h"
#include "plugins/tolvex/dispatcher/dispatcher.h"
#include "plugins/tolvex/store/store.h"

namespace tolvex::plugin {

inline constexpr char kPluginName[] = "tolvex";
inline constexpr char kVersion[] = "1.44.0-5257";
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
// TMPDIR, both inherited by every process the plugin starts.
absl::Status SetServiceEnvironment(const std::string& tmpDir);

class Agent;
class CmdSchedulerJob;
class CommandPlugin;

// What the agent is built from besides the configuration.
struct AgentOptions {
  std::shared_ptr<const CommandConfig> config;
  Options flags;
  // The process's time, sleeper (with the installation's sleepScale) and random source, made
  // once by the process entry; tests pass their own. Required.
  std::shared_ptr<const base::Runtime> runtime;
};

class Agent final : public control::ServiceHandler {
 public:
  // newAgent: reads the worker count, creates the signals, the cron-style scheduler, the
  // breaker registry, the dispatcher (started at once) and the command scheduler.
  static std::unique_ptr<Agent> newAgent(AgentOptions options);
  ~Agent() override;

  // The system service's handlers. Start sets the service environment and runs pluginMain on
  // a thread of its own; Stop stops the agent. Both always succeed.
  absl::Status Start(control::Service& service) override;
  absl::Status Stop(control::Service& service) override;

  // Runs the plugin in cli mode (starts the agent) or serves the host protocol.
  void pluginMain();

  // The agent's own start (guarded by a last-chance handler that ends the process on a fatal
  // error) and stop (at most once per process; later calls succeed without effect).
  absl::Status start();
  absl::Status stop();
  // start() unless the agent is running; concurrent requests start it once.
  absl::Status startIfNotRunning();

  void setPluginState(PluginState state);
  PluginState currentState() const;

  // Creates and schedules the poll job, the fast-poll watcher and the command-scheduler job.
  void ScheduleJobs();
  // Closes the local command store if it is open.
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
  // The local command store; null until start.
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

  const std::shared_ptr<const CommandConfig> config_;
  const Options flags_;
  const std::shared_ptr<const base::Runtime> runtime_;

  std::mutex startMu_;  // serialises start requests
  mutable std::mutex lock_;
  PluginState currentState_ ABSL_GUARDED_BY(lock_) = PluginState::kNotStarted;
  std::optional<std::string> lastAccessError_ ABSL_GUARDED_BY(lock_);
  std::unique_ptr<store::CmdStore> commandStore_ ABSL_GUARDED_BY(lock_);

  // Closed as the first step of stopping; the poll job's scheduler, the fast-poll watcher and
  // the command-scheduler loop end on it.
  const std::shared_ptr<base::Signal> stopping_ = std::make_shared<base::Signal>();
  // Closed as the last step of stopping.
  const std::shared_ptr<base::Signal> exit_ = std::make_shared<base::Signal>();
  std::once_flag stopOnce_;
  control::Service* service_ = nullptr;  // set by the entry point before the service runs

  const std::unique_ptr<AgentClients> clients_;
  std::unique_ptr<scheduler::CronScheduler> cronScheduler_;
  circuitbreaker::CircuitBreakers circuitBreakers_;
  std::unique_ptr<dispatcher::Dispatcher> dispatcher_;
  std::shared_ptr<CmdSchedulerJob> cmdScheduler_;
  // Signals of the simple schedulers' loops, closed when each loop has ended.
  std::vector<std::shared_ptr<base::Signal>> loopsDone_;

  const std::string fastPollImdsUrl_;
  const base::Duration fastPollIMDSPollDuration_ = std::chrono::seconds(10);

  std::thread pluginMainThread_;
};

}  // namespace tolvex::plugin
