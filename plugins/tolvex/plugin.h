// The plugin as the host sees it: Start, Stop and Status over the agent. The host protocol's
// serving sits in front of this object; the agent itself knows nothing of the protocol.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "agent/shared/interface/zembra_cloud_agent_plugin.h"
#include "plugins/tolvex/agent.h"

namespace tolvex::plugin {

// Whether an error returned by CommandPlugin::Start or Stop comes from a fatal error (an
// exception, logged with its stack where it was caught): the process cannot go on as it is.
bool IsFatalPluginError(const absl::Status& err);

class CommandPlugin final : public shared::ZembraCloudAgentPlugin {
 public:
  using StatusReply = shared::PluginStatusReply;

  explicit CommandPlugin(Agent& agent) : agent_(agent) {}
  // Starts the agent unless it is running already. Returns (success, error); never throws: a
  // fatal error is logged ("error in starting agent, err: ..." and its stack) and returned
  // (IsFatalPluginError).
  std::pair<bool, absl::Status> Start() override;
  // Stops the agent unless its state is "stopped". Returns (success, error); never throws, as
  // Start.
  std::pair<bool, absl::Status> Stop() override;
  // Name, version, state text and the poll loop's last access error, if any; never an error.
  StatusReply Status() const override;

 private:
  Agent& agent_;
};

}  // namespace tolvex::plugin
