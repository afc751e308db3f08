#include "agent/shared/plugin/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "agent/common/control/panic.h"
#include "agent/common/control/service.h"
#include "agent/shared/grpc/grpc_broker.grpc.pb.h"
#include "agent/shared/grpc/grpc_controller.grpc.pb.h"
#include "agent/shared/grpc/grpc_stdio.grpc.pb.h"
#include "agent/shared/plugin/tls.h"
#include "base/format.h"

namespace tolvex::shared {
namespace {

class ControllerService final : public ::plugin::GRPCController::Service {
 public:
  explicit ControllerService(PluginServer& server) : server_(server) {}
  grpc::Status Shutdown(grpc::ServerContext*, const ::plugin::Empty*, ::plugin::Empty*) override {
    server_.Shutdown();
    return grpc::Status::OK;
  }

 private:
  PluginServer& server_;
};

// This plugin opens no brokered connections: the host's stream is accepted and read until it
// ends, and nothing is sent.
class BrokerService final : public ::plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) override {
    ::plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    return grpc::Status::OK;
  }
};

class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StdioRelay& relay) : relay_(relay) {}
  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty*,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override {
    while (auto chunk = relay_.Next([context] { return context->IsCancelled(); })) {
      if (chunk->data.empty()) continue;
      ::plugin::StdioData data;
      data.set_channel(chunk->stream == StdioRelay::Stream::kStdout ? ::plugin::StdioData::STDOUT
                                                                    : ::plugin::StdioData::STDERR);
      data.set_data(std::move(chunk->data));
      if (!writer->Write(data)) break;
    }
    return grpc::Status::OK;
  }

 private:
  StdioRelay& relay_;
};

// Process-wide switches of gRPC that must be set before the first server is built.
void InitGrpcOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  });
}

// Writes the handshake line to standard output. A host that has gone away makes this an error
// rather than the end of the process by SIGPIPE, which would leave the socket file behind.
absl::Status WriteHandshake(const std::string& line) {
  std::fflush(stdout);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  absl::Status result;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = absl::UnavailableError(absl::StrCat("write handshake: ", std::strerror(errno)));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!result.ok() && !wasPending) {
    // Take back the SIGPIPE this write raised, so that unblocking does not deliver it.
    struct timespec zero = {0, 0};
    ::sigtimedwait(&pipe, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace

absl::StatusOr<std::string> UniqueSocketPath(std::string tmpDir) {
  if (tmpDir.empty()) tmpDir = "/tmp";
  std::string path = absl::StrCat(tmpDir, "/pluginXXXXXX");
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return absl::InternalError(absl::StrCat("open ", tmpDir, ": ", std::strerror(errno)));
  }
  ::close(fd);
  if (::unlink(path.c_str()) != 0) {
    return absl::InternalError(absl::StrCat("remove ", path, ": ", std::strerror(errno)));
  }
  return path;
}

PluginServer::PluginServer(ServerOptions options) : options_(std::move(options)) {}

absl::StatusOr<std::unique_ptr<PluginServer>> PluginServer::Start(ServerOptions options) {
  if (options.relay == nullptr || options.logger == nullptr) {
    return absl::InvalidArgumentError("plugin server: the stdio relay and logger are required");
  }
  InitGrpcOnce();
  std::unique_ptr<PluginServer> self(new PluginServer(std::move(options)));
  FrameworkLogger& log = *self->options_.logger;

  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = self->options_.credentials;
  if (creds == nullptr) creds = grpc::InsecureServerCredentials();
  int port = 0;
  builder.AddListeningPort("unix:" + self->options_.socketPath, creds, &port);

  self->services_.push_back(std::make_unique<BrokerService>());
  self->services_.push_back(std::make_unique<ControllerService>(*self));
  self->services_.push_back(std::make_unique<StdioService>(*self->options_.relay));
  for (auto& service : self->services_) builder.RegisterService(service.get());

  for (const auto& [name, binding] : self->options_.plugins) {
    absl::Status err;
    if (GrpcPluginBinding* grpcBinding = binding != nullptr ? binding->AsGrpc() : nullptr) {
      if (absl::Status reg = grpcBinding->GRPCServer(builder); !reg.ok()) {
        err = absl::InternalError(
            absl::StrCat("error registering ", base::Quote(name), ": ", reg.message()));
      }
    } else {
      err = absl::InvalidArgumentError(
          absl::StrCat(base::Quote(name), " is not a GRPC-compatible plugin"));
    }
    if (!err.ok()) {
      log.Error("protocol init", {{"error", std::string(err.message())}});
      return err;
    }
  }

  self->server_ = builder.BuildAndStart();
  if (self->server_ == nullptr || port == 0) {
    absl::Status err = absl::UnavailableError(
        absl::StrCat("listen unix ", self->options_.socketPath, ": cannot serve gRPC there"));
    log.Error("plugin init error", {{"error", std::string(err.message())}});
    if (self->server_ != nullptr) self->server_->Shutdown();
    ::unlink(self->options_.socketPath.c_str());
    self->stopped_ = true;
    return err;
  }
  if (::chmod(self->options_.socketPath.c_str(), 0770) != 0) {
    absl::Status err = absl::InternalError(
        absl::StrCat("chmod ", self->options_.socketPath, ": ", std::strerror(errno)));
    log.Error("plugin init error", {{"error", std::string(err.message())}});
    self->Shutdown();
    self->Wait();
    return err;
  }
  if (auto* health = self->server_->GetHealthCheckService()) {
    health->SetServingStatus("", true);
    health->SetServingStatus("plugin", true);
  }
  return self;
}

PluginServer::~PluginServer() {
  Shutdown();
  Wait();
}

void PluginServer::Shutdown() { shutdown_.Close(); }

void PluginServer::Wait(const base::Waitable* stop) {
  std::lock_guard<std::mutex> lock(waitMu_);
  if (stopped_ || server_ == nullptr) {
    stopped_ = true;
    return;
  }
  base::WaitAny(base::Clock::Real(), {&shutdown_, stop});
  // The host's Shutdown call itself and other short calls get a moment to answer; the stdio
  // streams end now, and whatever is still open after that is cancelled.
  options_.relay->EndStreams();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server_->Wait();
  ::unlink(options_.socketPath.c_str());
  stopped_ = true;
}

void Serve(const ServeConfig& config) {
  // 1. The cookie.
  if (!CookieMatches(config.handshake, std::getenv(config.handshake.cookieKey.c_str()))) {
    std::fputs(kNotAPluginMessage, stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }

  // 2. Versions: only version 1 is offered, whatever the host lists.
  if (const char* versions = std::getenv("PLUGIN_PROTOCOL_VERSIONS")) {
    ProtocolVersions parsed = ParseProtocolVersions(versions);
    if (!parsed.errors.empty()) {
      std::fputs(parsed.errors.c_str(), stderr);
      std::fflush(stderr);
    }
  }

  // 4. The framework logger (the main log already writes to standard error until a log file
  // is set up, which is step 3).
  std::shared_ptr<FrameworkLogger> log =
      ChooseFrameworkLogger(config.logger, config.loggerName, STDERR_FILENO);

  // 5. Where to listen.
  const char* tmpDir = std::getenv("TMPDIR");
  absl::StatusOr<std::string> socketPath = UniqueSocketPath(tmpDir != nullptr ? tmpDir : "");
  if (!socketPath.ok()) {
    log->Error("plugin init error", {{"error", std::string(socketPath.status().message())}});
    return;
  }

  // 6. Automatic mutual TLS.
  std::shared_ptr<grpc::ServerCredentials> creds;
  std::string certDer;
  if (const char* clientCert = std::getenv("PLUGIN_CLIENT_CERT")) {
    log->Info("configuring server automatic mTLS");
    std::string pool;
    if (auto parsed = ParseClientCertPool(clientCert); parsed.ok()) {
      pool = *std::move(parsed);
    } else {
      log->Error("client cert provided but failed to parse", {{"cert", clientCert}});
    }
    auto cert =
        GenerateServerCertificate(config.certOrganization, std::chrono::system_clock::now());
    if (!cert.ok()) {
      log->Error("failed to generate client certificate",
                 {{"error", std::string(cert.status().message())}});
      throw control::FatalError(std::string(cert.status().message()));
    }
    auto tls = MutualTlsCredentials(*cert, pool, config.certOrganization);
    if (!tls.ok()) {
      log->Error("failed to parse client certificate",
                 {{"error", std::string(tls.status().message())}});
      throw control::FatalError(std::string(tls.status().message()));
    }
    creds = *std::move(tls);
    certDer = cert->certDer;
  }

  // 7. The pipes.
  auto relay = StdioRelay::Create(log);
  if (!relay.ok()) {
    std::fprintf(stderr, "Error preparing plugin: %s\n",
                 std::string(relay.status().message()).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  // 8. The gRPC server.
  auto server = PluginServer::Start(ServerOptions{.socketPath = *socketPath,
                                                  .credentials = creds,
                                                  .relay = relay->get(),
                                                  .plugins = config.plugins,
                                                  .logger = log});
  if (!server.ok()) return;

  // 9, 10. Tell the host where to connect.
  log->Debug("plugin address", {{"network", "unix"}, {"address", *socketPath}});
  std::string line = HandshakeLine(kCoreProtocolVersion, config.handshake.protocolVersion, "unix",
                                   *socketPath, "grpc", certDer);
  if (absl::Status written = WriteHandshake(line); !written.ok()) {
    // Nobody reads the line, so nobody will connect: stop serving, and leave no socket behind.
    log->Error("plugin init error", {{"error", std::string(written.message())}});
    return;
  }

  // 11. Interrupts are the service manager's business; the framework only counts them.
  auto count = std::make_shared<std::atomic<int>>(0);
  auto interrupts = control::WatchInterrupts([log, count] {
    log->Trace("plugin received interrupt signal, ignoring", {{"count", std::to_string(++*count)}});
  });

  // 12. From here on, what the process writes to standard output and error goes to the host.
  if (absl::Status redirected = (*relay)->Redirect(); !redirected.ok()) {
    log->Warn("error copying stdio data, stopping copy",
              {{"err", std::string(redirected.message())}});
  }
  (*relay)->Start();

  // 13. Serve until the host shuts us down or the process stops.
  (*server)->Wait(config.stop.get());
  server->reset();
  (*relay)->Close();
}

}  // namespace tolvex::shared
