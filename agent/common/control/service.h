// The system-service wrapper: which service manager runs us, whether we run interactively,
// the service manager's logger, and running the plugin until SIGTERM or SIGINT.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/channel.h"
#include "base/waitable.h"

namespace tolvex::control {

// Name, display name and description of the plugin's service.
inline constexpr char kTolvexServiceName[] = "Zembra Cloud Agent Tolvex Service";

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> arguments;
};

// The plugin's service description: all three texts kTolvexServiceName, no arguments.
ServiceConfig TolvexServiceConfig();

// Blocks SIGTERM and SIGINT in the calling thread, so that they stay pending until
// Service::Run waits for them. Call it first thing in main(), before any thread starts:
// threads inherit the mask, and a stop signal must never hit a thread that does not expect
// it. Child processes inherit it too; whoever starts one restores an empty mask in it.
void BlockStopSignals();

// Lets a part of the process learn of SIGINT, which the service wrapper consumes: while the
// returned watch lives, `fn` is called each time SIGINT arrives, on the thread that waits for
// the stop signals and before the service's stop handler runs. The interrupt still stops the
// service. Destroying the watch waits for a call in progress.
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
};
std::unique_ptr<InterruptWatch> WatchInterrupts(std::function<void()> fn);

// What service-system detection reads. The real probe reads the host; tests point `root`
// at a directory tree and fake the command and the parent process.
struct SystemProbe {
  // Prefix of every path read ("" for the real root).
  std::string root;
  // Runs argv[0] with the arguments and returns its standard output, or nullopt when it
  // cannot be run or fails.
  std::function<std::optional<std::string>(const std::vector<std::string>&)> run_output;
  // The parent process id.
  std::function<int()> parent_pid;

  static SystemProbe Real();
};

// The first service system found: "linux-systemd" (/run/systemd/system exists, or
// /proc/1/comm reads "systemd"), "linux-upstart" (/sbin/upstart-udev-bridge exists, or
// "/sbin/initctl --version" prints "initctl (upstart"), else "unix-systemv".
std::string DetectPlatform(const SystemProbe& probe);

// Interactive: in a container (one of the first six lines of /proc/1/cgroup mentions
// "docker" or "lxc"), or started by something other than process 1 or systemd.
bool IsInteractive(const SystemProbe& probe);

// The service manager's logger.
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual absl::Status Error(std::string_view msg) = 0;
  virtual absl::Status Warning(std::string_view msg) = 0;
  virtual absl::Status Info(std::string_view msg) = 0;
};

// Where a service logger posts its own failures.
using ErrorQueue = base::Channel<absl::Status>;

class Service;

// The start and stop handlers of a service.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Called by Run before it waits; must not block. An error ends Run without Stop.
  virtual absl::Status Start(Service& service) = 0;
  // Called by Run after the stop signal.
  virtual absl::Status Stop(Service& service) = 0;
};

class Service {
 public:
  // Detects the service system and the interactive mode with `probe`. Fails when the
  // name is empty or there is no handler. `handler` must outlive the service.
  static absl::StatusOr<std::unique_ptr<Service>> Create(
      ServiceConfig config, ServiceHandler* handler,
      const SystemProbe& probe = SystemProbe::Real());

  const ServiceConfig& config() const { return config_; }
  // The service system: "linux-systemd", "linux-upstart" or "unix-systemv".
  const std::string& Platform() const { return platform_; }
  bool Interactive() const { return interactive_; }

  // Interactive: standard error with the prefixes "I: ", "W: ", "E: ". Otherwise the system
  // log, tagged with the service name, errors at LOG_ERR. The logger's own failures are
  // posted to `errors` (when given) as well as returned.
  absl::StatusOr<std::unique_ptr<ServiceLogger>> Logger(std::shared_ptr<ErrorQueue> errors);

  // Calls the handler's Start; then blocks the calling thread until SIGTERM or SIGINT
  // arrives (or `stop`, when given, becomes ready); then calls the handler's Stop and
  // returns its result. A Start error is returned at once.
  absl::Status Run(const base::Waitable* stop = nullptr);

 private:
  Service(ServiceConfig config, ServiceHandler* handler, std::string platform, bool interactive)
      : config_(std::move(config)),
        handler_(handler),
        platform_(std::move(platform)),
        interactive_(interactive) {}

  // All constant after construction.
  const ServiceConfig config_;
  ServiceHandler* const handler_;
  const std::string platform_;
  const bool interactive_;
};

// Owns a service logger, its queue of 5 errors and the thread that logs each queued error
// into the main log. Failing to obtain the logger is logged as
// "failed to initialize service logger" and leaves logger() null.
class ServiceLog {
 public:
  explicit ServiceLog(Service& service);
  // Closes the queue, logs what is left in it and ends the thread.
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  ServiceLogger* logger() const { return logger_.get(); }
  // The queue handed to the logger.
  const std::shared_ptr<ErrorQueue>& errors() const { return errors_; }

 private:
  std::shared_ptr<ErrorQueue> errors_;
  std::unique_ptr<ServiceLogger> logger_;
  std::thread reader_;
};

// Obtains the service manager's logger for the process (a ServiceLog that lives until the
// process ends). Call once, from the process entry.
void InitServiceLogger(Service& service);
// The process's service logger; null before InitServiceLogger or when it could not be
// obtained.
ServiceLogger* GetServiceLogger();

}  // namespace tolvex::control
