// The process entry of the tolvex plugin: options, configuration, log, agent, and the system
// service that runs it until SIGTERM or SIGINT.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/control/panic.h"
#include "agent/common/control/service.h"
#include "agent/common/ensurefips/ensurefips.h"
#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/runtime.h"
#include "plugins/tolvex/agent.h"
#include "plugins/tolvex/config/config.h"
#include "plugins/tolvex/config/options.h"
#include "plugins/tolvex/handshake_settings.h"
#include "sdk/common/sdk_log.h"

namespace tolvex::plugin {
namespace {

int ServiceMain(const std::vector<std::string>& args) {
  FlagsResult flags = parseFlags(args);
  if (flags.exit_status) {
    std::fputs(flags.output.c_str(), stderr);
    return *flags.exit_status;
  }
  SetOptions(flags.options);
  logger::SetDebug(flags.options.debug);

  // Set up here, before any thread starts, so that no worker ends up creating its file or
  // ending the process for it. Its own line on standard error says why; exit status as the SDK's.
  if (absl::Status sdkLog = sdk::InitSdkLog(); !sdkLog.ok()) {
    TLOG("cannot start: the SDK log cannot be set up: {}", base::ErrorText(sdkLog));
    return 1;
  }

  std::shared_ptr<const CommandConfig> config = GetConfig();
  HandshakeSettings handshake;
  if (auto loaded = LoadHandshakeSettings(DefaultHandshakeSettingsPath()); loaded.ok()) {
    handshake = *std::move(loaded);
  } else {
    TLOG("cannot read the plugin handshake settings, using the built-in ones: {}",
         base::ErrorText(loaded.status()));
  }
  // The only writes to the process environment, made while no other thread can read it (the
  // log file's own thread starts with its first line).
  if (absl::Status env = SetServiceEnvironment(config->PluginTmpDir, handshake.cookieValue);
      !env.ok()) {
    TLOG("{}", base::ErrorText(env));
  }

  if (!config->LogDir.empty()) {
    // Runs as the log file opens, so its lines and its failure go into the file.
    logger::SetCryptoSelfCheck([] { ensurefips::Compliant(); });
    logger::SetupLogger((std::filesystem::path(config->LogDir) / "tolvex.log").string());
  }
  TLOG("starting tolvex {} with args:{}", kVersion, base::GoList(args));

  // The one runtime of the process: jitter, back-off and retry waits (and the progress-report
  // interval) follow the installation's sleep scale through its sleeper.
  std::unique_ptr<Agent> agent = Agent::newAgent(
      {config, flags.options, base::Runtime::Real(config->getSleepScale()), handshake});
  auto service = control::Service::Create(control::TolvexServiceConfig(), agent.get());
  if (!service.ok()) throw control::FatalError(base::ErrorText(service.status()));
  control::InitServiceLogger(**service);
  agent->setService(service->get());

  absl::Status run = (*service)->Run();
  if (!run.ok()) TLOG("{}", base::ErrorText(run));
  TLOG("service exiting.");
  return 0;
}

}  // namespace
}  // namespace tolvex::plugin

int main(int argc, char** argv) {
  // Before any thread starts (arenas are handed to threads on their first allocation): a
  // daemon of a dozen mostly idle threads does not gain from an allocator arena per thread,
  // and each arena keeps its own free memory resident.
  mallopt(M_ARENA_MAX, 2);
  // Before any thread starts, so that every thread leaves the stop signals to the service
  // wrapper's wait.
  tolvex::control::BlockStopSignals();
  // A write to a pipe whose reader is gone (a host that died while the agent logs to the
  // standard error it handed over, a relay whose host stopped reading) fails with EPIPE instead
  // of ending the agent in the middle of its work. Scripts start with default signal handling.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  try {
    try {
      return tolvex::plugin::ServiceMain(args);
    } catch (...) {
      tolvex::control::LogPanic();
    }
  } catch (...) {
    auto error = std::current_exception();
    std::fprintf(stderr, "%s\n%s\n", tolvex::control::ErrorText(error).c_str(),
                 tolvex::control::StackTraceOf(error).c_str());
    return 2;
  }
}
