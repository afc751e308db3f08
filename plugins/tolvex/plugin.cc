/*
 * Adapts the agent to the host's plugin calls. Start and Stop run the agent's start or stop inside
 * Guarded, which logs an escaping exception and returns it as an internal error tagged with
 * kFatalPayload. IsFatalPluginError tests for that tag. Status only reads the agent's state and
 * its last access error.
 */
#include "plugins/tolvex/plugin.h"

#include <exception>
#include <string_view>

#include "absl/strings/cord.h"
#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"
#include "base/errors.h"

namespace tolvex::plugin {
namespace {

// Payload key that marks errors made from caught exceptions; only its presence is tested, and the
// payload itself is an empty Cord.
constexpr char kFatalPayload[] = "tolvex.plugin/fatal";

// Runs `fn`, turning an exception that escapes it into a returned error: the host calls Start
// and Stop on threads that must not unwind.
template <typename F>
absl::Status Guarded(std::string_view context, F&& fn) {
  try {
    return fn();
  } catch (...) {
    control::LogCurrentError(context);
    absl::Status err = absl::InternalError(control::ErrorText(std::current_exception()));
    err.SetPayload(kFatalPayload, absl::Cord());
    return err;
  }
}

}  // namespace

bool IsFatalPluginError(const absl::Status& err) {
  return err.GetPayload(kFatalPayload).has_value();
}

std::pair<bool, absl::Status> CommandPlugin::Start() {
  absl::Status err =
      Guarded("error in starting agent", [this] { return agent_.startIfNotRunning(); });
  if (!err.ok()) {
    TLOG("failing to start command plugin:{} err:{}", kPluginName, base::ErrorText(err));
    return {false, err};
  }
  return {true, absl::OkStatus()};
}

std::pair<bool, absl::Status> CommandPlugin::Stop() {
  // An agent that is already stopped is not asked again, and that case reports success.
  if (agent_.currentState() != PluginState::kStopped) {
    absl::Status err = Guarded("error in stopping agent", [this] { return agent_.stop(); });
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
