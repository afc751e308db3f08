/*
 * Calls the plugin service through a real gRPC server on a Unix socket. It checks that the adapter
 * forwards Start, Stop and Status, and that it turns errors and exceptions into status code 2 with
 * their text. The fixture starts a PluginServer in a temporary directory with AgentPluginSet over
 * a FakePlugin, whose fields set the answers and whose counters record arriving calls. Every call
 * carries a 10-second deadline, so a stuck server fails the test instead of hanging it.
 */
#include "agent/shared/interface/grpc_plugin.h"

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "agent/shared/grpc/grpc_controller.grpc.pb.h"
#include "agent/shared/plugin/server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/temp_dir.h"

namespace tolvex::shared {
namespace {

using ::testing::ElementsAre;

// Discards everything the server and relay log.
class NullLogger final : public FrameworkLogger {
 public:
  void Log(Level, std::string_view, const KeyValues&, base::SourceLocation) override {}
};

// A plugin whose answers the test sets; counts the calls that reach it.
class FakePlugin final : public ZembraCloudAgentPlugin {
 public:
  // The counter is raised before the throw, so a call that throws still counts as arrived.
  std::pair<bool, absl::Status> Start() override {
    ++starts;
    if (throwOnStart) throw std::runtime_error("store is gone");
    return {startOk, startErr};
  }
  PluginStatusReply Status() const override { return status; }
  std::pair<bool, absl::Status> Stop() override {
    ++stops;
    return {stopOk, stopErr};
  }

  // Atomic because gRPC handler threads raise these while the test thread reads them.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  bool throwOnStart = false;
  bool startOk = true;
  absl::Status startErr;
  bool stopOk = true;
  absl::Status stopErr;
  // Returned by copy on each Status call; tests set it before calling.
  PluginStatusReply status;
};

class GrpcPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = StdioRelay::Create(std::make_shared<NullLogger>());
    ASSERT_TRUE(relay.ok());
    relay_ = *std::move(relay);
    auto path = UniqueSocketPath(dir_.path());
    ASSERT_TRUE(path.ok());
    auto server = PluginServer::Start(ServerOptions{.socketPath = *path,
                                                    .relay = relay_.get(),
                                                    .plugins = AgentPluginSet(&plugin_),
                                                    .logger = std::make_shared<NullLogger>()});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
    // The unix: prefix makes gRPC dial the socket file that the server was given.
    channel_ = grpc::CreateChannel("unix:" + *path, grpc::InsecureChannelCredentials());
    stub_ = ::proto::plugin::NewStub(channel_);
  }

  static void Deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  testing_util::TempDir dir_{"plugin-iface"};
  // Declared before server_, so it is destroyed after the server, which keeps the binding's rule
  // that the implementation must outlive it.
  FakePlugin plugin_;
  std::unique_ptr<StdioRelay> relay_;
  std::unique_ptr<PluginServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::proto::plugin::Stub> stub_;
};

TEST_F(GrpcPluginTest, StatusStartAndStopAnswerTheImplementationsResults) {
  plugin_.status = {"tolvex", "1.44.0-5257", "notStarted", {}, absl::OkStatus()};
  ::proto::Empty empty;
  ::proto::StatusResponse status;
  grpc::ClientContext c1;
  Deadline(c1);
  ASSERT_TRUE(stub_->Status(&c1, empty, &status).ok());
  EXPECT_EQ(status.name(), "tolvex");
  EXPECT_EQ(status.version(), "1.44.0-5257");
  EXPECT_EQ(status.status(), "notStarted");
  EXPECT_EQ(status.messages_size(), 0);

  ::proto::StartResponse start;
  grpc::ClientContext c2;
  Deadline(c2);
  ASSERT_TRUE(stub_->Start(&c2, empty, &start).ok());
  EXPECT_TRUE(start.success());

  plugin_.status = {"tolvex", "1.44.0-5257", "running", {"please check the policy", "b"}, {}};
  grpc::ClientContext c3;
  Deadline(c3);
  ASSERT_TRUE(stub_->Status(&c3, empty, &status).ok());
  EXPECT_EQ(status.status(), "running");
  EXPECT_THAT(status.messages(), ElementsAre("please check the policy", "b"));

  plugin_.stopOk = false;
  ::proto::StopResponse stop;
  grpc::ClientContext c4;
  Deadline(c4);
  ASSERT_TRUE(stub_->Stop(&c4, empty, &stop).ok());
  EXPECT_FALSE(stop.success()) << "a false flag without an error is an answer, not an error";
  // The Status calls reached the implementation too but are not counted; exactly one Start and one
  // Stop arrived.
  EXPECT_EQ(plugin_.starts, 1);
  EXPECT_EQ(plugin_.stops, 1);
}

TEST_F(GrpcPluginTest, ErrorsAndExceptionsBecomeCodeTwoWithTheirText) {
  // Each of the three calls gets a different absl code, yet all arrive as UNKNOWN; only the text
  // survives.
  plugin_.startErr = absl::InternalError("failed to open the store");
  plugin_.stopErr = absl::FailedPreconditionError("the tolvex plugin is stopping");
  plugin_.status.error = absl::UnavailableError("no status");
  ::proto::Empty empty;
  struct Case {
    std::string name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    std::string message;
  };
  const Case cases[] = {
      {"start",
       [&](grpc::ClientContext* c) {
         ::proto::StartResponse r;
         return stub_->Start(c, empty, &r);
       },
       "failed to open the store"},
      {"stop",
       [&](grpc::ClientContext* c) {
         ::proto::StopResponse r;
         return stub_->Stop(c, empty, &r);
       },
       "the tolvex plugin is stopping"},
      {"status",
       [&](grpc::ClientContext* c) {
         ::proto::StatusResponse r;
         return stub_->Status(c, empty, &r);
       },
       "no status"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    grpc::Status s = c.call(&ctx);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(static_cast<int>(s.error_code()), 2);
    EXPECT_EQ(s.error_message(), c.message) << c.name;
  }

  // An exception does not unwind into gRPC: the call fails and the server carries on.
  plugin_.throwOnStart = true;
  ::proto::StartResponse r;
  grpc::ClientContext c1;
  Deadline(c1);
  // startErr is still set, but the throw comes before it is returned, so the message is the
  // exception's.
  grpc::Status s = stub_->Start(&c1, empty, &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "store is gone");
  // With the error cleared, a Status call succeeds, which shows the server still serves after the
  // exception.
  plugin_.status.error = absl::OkStatus();
  ::proto::StatusResponse status;
  grpc::ClientContext c2;
  Deadline(c2);
  EXPECT_TRUE(stub_->Status(&c2, empty, &status).ok());
}

// Four threads call Status in a loop while the test shuts the server down through the controller
// service on the same channel. Each answer must be the plugin's or one of the two codes of a
// stopped server. Afterwards the socket file must be gone.
TEST_F(GrpcPluginTest, ConcurrentCallsAndAShutdownInTheirMidstEndCleanly) {
  plugin_.status = {"tolvex", "v", "running", {}, {}};
  std::atomic<bool> go{true};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (go) {
        ::proto::Empty empty;
        ::proto::StatusResponse r;
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        grpc::Status s = stub_->Status(&c, empty, &r);
        // Answered, cut off by the shutdown, or refused once serving has ended.
        if (s.ok()) {
          EXPECT_EQ(r.status(), "running");
        } else {
          EXPECT_THAT(s.error_code(),
                      ::testing::AnyOf(grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::CANCELLED))
              << s.error_message();
        }
      }
    });
  }
  // Lets the callers get calls in flight before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  grpc::ClientContext ctx;
  Deadline(ctx);
  ::plugin::Empty req, resp;
  ::plugin::GRPCController::NewStub(channel_)->Shutdown(&ctx, req, &resp).IgnoreError();
  // Returns once serving has ended. The Shutdown reply's own status is not checked; this return
  // and the socket check judge the shutdown.
  server_->Wait();
  // Cleared only after Wait, so calls keep arriving throughout the shutdown.
  go = false;
  for (auto& t : callers) t.join();
  EXPECT_FALSE(std::filesystem::exists(server_->socketPath()));
}

TEST(AgentPluginSetTest, HoldsOneGrpcBindingNamedAgentPlugin) {
  FakePlugin plugin;
  PluginSet set = AgentPluginSet(&plugin);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->first, "AgentPlugin");
  ASSERT_NE(set.begin()->second, nullptr);
  EXPECT_NE(set.begin()->second->AsGrpc(), nullptr);
  grpc::ServerBuilder builder;
  // A null implementation is refused with an error instead of registering an adapter.
  EXPECT_FALSE(ZembraCloudAgentGRPCPlugin(nullptr).GRPCServer(builder).ok());
}

}  // namespace
}  // namespace tolvex::shared
