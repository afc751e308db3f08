#include "plugins/tolvex/poll.h"

#include "agent/common/logger/log.h"
#include "base/channel.h"

namespace tolvex::plugin {
namespace {

// The job's shape as the scheduler sees it. Polling the command service comes with the command
// intake; until then a run only logs that nothing is polled.
class PollCommand final : public scheduler::Job {
 public:
  PollCommand(Agent& agent, base::Duration period) : agent_(agent), period_(period) {}
  base::Duration MinInterCommandGap() override { return std::chrono::seconds(5); }
  base::Duration Period() override { return period_; }
  void Run() override { TLOG("PollCommand: command intake is not part of this build yet"); }
  base::Channel<base::Duration>* Signal() override { return &fastPollSignal_; }
  std::string String() override { return "PollCommand"; }

 private:
  [[maybe_unused]] Agent& agent_;
  base::Duration period_;
  base::Channel<base::Duration> fastPollSignal_{2};
};

}  // namespace

std::shared_ptr<scheduler::Job> newPollCommand(Agent& agent, base::Duration period) {
  return std::make_shared<PollCommand>(agent, period);
}

}  // namespace tolvex::plugin
