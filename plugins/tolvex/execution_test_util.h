// Test fixtures of command execution (fetch, run, status): a fake agent (ExecutionDeps) over
// an in-memory store rooted in a temporary directory, the real command service and object
// storage clients over fake transports, a recording sleeper and scripted random source, and a
// capture of the main log.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent/common/logger/log.h"
#include "agent/zri/instanceagent/compute_instance_agent_internal_client.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/sleeper.h"
#include "gtest/gtest.h"
#include "plugins/tolvex/execution_deps.h"
#include "plugins/tolvex/store/memory_store.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"
#include "sdk/objectstorage/objectstorage_client.h"
#include "testing_util/fixture_constants.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin::fakes {

using sdk::fakes::TestKey;
using sdk::fakes::TestProvider;

using testing_util::kCompartmentId;
using testing_util::kFallbackHost;
using testing_util::kInstanceId;
using testing_util::kMainHost;

// The agent as command execution sees it. Fields are set up by the fixture before the code
// under test runs and are not changed while it runs.
class FakeExecutionDeps final : public ExecutionDeps {
 public:
  // On clockPtr, with `sleeper` and `random`; made anew when the fixture has changed them.
  const base::Runtime& runtime() const override {
    std::lock_guard<std::mutex> lock(runtimeMu_);
    if (!runtime_ || &runtime_->clock() != clockPtr || &runtime_->sleeper() != sleeper.get() ||
        &runtime_->random() != random.get()) {
      runtime_ = std::make_unique<base::Runtime>(*clockPtr, sleeper, random);
    }
    return *runtime_;
  }
  store::CmdStore* commandStore() const override { return storePtr; }
  absl::StatusOr<std::shared_ptr<CommandServiceClient>> getCommandInternalClient() override {
    if (!commandClientError.ok()) return commandClientError;
    return commandClient;
  }
  std::string fallbackIasHost() const override { return fallback; }
  absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> getObjectStorageClient()
      override {
    if (!objectStorageError.ok()) return objectStorageError;
    return objectStorage;
  }
  std::shared_ptr<sdk::HTTPRequestDispatcher> preauthHttpClient() override { return preauth; }
  absl::StatusOr<std::string> getInstanceId() override { return instanceId; }
  DeploymentClients* deploymentClients() override { return deploymentClientsPtr; }
  // Made on clockPtr at first use; StopAgent ends it.
  base::ContextPtr stopContext() const override {
    std::lock_guard<std::mutex> lock(runtimeMu_);
    if (!stop_) stop_ = base::Context::WithCancel(base::Context::Background(*clockPtr));
    return stop_;
  }
  void StopAgent() { stopContext()->Cancel(); }

  base::Clock* clockPtr = &base::Clock::Real();
  std::shared_ptr<base::RecordingSleeper> sleeper = std::make_shared<base::RecordingSleeper>();
  // Jitter draws and the executors' progress interval (a draw of 0: every 60 seconds).
  std::shared_ptr<base::ScriptedRandom> random = std::make_shared<base::ScriptedRandom>();
  store::CmdStore* storePtr = nullptr;
  std::shared_ptr<CommandServiceClient> commandClient;
  absl::Status commandClientError;
  std::string fallback;
  std::shared_ptr<objectstorage::ObjectStorageClient> objectStorage;
  absl::Status objectStorageError;
  std::shared_ptr<sdk::HTTPRequestDispatcher> preauth;
  absl::StatusOr<std::string> instanceId = std::string(kInstanceId);
  DeploymentClients* deploymentClientsPtr = nullptr;

 private:
  mutable std::mutex runtimeMu_;
  mutable std::unique_ptr<base::Runtime> runtime_;  // guarded by runtimeMu_
  mutable base::ContextPtr stop_;                   // guarded by runtimeMu_
};

// A content-info body for `commandId` with the given source and output JSON (output omitted
// when empty) and time limit (omitted when negative).
inline std::string ContentJson(const std::string& commandId, const nlohmann::json& source,
                               const nlohmann::json& output = nullptr, int64_t timeout = 60) {
  nlohmann::json content = {{"source", source}};
  if (!output.is_null()) content["output"] = output;
  nlohmann::json info = {{"instanceAgentCommandId", commandId},
                         {"compartmentId", kCompartmentId},
                         {"content", content}};
  if (timeout >= 0) info["executionTimeOutInSeconds"] = timeout;
  return info.dump();
}

inline nlohmann::json TextSource(const std::string& text) {
  return {{"sourceType", "TEXT"}, {"text", text}};
}

// Members are public so that table rows (lambdas taking the fixture) can set it up.
class ExecutionTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    store_ = std::make_unique<store::MemoryStore>(store::StateLayout(root_));
    deps_.storePtr = store_.get();

    instanceagent::ClientOptions options;
    options.dispatcher = service_;
    options.sleeper = deps_.sleeper;
    auto internal = instanceagent::ComputeInstanceAgentInternalClient::Create(provider_, options);
    ASSERT_TRUE(internal.ok()) << internal.status();
    internal_ =
        std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient>(std::move(*internal));
    internal_->SetHost(kMainHost);
    deps_.commandClient = std::make_shared<InternalCommandServiceClient>(internal_);

    auto objects = objectstorage::ObjectStorageClient::Create(
        provider_, {.dispatcher = objectTransport_, .sleeper = deps_.sleeper});
    ASSERT_TRUE(objects.ok()) << objects.status();
    deps_.objectStorage = std::move(*objects);
    deps_.preauth = preauthTransport_;

    // The command service: content from contentReply, updates answered from updateStatuses
    // (200 once they run out).
    service_->SetHandler([this](sdk::HttpRequest& request) -> absl::StatusOr<sdk::HttpResponse> {
      std::lock_guard<std::mutex> lock(mu_);
      if (request.method == "GET") {
        if (contentHandler_) return contentHandler_(request);
        return sdk::FakeTransport::Response(contentStatus_, contentBody_,
                                            {{"zvk-request-id", "content-req"}});
      }
      int status = 200;
      if (!updateStatuses_.empty()) {
        status = updateStatuses_.front();
        updateStatuses_.pop_front();
      }
      return sdk::FakeTransport::Response(
          status, status >= 400 ? R"({"code":"Unavailable","message":"try later"})" : "",
          {{"zvk-request-id", "upd-" + std::to_string(status)}});
    });
  }

  void TearDown() override { store_.reset(); }

  // The content reply of the command service: a status and body, or a handler of its own.
  void SetContent(const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    contentStatus_ = status;
    contentBody_ = body;
  }
  void SetContentHandler(sdk::FakeTransport::Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    contentHandler_ = std::move(handler);
  }
  void QueueUpdateStatuses(std::initializer_list<int> statuses) {
    std::lock_guard<std::mutex> lock(mu_);
    updateStatuses_.insert(updateStatuses_.end(), statuses);
  }

  // A header stored for `commandId` (state IN_PROGRESS, as the scheduler leaves it).
  store::CommandHeader PutHeader(const std::string& commandId, bool requestedCancel = false) {
    store::CommandHeader header;
    header.set_commandid(commandId);
    header.set_autosequenceid(7);
    header.set_commandstate(store::CommandState::IN_PROGRESS);
    header.set_requestedcancel(requestedCancel);
    EXPECT_TRUE(store_->CommandPut(header).ok());
    return header;
  }

  std::vector<sdk::RecordedRequest> ServiceRequests(const std::string& method) const {
    std::vector<sdk::RecordedRequest> out;
    for (const sdk::RecordedRequest& r : service_->Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // The bodies of every execution update sent, parsed.
  std::vector<nlohmann::json> Updates() const {
    std::vector<nlohmann::json> out;
    for (const sdk::RecordedRequest& r : ServiceRequests("PUT")) {
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  // The last update sent; fails the test when there is none.
  nlohmann::json LastUpdate() const {
    std::vector<nlohmann::json> all = Updates();
    EXPECT_FALSE(all.empty());
    return all.empty() ? nlohmann::json() : all.back();
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string ScriptPath(const std::string& commandId) const {
    return Path("commands/wd/" + commandId + "/script.sh");
  }
  std::string OutputPath(const std::string& commandId) const {
    return Path("commands/wd/" + commandId + "/stdout");
  }

  testing_util::LogCapture log_;
  testing_util::TempDir dir_{"tolvex-exec"};
  std::string root_;  // dir_.path()
  std::unique_ptr<store::MemoryStore> store_;
  std::shared_ptr<TestProvider> provider_ = std::make_shared<TestProvider>();
  std::shared_ptr<sdk::FakeTransport> service_ = std::make_shared<sdk::FakeTransport>();
  std::shared_ptr<sdk::FakeTransport> objectTransport_ = std::make_shared<sdk::FakeTransport>();
  std::shared_ptr<sdk::FakeTransport> preauthTransport_ = std::make_shared<sdk::FakeTransport>();
  std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> internal_;
  FakeExecutionDeps deps_;

  std::mutex mu_;
  int contentStatus_ = 404;                     // guarded by mu_
  std::string contentBody_;                     // guarded by mu_
  sdk::FakeTransport::Handler contentHandler_;  // guarded by mu_
  std::deque<int> updateStatuses_;              // guarded by mu_
};

}  // namespace tolvex::plugin::fakes
