// The plugin's configuration file config.yml: the record, how one file is decoded into it,
// where it is searched for, and the one configuration of the process.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/clock.h"

namespace tolvex::plugin {

// The fixed poll-period override of the debugging aid (YAML mapping `pollOverrideInfo`).
struct PollOverrideInfo {
  std::string PollCommandOverrideInterval;         // pollCommandOverrideInterval
  std::string PollCommandOverrideTimeoutInterval;  // pollCommandOverrideTimeoutInterval
};

// YAML mapping `debug`. A `debug` mapping without `pollOverrideInfo` holds an empty one.
struct DebugInfo {
  struct PollOverrideInfo PollOverrideInfo;  // pollOverrideInfo
};

// The configuration read from config.yml. Keys it does not define are ignored.
struct CommandConfig {
  std::string LogDir;                      // logDir; empty: no log file
  std::string PollCommandInterval;         // pollCommandInterval, duration text
  int64_t CommandExecutionMaxWorkers = 0;  // commandExecutionMaxWorkers
  std::optional<DebugInfo> Debug;          // debug

  // Installation settings. Defaults are those of a real instance; test clouds override them.
  std::string StateRoot = "/var/lib/zrarun";                     // stateRoot
  std::string PluginTmpDir = "/var/lib/zembra-cloud-agent/tmp";  // pluginTmpDir
  std::string MetadataAddress = "169.254.169.254";               // metadataAddress: host[:port]
  std::map<std::string, std::string> EndpointOverrides;          // endpointOverrides: prefix -> URL
  std::string TrustedCAFile;                                     // trustedCAFile: extra PEM anchors
  double SleepScale = 1.0;                                       // sleepScale
  // scriptDownloadStallTimeout, duration text: a script download by pre-authenticated URL that
  // receives nothing for this long is given up.
  std::string ScriptDownloadStallTimeout;

  // The poll period: PollCommandInterval, 300 s when it does not parse.
  base::Duration getPollCommandInterval() const;
  // CommandExecutionMaxWorkers bounded to 1..10.
  int64_t getCommandExecutionMaxWorkers() const;
  // The override's poll period, 30 s when absent or malformed.
  base::Duration getPollCommandOverrideInterval() const;
  // The override's window, 360 s when absent or malformed.
  base::Duration getPollCommandOverrideTimeoutInterval() const;
  // ScriptDownloadStallTimeout; 5 minutes when it does not parse or is not positive.
  base::Duration getScriptDownloadStallTimeout() const;
  // SleepScale limited to [0, 1]; 1 when it is not a number.
  double getSleepScale() const;
  // The base URL that replaces the region-derived host of `service`, or empty.
  std::string getEndpointOverride(const std::string& service) const;
};

// Decodes one YAML document from `in` into `config`, key by key in document order. Fails
// when there is no document (an empty file), the text is not YAML, or a value does not fit
// its field; fields decoded before and after a misfit value stay set. A document that is
// only null resets the record. `name` names the source in messages.
absl::Status DecodeConfig(std::istream& in, const std::string& name, CommandConfig& config);

// Opens `path` read-only and decodes it as above.
absl::Status DecodeConfigFile(const std::string& path, CommandConfig& config);

// The places config.yml is looked for, in order: `agent_config` when not empty;
// /etc/zembra-cloud-agent/plugins/tolvex/config.yml; the working directory's config.yml
// (when the working directory is known); the executable's directory's config.yml (when the
// executable's path is known).
std::vector<std::string> ConfigCandidates(const std::string& agent_config);

// Tries the candidates in order, each decoding into the same `config`, and stops at the
// first that succeeds. When none does, logs
// "failed to read any config file from provided config locations: [<candidates>]" and
// returns the last attempt's error.
absl::Status LoadConfig(const std::vector<std::string>& candidates, CommandConfig& config);

// The configuration of the process: the first call loads it from
// ConfigCandidates(GetOptions().agent_config); later calls return the same record.
// Concurrent first calls wait for the one load. When no file loads, raises
// control::FatalError with the last attempt's error.
std::shared_ptr<const CommandConfig> GetConfig();

}  // namespace tolvex::plugin
