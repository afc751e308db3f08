/*
 * Tests PluginServer end to end over its Unix socket. Each test starts a server through the
 * fixture, which hands it a fresh socket path, a started StdioRelay and a RecordingLogger, and
 * then talks to it over plain gRPC channels. Health and reflection are reached with hand-written
 * protobuf bytes through RawUnary and ReflectionListing, while the controller, broker and stdio
 * services use their generated stubs. The tests cover socket placement and mode, shutdown and
 * socket removal, the services served, stdio forwarding, bindings and socket paths that make Start
 * fail, and which clients mutual TLS admits.
 */
#include "agent/shared/plugin/server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent/shared/grpc/grpc_broker.grpc.pb.h"
#include "agent/shared/grpc/grpc_controller.grpc.pb.h"
#include "agent/shared/grpc/grpc_stdio.grpc.pb.h"
#include "agent/shared/plugin/tls.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/temp_dir.h"

namespace tolvex::shared {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Stores each log call as one string: the message, then " key=value" for each pair. For example,
// message "protocol init" with {{"error", "x"}} becomes "protocol init error=x", and the tests
// match these whole lines or substrings of them.
class RecordingLogger final : public FrameworkLogger {
 public:
  void Log(Level, std::string_view msg, const KeyValues& kv, base::SourceLocation) override {
    // mu_ guards lines_, so a copy taken by lines() never races a Log call made on another thread.
    std::lock_guard<std::mutex> lock(mu_);
    std::string line(msg);
    for (const auto& [k, v] : kv) line += " " + k + "=" + v;
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so callers can inspect the lines without holding the lock.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Health and reflection are called without their generated stubs: the request and the answer
// are small enough to write as protobuf bytes.
grpc::Status RawUnary(const std::shared_ptr<grpc::Channel>& channel, const char* path,
                      const std::string& request, std::string* response) {
  // Sends request as a single slice and joins every slice of the answer into response. If the call
  // or the dump fails, response is left as it was and only the returned status tells. The 10 s
  // deadline makes a silent server fail the test instead of hanging it.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  // NORMAL_RPC with ByteBuffer on both sides skips serialization, so the given bytes go out
  // unchanged as the message body.
  grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status s = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), method, &ctx, req, &resp);
  std::vector<grpc::Slice> slices;
  if (s.ok() && resp.Dump(&slices).ok()) {
    for (auto& sl : slices) response->append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  return s;
}

// grpc.health.v1.HealthCheckRequest{service} and the status of its answer (1: SERVING).
int HealthStatus(const std::shared_ptr<grpc::Channel>& channel, const std::string& service) {
  // Returns the status byte on success, the negated gRPC code on failure (NOT_FOUND, code 5, gives
  // -5), or 0 for an answer of any other shape. An empty service leaves the request with no fields
  // at all.
  std::string request;
  if (!service.empty())
    request = std::string("\x0a", 1) + static_cast<char>(service.size()) + service;
  std::string response;
  grpc::Status s = RawUnary(channel, "/grpc.health.v1.Health/Check", request, &response);
  // Negating the code lets callers tell a failed call apart from a status value.
  if (!s.ok()) return -static_cast<int>(s.error_code());
  // Field 1, varint.
  return response.size() == 2 && response[0] == 0x08 ? response[1] : 0;
}

// The services that reflection v1alpha lists (their names appear in the answer's bytes).
std::string ReflectionListing(const std::shared_ptr<grpc::Channel>& channel) {
  // Opens one bidirectional stream, sends a single list request and closes the write side. It then
  // reads until the server ends the stream, joining the bytes of all answers. An empty result
  // means the write failed or nothing came back.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), method, &ctx));
  // ServerReflectionRequest{list_services: "*"} (field 7).
  std::string request = std::string("\x3a\x01*", 3);
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  std::string out;
  if (!stream->Write(req)) return out;
  stream->WritesDone();
  grpc::ByteBuffer resp;
  while (stream->Read(&resp)) {
    std::vector<grpc::Slice> slices;
    if (!resp.Dump(&slices).ok()) break;
    for (auto& sl : slices) out.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  // The final status is not checked, because callers only search the bytes read for service names.
  stream->Finish().IgnoreError();
  return out;
}

// NotGrpc is a binding with no gRPC side, and FailingBinding has one whose registration fails;
// both check that Start refuses them.
class NotGrpc final : public PluginBinding {};
class FailingBinding final : public GrpcPluginBinding {
 public:
  absl::Status GRPCServer(grpc::ServerBuilder&) override { return absl::InternalError("no room"); }
};

// Servers are locals of each test body, so they are destroyed before relay_, which they hold only
// as a raw pointer.
class PluginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The readers start now, so anything written into the relay's pipes is buffered before a stdio
    // stream asks for it.
    auto relay = StdioRelay::Create(log_);
    ASSERT_TRUE(relay.ok());
    relay_ = *std::move(relay);
    relay_->Start();
  }

  absl::StatusOr<std::unique_ptr<PluginServer>> StartServer(
      PluginSet plugins = {}, std::shared_ptr<grpc::ServerCredentials> creds = nullptr) {
    // Each call gets a new path under dir_, so two servers can run side by side in one test.
    auto path = UniqueSocketPath(dir_.path());
    if (!path.ok()) return path.status();
    return PluginServer::Start(ServerOptions{.socketPath = *path,
                                             .credentials = std::move(creds),
                                             .relay = relay_.get(),
                                             .plugins = std::move(plugins),
                                             .logger = log_});
  }

  // A plain insecure channel over the socket; the TLS test builds its own channel instead.
  static std::shared_ptr<grpc::Channel> Connect(const PluginServer& server) {
    return grpc::CreateChannel("unix:" + server.socketPath(), grpc::InsecureChannelCredentials());
  }

  // Holds the sockets; the failure tests check that it ends up empty.
  testing_util::TempDir dir_{"plugin-serve"};
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::unique_ptr<StdioRelay> relay_;
};

TEST_F(PluginServerTest, SocketIsUniqueUnderTheDirectoryWithMode0770AndGoneAfterShutdown) {
  auto first = StartServer();
  ASSERT_TRUE(first.ok()) << first.status();
  auto second = StartServer();
  ASSERT_TRUE(second.ok()) << second.status();
  const std::string path = (*first)->socketPath();
  EXPECT_NE(path, (*second)->socketPath());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_.path()));
  // rfind from position 0 can only match at the very start, so this checks that the file name
  // begins with "plugin".
  EXPECT_EQ(fs::path(path).filename().string().rfind("plugin", 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits checked
  // just above.
  EXPECT_EQ(st.st_mode & 07777, 0770u);

  // Shutdown through the controller ends serving, and the socket file goes with it.
  auto channel = Connect(**first);
  // Wait blocks until serving ends, so it runs on its own thread while Shutdown is called. Joining
  // it first means the socket check runs only after serving has ended.
  std::thread waiter([&] { (*first)->Wait(); });
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::plugin::Empty req, resp;
  grpc::Status s = ::plugin::GRPCController::NewStub(channel)->Shutdown(&ctx, req, &resp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  waiter.join();
  EXPECT_FALSE(fs::exists(path));
  // A second Shutdown, or any call, now finds nobody.
  grpc::ClientContext again;
  // A short deadline is enough, because with nothing listening the call should fail at once.
  again.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  s = ::plugin::GRPCController::NewStub(channel)->Shutdown(&again, req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  // Wait again returns at once; the other server is unaffected.
  (*first)->Wait();
  // The second server shares the directory and relay, yet must still answer.
  EXPECT_EQ(HealthStatus(Connect(**second), ""), 1);
}

TEST_F(PluginServerTest, HealthReflectionAndBrokerAreServed) {
  auto server = StartServer();
  ASSERT_TRUE(server.ok()) << server.status();
  auto channel = Connect(**server);
  // Health reports SERVING both for the whole server (empty name) and for "plugin", and NOT_FOUND
  // for a name it does not know.
  EXPECT_EQ(HealthStatus(channel, ""), 1);
  EXPECT_EQ(HealthStatus(channel, "plugin"), 1);
  EXPECT_EQ(HealthStatus(channel, "other"), -static_cast<int>(grpc::StatusCode::NOT_FOUND));

  // The reflection answer is raw protobuf, so the test only checks that each service's full name
  // appears in its bytes.
  std::string listing = ReflectionListing(channel);
  for (const char* service : {"grpc.health.v1.Health", "plugin.GRPCBroker", "plugin.GRPCController",
                              "plugin.GRPCStdio"}) {
    EXPECT_THAT(listing, HasSubstr(service));
  }

  // The broker accepts a stream, reads what the host sends and sends nothing back.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = ::plugin::GRPCBroker::NewStub(channel)->StartStream(&ctx);
  ::plugin::ConnInfo info;
  // Any ConnInfo will do; the test only sends these values and never checks them.
  info.set_service_id(7);
  info.set_network("unix");
  info.set_address("/x");
  EXPECT_TRUE(stream->Write(info));
  stream->WritesDone();
  // After WritesDone, a false Read means the server closed its side without sending a message.
  EXPECT_FALSE(stream->Read(&info));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(PluginServerTest, StdioStreamCarriesBothChannelsAndEndsWithServing) {
  auto server = StartServer();
  ASSERT_TRUE(server.ok()) << server.status();
  auto channel = Connect(**server);
  // This is written before StreamStdio is opened, so the chunk must wait in the relay's buffer and
  // still reach the stream first.
  ASSERT_EQ(::write(relay_->writeFd(StdioRelay::Stream::kStdout), "out", 3), 3);
  grpc::ClientContext ctx;
  // The 20 s deadline covers both reads and the shutdown below.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  google::protobuf::Empty empty;
  auto reader = ::plugin::GRPCStdio::NewStub(channel)->StreamStdio(&ctx, empty);
  ::plugin::StdioData data;
  ASSERT_TRUE(reader->Read(&data));
  EXPECT_EQ(data.channel(), ::plugin::StdioData::STDOUT);
  EXPECT_EQ(data.data(), "out");
  ASSERT_EQ(::write(relay_->writeFd(StdioRelay::Stream::kStderr), "err", 3), 3);
  ASSERT_TRUE(reader->Read(&data));
  EXPECT_EQ(data.channel(), ::plugin::StdioData::STDERR);
  EXPECT_EQ(data.data(), "err");

  // The open stream does not hold up the end of serving.
  (*server)->Shutdown();
  (*server)->Wait();
  // Once Shutdown and Wait have returned, the server has ended the still-open stream, so Read
  // reports no more data.
  EXPECT_FALSE(reader->Read(&data));
  reader->Finish().IgnoreError();
}

TEST_F(PluginServerTest, BindingsThatCannotBeServedStopTheStart) {
  struct Case {
    std::shared_ptr<PluginBinding> binding;
    std::string error;
  };
  // A null binding gets the same message as a binding with no gRPC side, and a failed
  // registration's error is wrapped with the plugin name.
  const Case cases[] = {
      {std::make_shared<NotGrpc>(), "\"AgentPlugin\" is not a GRPC-compatible plugin"},
      {nullptr, "\"AgentPlugin\" is not a GRPC-compatible plugin"},
      {std::make_shared<FailingBinding>(), "error registering \"AgentPlugin\": no room"},
  };
  for (const Case& c : cases) {
    // Each run serves a single plugin named "AgentPlugin", the name the expected messages quote.
    auto server = StartServer({{"AgentPlugin", c.binding}});
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.status().message(), c.error);
    // Through RecordingLogger's format, message "protocol init" with key error becomes "protocol
    // init error=" followed by the status message.
    EXPECT_THAT(log_->lines(), ::testing::Contains("protocol init error=" + c.error));
  }
  // Nothing listens, and no socket file is left.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(PluginServerTest, SocketPlacesThatCannotBeUsedAreErrors) {
  // A directory that does not exist is refused before any socket is tried.
  EXPECT_FALSE(UniqueSocketPath(dir_.Path("missing")).ok());
  fs::create_directory(dir_.Path("ro"));
  fs::permissions(dir_.Path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores directory permissions, so the read-only check is skipped there.
  if (::geteuid() != 0) {
    EXPECT_FALSE(UniqueSocketPath(dir_.Path("ro")).ok());
  }
  fs::permissions(dir_.Path("ro"), fs::perms::owner_all);

  // A path too long for a Unix socket: the start fails, logged, with nothing left behind.
  std::string longDir = dir_.Path(std::string(120, 'd'));
  // The directory name alone is 120 bytes, longer than the 108-byte path field of a Linux Unix
  // socket address, so no socket can be bound below it.
  fs::create_directory(longDir);
  auto path = UniqueSocketPath(longDir);
  // Picking the name does not check its length; only the bind in Start fails.
  ASSERT_TRUE(path.ok());
  // Started directly rather than through StartServer, so the socket goes under longDir instead of
  // a path chosen in dir_.
  auto server = PluginServer::Start(
      ServerOptions{.socketPath = *path, .relay = relay_.get(), .plugins = {}, .logger = log_});
  EXPECT_FALSE(server.ok());
  EXPECT_THAT(log_->lines(), ::testing::Contains(HasSubstr("plugin init error error=")));
  // The failed start must leave no socket file behind.
  EXPECT_TRUE(fs::is_empty(longDir));
}

TEST_F(PluginServerTest, MutualTlsAdmitsOnlyClientsWithACertificateFromThePool) {
  // One certificate serves the server and two act as clients. Only hostCert goes into the pool, so
  // strangerCert is well-formed but not trusted.
  auto now = std::chrono::system_clock::now();
  auto serverCert = GenerateServerCertificate("org", now);
  auto hostCert = GenerateServerCertificate("host", now);
  auto strangerCert = GenerateServerCertificate("stranger", now);
  ASSERT_TRUE(serverCert.ok() && hostCert.ok() && strangerCert.ok());
  // The server receives the PEM that ParseClientCertPool re-encodes, not hostCert's text directly.
  auto pool = ParseClientCertPool(hostCert->certPem);
  ASSERT_TRUE(pool.ok());

  struct Case {
    std::string name;
    std::string poolPem;
    const ServerCertificate* client;
    bool admitted;
  };
  // Each case starts its own server with fresh credentials. A case counts as admitted when the
  // health call gets SERVING back.
  const Case cases[] = {
      {"host", *pool, &*hostCert, true},
      {"no client certificate", *pool, nullptr, false},
      {"certificate outside the pool", *pool, &*strangerCert, false},
      {"empty pool", "", &*hostCert, false},
  };
  for (const Case& c : cases) {
    auto creds = MutualTlsCredentials(*serverCert, c.poolPem, "org");
    ASSERT_TRUE(creds.ok());
    auto server = StartServer({}, *creds);
    ASSERT_TRUE(server.ok()) << server.status();
    grpc::SslCredentialsOptions options;
    // Clients trust the server's self-signed certificate as their root and present a certificate
    // and key only when the case has one.
    options.pem_root_certs = serverCert->certPem;
    if (c.client != nullptr) {
      options.pem_private_key = c.client->keyPem;
      options.pem_cert_chain = c.client->certPem;
    }
    grpc::ChannelArguments args;
    // Caps the wait between reconnect attempts at 100 ms, so a channel whose handshake was refused
    // retries quickly within the call's deadline.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    auto channel = grpc::CreateCustomChannel("unix:" + (*server)->socketPath(),
                                             grpc::SslCredentials(options), args);
    // For a refused client the call fails, so HealthStatus returns a negative code rather than 1.
    EXPECT_EQ(HealthStatus(channel, "plugin") == 1, c.admitted) << c.name;
  }
}

}  // namespace
}  // namespace tolvex::shared
