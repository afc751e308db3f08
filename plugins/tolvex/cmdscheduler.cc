#include "plugins/tolvex/cmdscheduler.h"

#include "agent/common/logger/log.h"

namespace tolvex::plugin {

void CmdSchedulerJob::Run() {
  // Commands reach the store with the command intake; until then there is nothing to hand out.
  TLOG("command scheduler: command intake is not part of this build yet");
}

std::shared_ptr<CmdSchedulerJob> newCmdScheduler(Agent& agent) {
  return std::make_shared<CmdSchedulerJob>(agent);
}

}  // namespace tolvex::plugin
