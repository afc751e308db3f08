// Fast polling: while the instance metadata service shows the fast-poll flag, the poll job polls
// every few seconds and more commands run at once. A watcher thread reads the flag every 10
// seconds and switches fast polling on and off; the poll loop hands it the fast-polling
// parameters of every poll and asks it for the current flag when commands were acknowledged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/statusor.h"
#include "agent/common/circuitbreaker/breakers.h"
#include "agent/zri/instanceagent/instance_agent_poll_command_info.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/waitable.h"
#include "plugins/tolvex/poll.h"
#include "sdk/common/http.h"

namespace tolvex::plugin {

inline constexpr char kFastPollBreakerName[] = "fastPoolIMDS";
// How often the watcher reads the flag (a period: not scaled by sleepScale).
inline constexpr base::Duration kFastPollWatchPeriod = std::chrono::seconds(10);
// The overall time limit of one read of the flag.
inline constexpr base::Duration kFastPollFlagTimeout = std::chrono::seconds(3);
// Commands at once in fast polling, at most.
inline constexpr int kMaxParallelCommandsBound = 15;
// Above this, fast polling also raises the poll limit.
inline constexpr int kFastPollLimitThreshold = 10;

// One read of the flag with `client` (a GET of `url` with "Authorization: Bearer Zembra"):
// true on 200, false on 404; any other status is an error carrying the status line and the body.
// The body is read (at most kFlagBodyLimit bytes of it kept) and closed on every path.
inline constexpr size_t kFlagBodyLimit = 64 * 1024;
absl::StatusOr<bool> getFastPollFlagFromIMDS(sdk::HTTPRequestDispatcher& client,
                                             const std::string& url);

// `requested` held to at most `maximum`, then raised to `configuredWorkers` when below it, each
// with its log line.
int getConstrainedMaxParallelCommands(int64_t requested, int maximum, int configuredWorkers);

// What fast polling reaches outside the poll job.
struct FastPollOptions {
  // Window ends and the watcher's turns. Required; must outlive the FastPoller.
  base::Clock* clock = nullptr;
  // The agent's breaker registry, where "fastPoolIMDS" is taken or made. Required; must
  // outlive the FastPoller.
  circuitbreaker::CircuitBreakers* breakers = nullptr;
  // "http://<metadata address>/zvk/v2/instance/metadata/tolvex-fast-poll".
  std::string flagUrl;
  // A new HTTP client for each read of the flag, with an overall limit of kFastPollFlagTimeout.
  std::function<absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>>()> newFlagClient;
  // commandExecutionMaxWorkers, bounded to 1 to 10: the worker count outside fast polling and
  // the least maximum of parallel commands.
  int configuredWorkers = 1;
  // The dispatcher's SetMaxWorkers; may wait for running commands to end.
  std::function<absl::Status(int)> setMaxWorkers;
  // The command scheduler's batch size; must not block (it is set under the settings lock).
  std::function<void(int)> setBatchSize;
};

// The watcher and the switch. Enabling and disabling are serialised with each other (one may
// come from the watcher thread, the other from the poll thread), and each one's changes to the
// poll job's settings are made under the job's settings lock in one step; the worker count is
// changed outside that lock, through the dispatcher.
class FastPoller final : public FastPolling {
 public:
  // Use newFastPoller.
  explicit FastPoller(FastPollOptions options);
  // Joins the watcher thread (ending it first).
  ~FastPoller() override;
  FastPoller(const FastPoller&) = delete;
  FastPoller& operator=(const FastPoller&) = delete;

  // fastPollIMDS: reads the flag once, enables fast polling on `job` when it is on, then starts
  // the watcher thread, which runs until `stop` closes. Returns a signal that the watcher closes
  // when it ends. Call once.
  std::shared_ptr<base::Signal> fastPollIMDS(std::shared_ptr<base::Signal> stop,
                                             std::shared_ptr<PollCommand> job);
  // Waits for the watcher thread to end (after the stop signal closed) and joins it.
  void join();

  // Bounds the parameters of `info`'s fastPollingInfo, keeps them in the job's settings, and
  // signals a new fast period to a running fast polling. A partial fastPollingInfo changes only
  // the values it carries.
  void setAdjustablePollParams(PollCommand& job,
                               const instanceagent::InstanceAgentPollCommandInfo& info) override;
  // The watcher's current flag. Waits until the watcher takes the query between its reads; once
  // the watcher has ended (shutdown), the last flag it read.
  bool currentFlag() override;
  // Marks fast polling in force and sets the fast period, window, worker count, batch size and
  // poll limit, then signals the period to the job's scheduler.
  void enableFastPolling(PollCommand& job);
  // Restores the configured period, worker count, batch size 5 and poll limit 10, ends the
  // window, and signals nothing. Does nothing when not in force.
  void disableFastPolling(PollCommand& job) override;

  // getFastPollFlagFromIMDS with a new client, through the breaker "fastPoolIMDS".
  absl::StatusOr<bool> readFlag();

 private:
  void watch(const base::Signal& stop, PollCommand& job);
  // Applies a flag read by the watcher.
  void onFlag(PollCommand& job, bool flag);

  const FastPollOptions options_;
  // Flag queries: a rendezvous, so that a query is answered only between reads. Closed when the
  // watcher ends; each query carries the queue of capacity 1 for its answer.
  base::Channel<std::shared_ptr<base::Channel<bool>>> queries_{0};
  // The current flag; written by the watcher only (before it starts, by fastPollIMDS).
  std::atomic<bool> flag_{false};
  // Serialises enabling and disabling, so that the worker count set last belongs to the switch
  // made last. Held across SetMaxWorkers (which may wait for running commands), never during a
  // flag query.
  std::mutex switchMu_;
  // Closed by the destructor: ends a watcher whose stop signal never closed.
  base::Signal quit_;
  std::atomic<bool> started_{false};
  std::thread watcher_;  // started by fastPollIMDS; joined by join()
};

// A FastPoller over `options`.
std::shared_ptr<FastPoller> newFastPoller(FastPollOptions options);

// Posts `period` on `queue` without waiting: when the queue is full, the oldest period gives way,
// since only the latest period matters to the scheduler.
void signalPeriod(base::Channel<base::Duration>& queue, base::Duration period);

}  // namespace tolvex::plugin
