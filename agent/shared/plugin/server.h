// Serving plugins to a host agent over gRPC on a Unix domain socket: the framework's services
// (health, reflection, broker, controller, stdio) and the plugins' own, the handshake line,
// and the end of serving on the host's Shutdown.
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "agent/common/logger/plugin_logger.h"
#include "agent/shared/plugin/framework_log.h"
#include "agent/shared/plugin/handshake.h"
#include "agent/shared/plugin/plugin_set.h"
#include "agent/shared/plugin/stdio.h"
#include "base/waitable.h"

namespace grpc {
class Server;
class ServerCredentials;
class Service;
}  // namespace grpc

namespace tolvex::shared {

// The socket path for a server: a unique name beginning with "plugin" in `tmpDir` ($TMPDIR, or
// "/tmp" when empty), made as a file, closed and deleted so that the socket can take its place.
absl::StatusOr<std::string> UniqueSocketPath(std::string tmpDir);

struct ServerOptions {
  std::string socketPath;
  // Null: no TLS.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  // Feeds StreamStdio; required, outlives the server.
  StdioRelay* relay = nullptr;
  PluginSet plugins;
  // Required.
  std::shared_ptr<FrameworkLogger> logger;
};

class PluginServer {
 public:
  // Builds the gRPC server with, in this order, health (overall and "plugin" SERVING),
  // reflection, broker, controller, stdio and every plugin of the set through its binding, and
  // listens on the socket path (mode 0770). A binding that fails or is not a gRPC binding is
  // logged as "protocol init" (error "error registering %q: %s" / "%q is not a GRPC-compatible
  // plugin"), a socket that cannot be served as "plugin init error"; the error is returned.
  static absl::StatusOr<std::unique_ptr<PluginServer>> Start(ServerOptions options);
  // Shutdown, then Wait.
  ~PluginServer();
  PluginServer(const PluginServer&) = delete;
  PluginServer& operator=(const PluginServer&) = delete;

  const std::string& socketPath() const { return options_.socketPath; }

  // Asks serving to end at once (the host's Shutdown does this). Any thread; idempotent.
  void Shutdown();
  // Blocks until Shutdown is asked for or `stop` (when given) becomes ready, then stops the
  // gRPC server, cutting off open calls, and deletes the socket file. Later calls return at
  // once.
  void Wait(const base::Waitable* stop = nullptr);

 private:
  explicit PluginServer(ServerOptions options);

  const ServerOptions options_;
  base::Signal shutdown_;
  // The framework's services; constant after Start, destroyed after the server.
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex waitMu_;
  bool stopped_ = false;  // guarded by waitMu_
};

struct ServeConfig {
  HandshakeConfig handshake;
  PluginSet plugins;
  // Subject organisation of the server certificate made for automatic mutual TLS.
  std::string certOrganization;
  // The framework logger's name, and the structured logger that writes into the log file (null
  // when the process has none: JSON lines on standard error are used instead).
  std::string loggerName;
  std::shared_ptr<logger::PluginLogger> logger;
  // When it becomes ready, serving ends as on the host's Shutdown (the process is stopping).
  std::shared_ptr<const base::Waitable> stop;
};

// Serves `config.plugins` to the host that started this process, reading the cookie
// variable, PLUGIN_PROTOCOL_VERSIONS, PLUGIN_CLIENT_CERT and TMPDIR; prints the handshake line
// on standard output, then hands standard output and error to the stdio relay until serving
// ends (they are restored then). Returns when serving ends or could not begin. A cookie that does
// not match, or pipes that cannot be made, end the process with status 1; a server certificate
// that cannot be made is fatal (thrown).
void Serve(const ServeConfig& config);

}  // namespace tolvex::shared
