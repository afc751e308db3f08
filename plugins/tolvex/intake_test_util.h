// Fakes of what the command intake needs from the agent: scripted command service clients, a
// worker pool that holds jobs until the test runs them, an in-memory store, a fake clock and a
// recording sleeper. Nothing here waits for real time.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/circuitbreaker/breakers.h"
#include "agent/zri/instanceagent/instance_agent_command_info.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/sleeper.h"
#include "plugins/tolvex/execution.h"
#include "plugins/tolvex/intake_deps.h"
#include "plugins/tolvex/store/memory_store.h"
#include "sdk/common/http.h"
#include "sdk/common/service_error.h"
#include "testing_util/fixture_constants.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin::fakes {

namespace ia = ::tolvex::instanceagent;

using testing_util::kCompartmentId;
using testing_util::kFallbackHost;
using testing_util::kInstanceId;
using testing_util::kMainHost;

// A polled command.
inline ia::InstanceAgentCommandInfo Polled(const std::string& id,
                                           std::string deliveryState = "VISIBLE",
                                           std::optional<bool> canceled = false) {
  ia::InstanceAgentCommandInfo info;
  info.InstanceAgentCommandId = id;
  info.TimeCreated = sdk::SDKTime::FromUnix(1714557600);
  info.DeliveryState = std::move(deliveryState);
  info.TimeDeliveryStateUpdated = sdk::SDKTime::FromUnix(1714557600);
  info.IsCanceled = canceled;
  return info;
}

inline absl::Status ServiceFailure(int status) {
  return sdk::ServiceError(status, "Code" + std::to_string(status), "failed",
                           "rid-" + std::to_string(status))
      .ToStatus();
}
inline absl::Status Unreachable() {
  return sdk::TransportError(sdk::TransportErrorKind::kConnect, "connection refused");
}

// One scripted answer to a poll: an error (with the HTTP status it carries, if any) or a body.
struct PollReply {
  absl::Status error;
  ia::InstanceAgentPollCommandInfo info;
  int status = 200;
};
inline PollReply Answer(
    std::vector<ia::InstanceAgentCommandInfo> commands = {},
    std::optional<ia::InstanceAgentCommandPollingOverrideInfo> override = std::nullopt) {
  PollReply r;
  r.info.Commands = std::move(commands);
  r.info.PollingOverrideInfo = std::move(override);
  return r;
}
inline PollReply Failure(absl::Status error) {
  PollReply r;
  r.status = sdk::IsServiceError(error) ? sdk::IsServiceError(error)->GetHTTPStatusCode() : 0;
  r.error = std::move(error);
  return r;
}
inline ia::InstanceAgentCommandPollingOverrideInfo Override(std::optional<bool> overridden,
                                                            std::optional<int64_t> intervalSeconds,
                                                            std::optional<int64_t> timeoutSeconds) {
  return {overridden, intervalSeconds, timeoutSeconds};
}

template <typename Response>
sdk::OperationOutcome<Response> Outcome(const absl::Status& error, int status) {
  sdk::OperationOutcome<Response> out;
  out.error = error;
  if (status != 0) {
    out.response.RawResponse = std::make_shared<sdk::HttpResponse>();
    out.response.RawResponse->status_code = status;
    out.response.RawResponse->status = sdk::StatusText(status);
  }
  out.response.ZvkRequestId = "rid-" + std::to_string(status);
  return out;
}

// The poller client: answers from a queue per host (an empty answer when none is queued) and
// records which host each poll went to.
class FakePollClient final : public PollClient {
 public:
  struct Sent {
    std::string host;
    ia::PollInstanceAgentCommandsRequest request;
  };

  std::string Host() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return host_;
  }
  void SetHost(std::string host) override {
    std::lock_guard<std::mutex> lock(mu_);
    host_ = std::move(host);
  }
  sdk::OperationOutcome<ia::PollInstanceAgentCommandsResponse> PollInstanceAgentCommands(
      const ia::PollInstanceAgentCommandsRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back({host_, request});
    PollReply reply;
    auto& queue = replies_[host_];
    if (!queue.empty()) {
      reply = std::move(queue.front());
      queue.pop_front();
    }
    auto out = Outcome<ia::PollInstanceAgentCommandsResponse>(reply.error, reply.status);
    if (reply.error.ok()) out.response.InstanceAgentPollCommandInfo = std::move(reply.info);
    return out;
  }

  void Push(const std::string& host, PollReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[host].push_back(std::move(reply));
  }
  std::vector<Sent> Polls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<std::string> Hosts() const {
    std::vector<std::string> hosts;
    for (const auto& s : Polls()) hosts.push_back(s.host);
    return hosts;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string host_ = kMainHost;
  std::map<std::string, std::deque<PollReply>> replies_;
  std::vector<Sent> sent_;
};

// The internal client: acknowledgements answered from a queue (200 when none is queued).
class FakeInternalClient final : public InternalClient {
 public:
  struct Ack {
    std::string host;
    ia::AckInstanceAgentCommandRequest request;
  };
  struct Reply {
    absl::Status error;
    int status = 200;
  };

  std::string Host() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return host_;
  }
  void SetHost(std::string host) override {
    std::lock_guard<std::mutex> lock(mu_);
    host_ = std::move(host);
  }
  sdk::OperationOutcome<ia::AckInstanceAgentCommandResponse> AckInstanceAgentCommand(
      const ia::AckInstanceAgentCommandRequest& request) override {
    Reply reply;
    std::function<void(const ia::AckInstanceAgentCommandRequest&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      acks_.push_back({host_, request});
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
      hook = onAck;
    }
    if (hook) hook(request);  // while the acknowledgement is "in flight"
    return Outcome<ia::AckInstanceAgentCommandResponse>(reply.error, reply.status);
  }

  // Runs during each acknowledgement, on the calling thread. Set before use.
  std::function<void(const ia::AckInstanceAgentCommandRequest&)> onAck;

  void Push(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(std::move(reply));
  }
  std::vector<Ack> Acks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return acks_;
  }

 private:
  mutable std::mutex mu_;
  std::string host_ = kMainHost;
  std::deque<Reply> replies_;
  std::vector<Ack> acks_;
};

// A worker pool that keeps submitted jobs until the test runs them.
class HeldJobs {
 public:
  absl::Status Submit(dispatcher::Job job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!refusal_.ok()) return refusal_;
    jobs_.push_back(std::move(job));
    ++submitted_;
    return absl::OkStatus();
  }
  // Runs the oldest held job on the calling thread; false when none is held.
  bool RunNext() {
    dispatcher::Job job;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.Run();
    return true;
  }
  void RunAll() {
    while (RunNext()) {
    }
  }
  size_t Held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_.size();
  }
  // Forgets the jobs never run: they hold their scheduler, which holds the deps that hold
  // them, so a test that leaves jobs unrun must drop them to free all three.
  void Drop() {
    std::deque<dispatcher::Job> dropped;
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(jobs_);
  }
  size_t Submitted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return submitted_;
  }
  void Refuse(absl::Status error) {
    std::lock_guard<std::mutex> lock(mu_);
    refusal_ = std::move(error);
  }

 private:
  mutable std::mutex mu_;
  std::deque<dispatcher::Job> jobs_;
  size_t submitted_ = 0;
  absl::Status refusal_;
};

// The agent as the intake sees it, made of fakes. Public members are the knobs.
class FakeDeps final : public IntakeDeps {
 public:
  FakeDeps()
      : store(std::make_unique<store::MemoryStore>(store::StateLayout(root), fakeClock)),
        breakers(fakeClock, breakerRandom) {}

  const CommandConfig& config() const override { return config_; }
  const Options& flags() const override { return flags_; }
  const base::Runtime& runtime() const override { return runtime_; }
  std::shared_ptr<base::Signal> stopping() const override { return stopping_; }

  absl::StatusOr<std::shared_ptr<PollClient>> getCommandPollClient() override {
    if (!pollClientError.ok()) return pollClientError;
    if (otherPollClient) return otherPollClient;
    return std::shared_ptr<PollClient>(pollClient);
  }
  absl::StatusOr<std::shared_ptr<InternalClient>> getCommandInternalClient() override {
    if (!internalClientError.ok()) return internalClientError;
    if (otherInternalClient) return otherInternalClient;
    return std::shared_ptr<InternalClient>(internalClient);
  }
  absl::StatusOr<InstanceIdentity> getInstanceMetadata() override {
    if (!metadataError.ok()) return metadataError;
    return InstanceIdentity{kCompartmentId, kInstanceId};
  }
  std::string fallbackIasHost() const override { return fallbackHost; }
  circuitbreaker::CircuitBreakers& circuitBreakers() override { return breakers; }
  store::CmdStore* commandStore() const override { return store.get(); }
  absl::Status submitJob(dispatcher::Job job) override {
    return submit ? submit(std::move(job)) : jobs.Submit(std::move(job));
  }
  void setLastAccessError(std::optional<std::string> error) override {
    std::lock_guard<std::mutex> lock(mu_);
    lastAccessError_ = std::move(error);
    ++accessErrorWrites_;
  }
  std::optional<std::string> lastAccessError() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastAccessError_;
  }

  // The stored header of `id` (fails the test when there is none).
  store::CommandHeader Stored(const std::string& id) const {
    auto got = store->CommandGet(id);
    EXPECT_TRUE(got.ok()) << got.status();
    if (!got.ok() || !*got) {
      ADD_FAILURE() << "no stored header for " << id;
      return {};
    }
    return **got;
  }
  // Command ids of the waiting queue in arrival order.
  std::vector<std::string> Queue() const {
    std::vector<std::string> ids;
    auto batch = store->CommandWaitingGetBatch(1000);
    EXPECT_TRUE(batch.ok()) << batch.status();
    if (batch.ok()) {
      for (const auto& h : *batch) ids.push_back(h.commandid());
    }
    return ids;
  }

  CommandConfig config_;
  Options flags_;
  testing_util::TempDir rootDir{"intaketest"};
  std::string root = rootDir.path();
  mutable base::FakeClock fakeClock;
  mutable base::RecordingSleeper sleeper;
  mutable base::ScriptedRandom jitterRandom;
  // On fakeClock, sleeping on `sleeper` and drawing from `jitterRandom` (members, not owned).
  const base::Runtime runtime_{
      fakeClock, std::shared_ptr<base::Sleeper>(std::shared_ptr<void>(), &sleeper),
      std::shared_ptr<base::Random>(std::shared_ptr<void>(), &jitterRandom)};
  base::ScriptedRandom breakerRandom;  // no open-period jitter unless a test pushes one
  std::shared_ptr<base::Signal> stopping_ = std::make_shared<base::Signal>();
  std::unique_ptr<store::MemoryStore> store;
  circuitbreaker::CircuitBreakers breakers;
  HeldJobs jobs;
  // When set, takes submissions instead of `jobs` (a real worker pool).
  std::function<absl::Status(dispatcher::Job)> submit;
  std::shared_ptr<FakePollClient> pollClient = std::make_shared<FakePollClient>();
  std::shared_ptr<FakeInternalClient> internalClient = std::make_shared<FakeInternalClient>();
  // When set, handed out instead of the fakes above.
  std::shared_ptr<PollClient> otherPollClient;
  std::shared_ptr<InternalClient> otherInternalClient;
  absl::Status pollClientError;
  absl::Status internalClientError;
  absl::Status metadataError;
  std::string fallbackHost = kFallbackHost;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> lastAccessError_;
  int accessErrorWrites_ = 0;
};

// The execution of a scheduler whose commands the test never runs: running one (or failing or
// reporting it) fails the test.
inline CommandExecution NoExecution() {
  CommandExecution execution;
  execution.run = [](CancelRegistry&, const store::CommandHeader& header) {
    ADD_FAILURE() << "command " << header.commandid() << " was run";
    return ExecutionOutcome{};
  };
  execution.failUnfinished = [](const store::CommandHeader& header, const std::string&) {
    ADD_FAILURE() << "command " << header.commandid() << " was failed";
    return ExecutionOutcome{};
  };
  execution.resendFinalReport = [](const store::CommandHeader& header) {
    ADD_FAILURE() << "the report of command " << header.commandid() << " was sent again";
    return ExecutionOutcome{header.commandstate(), absl::OkStatus(), true};
  };
  return execution;
}

// An execution whose run counts a start of the command in the store (as starting its script
// does) and then answers with `run`; failing one fails the test. A report sent again (a pass
// that read the queue just before a worker made the command done) is no run and is allowed.
inline CommandExecution StartingExecution(
    store::CmdStore& store,
    std::function<ExecutionOutcome(CancelRegistry&, const store::CommandHeader&)> run) {
  CommandExecution execution = NoExecution();
  execution.run = [&store, run = std::move(run)](CancelRegistry& cancels,
                                                 const store::CommandHeader& header) {
    auto started = store.UpdateHeader(header.commandid(), [](store::CommandHeader& h) {
      h.set_countruns(h.countruns() + 1);
      return absl::OkStatus();
    });
    EXPECT_TRUE(started.ok()) << started.status();
    return run(cancels, started.ok() ? *started : header);
  };
  execution.resendFinalReport = [](const store::CommandHeader& header) {
    return ExecutionOutcome{header.commandstate(), absl::OkStatus(), true};
  };
  return execution;
}

}  // namespace tolvex::plugin::fakes
