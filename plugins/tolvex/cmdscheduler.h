// The command scheduler: hands waiting commands from the store to the worker pool.
#pragma once

#include <memory>

#include "agent/common/scheduler/job.h"

namespace tolvex::plugin {

class Agent;

class CmdSchedulerJob : public scheduler::CronJob {
 public:
  explicit CmdSchedulerJob(Agent& agent) : agent_(agent) {}
  void Run() override;

 private:
  [[maybe_unused]] Agent& agent_;
};

std::shared_ptr<CmdSchedulerJob> newCmdScheduler(Agent& agent);

}  // namespace tolvex::plugin
