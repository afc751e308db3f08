#include "plugins/tolvex/plugin.h"

#include "agent/common/logger/log.h"
#include "base/errors.h"

namespace tolvex::plugin {

std::pair<bool, absl::Status> CommandPlugin::Start() {
  absl::Status err = agent_.startIfNotRunning();
  if (!err.ok()) {
    TLOG("failing to start command plugin:{} err:{}", kPluginName, base::ErrorText(err));
    return {false, err};
  }
  return {true, absl::OkStatus()};
}

std::pair<bool, absl::Status> CommandPlugin::Stop() {
  if (agent_.currentState() != PluginState::kStopped) {
    absl::Status err = agent_.stop();
    if (!err.ok()) return {false, err};
  }
  return {true, absl::OkStatus()};
}

CommandPlugin::StatusReply CommandPlugin::Status() const {
  StatusReply reply{kPluginName, kVersion, PluginStateText(agent_.currentState()), {}};
  if (auto err = agent_.lastAccessError()) reply.messages.push_back(*err);
  return reply;
}

}  // namespace tolvex::plugin
