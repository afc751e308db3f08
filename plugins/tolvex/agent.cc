#include "plugins/tolvex/agent.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "agent/common/configutil/configutil.h"
#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"
#include "agent/common/scheduler/simple_scheduler.h"
#include "agent/shared/interface/grpc_plugin.h"
#include "agent/shared/plugin/server.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/cmdscheduler.h"
#include "plugins/tolvex/fastpoll.h"
#include "plugins/tolvex/plugin.h"
#include "plugins/tolvex/plugin_table.h"
#include "plugins/tolvex/poll.h"
#include "plugins/tolvex/run.h"
#include "sdk/common/curl_client.h"

namespace tolvex::plugin {

std::string PluginStateText(PluginState state) {
  switch (state) {
    case PluginState::kNotStarted:
      return "notStarted";
    case PluginState::kRunning:
      return "running";
    case PluginState::kStopped:
      return "stopped";
    case PluginState::kExited:
      return "exited";
    case PluginState::kUnknown:
      return "unknown";
  }
  return "unknown state: " + std::to_string(static_cast<int>(state));
}

absl::Status SetServiceEnvironment(const std::string& tmpDir, const std::string& cookie) {
  if (setenv(kHandshakeCookieKey, cookie.c_str(), 1) != 0) {
    return absl::InternalError("cannot set the plugin cookie in the environment");
  }
  if (setenv("TMPDIR", tmpDir.c_str(), 1) != 0) {
    return absl::InternalError("cannot set TMPDIR in the environment");
  }
  return absl::OkStatus();
}

void MakePluginTmpDir(const std::string& tmpDir) {
  std::error_code ec;
  std::filesystem::create_directories(tmpDir, ec);
  if (ec) TLOG("cannot create {}: {}", tmpDir, ec.message());
}

namespace {

std::shared_ptr<const base::Runtime> RequiredRuntime(std::shared_ptr<const base::Runtime> runtime) {
  if (runtime == nullptr) throw std::invalid_argument("agent: the runtime is required");
  return runtime;
}

}  // namespace

Agent::Agent(AgentOptions options)
    : config_(std::move(options.config)),
      flags_(std::move(options.flags)),
      runtime_(RequiredRuntime(std::move(options.runtime))),
      clients_(std::make_unique<AgentClients>(AgentClientsOptionsFor(*config_, flags_, runtime_))),
      circuitBreakers_(runtime_->clock(), runtime_->random()),
      fastPollImdsUrl_("http://" + config_->MetadataAddress + kFastPollPath),
      handshake_(std::move(options.handshake)) {}

std::unique_ptr<Agent> Agent::newAgent(AgentOptions options) {
  std::unique_ptr<Agent> agent(new Agent(std::move(options)));
  int workers = agent->config_->getCommandExecutionMaxWorkers();
  if (workers <= 0) workers = 1;
  agent->cronScheduler_ = scheduler::NewScheduler(agent->clock());
  // The workers exist from creation, before the agent is started.
  agent->dispatcher_ = std::make_unique<dispatcher::Dispatcher>(workers);
  agent->dispatcher_->Start();
  agent->cmdScheduler_ = newCmdScheduler(NewAgentIntakeDeps(*agent),
                                         NewCommandExecution(NewAgentExecutionDeps(*agent)));
  return agent;
}

Agent::~Agent() {
  // A process normally ends through stop(); an agent destroyed without it (tests, a failed
  // start-up) still must not leave threads behind. Stop leaves no job running, so the members
  // can then go in any order.
  stop().IgnoreError();
  serveStop_->Close();
  if (pluginMainThread_.joinable()) pluginMainThread_.join();
}

absl::Status Agent::Start(control::Service& service) {
  TLOG("running on platform:[{}] in {} mode", service.Platform(),
       service.Interactive() ? "interactive" : "service");
  TLOG("service start args: {}", base::GoList(service.config().arguments));
  // The environment itself was set by the process entry, before any thread started.
  MakePluginTmpDir(config_->PluginTmpDir);
  pluginMainThread_ = std::thread([this] { pluginMain(); });
  return absl::OkStatus();
}

absl::Status Agent::Stop(control::Service& /*service*/) {
  stop().IgnoreError();
  return absl::OkStatus();
}

void Agent::pluginMain() {
  try {
    CommandPlugin plugin(*this);
    if (flags_.cli) {
      initAsExecutable(plugin);
    } else {
      initAsPlugin(plugin);
    }
  } catch (...) {
    // A fatal error ends the process with status 2, as one reaching the process entry does.
    control::LogCurrentError("error in starting agent");
    logger::Main()->flush();
    std::_Exit(2);
  }
}

void Agent::initAsExecutable(CommandPlugin& plugin) {
  TLOG("starting tolvex plugin in cli mode");
  auto [ok, err] = plugin.Start();
  if (ok) return;
  if (IsFatalPluginError(err)) {
    // Logged with its stack by the plugin; the process ends as one whose start-up failed.
    logger::Main()->flush();
    std::_Exit(2);
  }
  TLOG("failed to start tolvex plugin {}", base::ErrorText(err));
}

void Agent::initAsPlugin(CommandPlugin& plugin) {
  shared::ServeConfig config;
  config.handshake = shared::HandshakeConfig{.protocolVersion = 1,
                                             .cookieKey = kHandshakeCookieKey,
                                             .cookieValue = handshake_.cookieValue};
  config.plugins = shared::AgentPluginSet(&plugin);
  config.certOrganization = handshake_.certOrganization;
  config.loggerName = kPluginName;
  config.logger = logger::GetPluginLogger(kPluginName);
  config.stop = serveStop_;
  shared::Serve(config);
}

namespace {

absl::Status StoppingError() {
  return absl::FailedPreconditionError("the tolvex plugin is stopping");
}

}  // namespace

absl::Status Agent::start() {
  std::lock_guard<std::mutex> serialise(startMu_);
  return startLocked();
}

absl::Status Agent::startLocked() {
  // stop closes stopping_ before it waits for startMu_, which this start holds: seen here, it
  // means the tear-down follows as soon as this returns.
  if (stopping_->IsClosed()) return StoppingError();
  try {
    setPluginState(PluginState::kRunning);
    // Every log call already goes to the rotating file once SetupLogger has opened it, so
    // there is no separate standard log output to redirect here.
    TLOG("starting zri tolvex plugin");
    TLOG("current tolvex version {}", kVersion);
    store::StoreOptions storeOptions;
    storeOptions.stateRoot = config_->StateRoot;
    storeOptions.clock = &clock();
    auto opened = store::NewLocalStore(storeOptions);
    if (!opened.ok()) {
      TLOG("failed to start local command store, err:{}", base::ErrorText(opened.status()));
      throw control::FatalError(base::ErrorText(opened.status()));
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      commandStore_ = std::move(*opened);
    }
    // Opening may take seconds (another process holding the database); a stop that came
    // meanwhile closes the store, and no job must start.
    if (stopping_->IsClosed()) return StoppingError();
    ScheduleJobs();
    cronScheduler_->Start();
    return absl::OkStatus();
  } catch (...) {
    TLOG("fatal error in starting tolvex plugin, panicking..{}",
         control::ErrorText(std::current_exception()));
    throw;
  }
}

absl::Status Agent::startIfNotRunning() {
  std::lock_guard<std::mutex> serialise(startMu_);
  if (currentState() == PluginState::kRunning) return absl::OkStatus();
  return startLocked();
}

void Agent::ScheduleJobs() {
  base::Duration period =
      configutil::GetIntervalOrDefault("PollCommandInterval", config_->PollCommandInterval, 300);
  TLOG("Poll Command Interval {}", base::FormatGoDuration(period));
  fastPoller_ = newFastPoller(fastPollOptions());
  std::shared_ptr<PollCommand> poll =
      newPollCommand(NewAgentIntakeDeps(*this), cmdScheduler_, period, fastPoller_);
  loopsDone_.push_back(scheduler::SimpleScheduler(stopping_, poll, clock()));

  TLOG("FastPoll IMDS {}", base::FormatGoDuration(fastPollIMDSPollDuration_));
  loopsDone_.push_back(fastPoller_->fastPollIMDS(stopping_, poll));

  const base::Duration cmdCheck = std::chrono::seconds(60);
  TLOG("Command check scheduler interval {}", base::FormatGoDuration(cmdCheck));
  scheduler::RunOnceAndSchedule(*cronScheduler_, scheduler::Every(cmdCheck), cmdScheduler_);
}

FastPollOptions Agent::fastPollOptions() {
  FastPollOptions options;
  options.clock = &clock();
  options.breakers = &circuitBreakers_;
  options.flagUrl = fastPollImdsUrl_;
  // A new client per read. Like the metadata client, it never goes through a proxy: a proxy
  // cannot reach the link-local metadata service.
  options.newFlagClient = []() -> absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> {
    sdk::HttpClientOptions http;
    http.timeout = kFastPollFlagTimeout;
    http.proxy_from_environment = false;
    absl::StatusOr<std::shared_ptr<sdk::CurlHttpClient>> client =
        sdk::CurlHttpClient::Create(std::move(http));
    if (!client.ok()) return client.status();
    return std::shared_ptr<sdk::HTTPRequestDispatcher>(*std::move(client));
  };
  options.configuredWorkers =
      static_cast<int>(std::max<int64_t>(config_->getCommandExecutionMaxWorkers(), 1));
  options.setMaxWorkers = [this](int n) { return dispatcher_->SetMaxWorkers(n); };
  options.setBatchSize = [scheduler = cmdScheduler_.get()](int n) { scheduler->setBatchSize(n); };
  return options;
}

absl::Status Agent::stop() {
  std::call_once(stopOnce_, [this] {
    TLOG("stopping tolvex plugin");
    // First, so that a start in progress gives up and the loops end their waits.
    stopping_->Close();
    stopContext_->Cancel();
    std::lock_guard<std::mutex> serialise(startMu_);
    TLOG("stopping cron jobs");
    // Destroying the scheduler waits for the passes still running; they use the workers and
    // the store, which must outlive them.
    if (cronScheduler_) {
      cronScheduler_->Stop();
      cronScheduler_.reset();
    }
    // A poll run in progress completes before its loop sees the stop; so does a turn of the
    // fast-poll watcher.
    for (const auto& done : loopsDone_) done->Wait();
    if (fastPoller_) fastPoller_->join();
    dispatcher_->Stop();
    stopCmdStore();
    exit_->Close();
    logger::CloseLogger();
  });
  return absl::OkStatus();
}

void Agent::stopCmdStore() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!commandStore_) return;
  TLOG("closing local command store");
  commandStore_->Close();
  closedStore_ = std::move(commandStore_);
}

void Agent::setPluginState(PluginState state) {
  std::lock_guard<std::mutex> lock(lock_);
  currentState_ = state;
}

PluginState Agent::currentState() const {
  std::lock_guard<std::mutex> lock(lock_);
  return currentState_;
}

void Agent::setLastAccessError(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(lock_);
  lastAccessError_ = std::move(error);
}

std::optional<std::string> Agent::lastAccessError() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastAccessError_;
}

store::CmdStore* Agent::commandStore() const {
  std::lock_guard<std::mutex> lock(lock_);
  return commandStore_.get();
}

}  // namespace tolvex::plugin
