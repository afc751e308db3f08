// The poll job: asks the command service, at its period, which commands wait for this
// instance.
#pragma once

#include <memory>

#include "agent/common/scheduler/job.h"
#include "base/clock.h"

namespace tolvex::plugin {

class Agent;

// The poll job "PollCommand" of `agent` with the given first period.
std::shared_ptr<scheduler::Job> newPollCommand(Agent& agent, base::Duration period);

}  // namespace tolvex::plugin
