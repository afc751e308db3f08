// The plugin interface shared with the host agent: what a plugin offers over the host protocol.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace tolvex::shared {

// The results of Status: name, version, status and messages, or an error.
struct PluginStatusReply {
  std::string name;
  std::string version;
  std::string status;
  std::vector<std::string> messages;
  absl::Status error;
};

class ZembraCloudAgentPlugin {
 public:
  virtual ~ZembraCloudAgentPlugin() = default;
  // (success, error). Called on gRPC threads, possibly at once with the others: must not
  // throw, and guards its own state.
  virtual std::pair<bool, absl::Status> Start() = 0;
  virtual PluginStatusReply Status() const = 0;
  virtual std::pair<bool, absl::Status> Stop() = 0;
};

}  // namespace tolvex::shared
