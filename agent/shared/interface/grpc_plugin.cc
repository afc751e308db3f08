/*
 * Serves the plugin's Start, Stop and Status calls over gRPC, forwarding each to the
 * implementation and turning its results into the reply. Every handler runs its body through
 * Answer, so an escaping exception ends as an UNKNOWN status. An error status from the
 * implementation takes precedence over its flag or fields, and the reply is then left unset. The
 * binding makes one adapter per GRPCServer call and keeps it, since the builder only holds a
 * pointer to the service.
 */
#include "agent/shared/interface/grpc_plugin.h"

#include <grpcpp/grpcpp.h>

#include <exception>
#include <stdexcept>

namespace tolvex::shared {
namespace {

// Keeps only the text; the absl code is dropped, so every implementation error reaches the caller
// as UNKNOWN.
grpc::Status Unknown(const absl::Status& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(err.message()));
}

// Runs `fn`, which answers the call; an exception becomes the call's error, since nothing may
// unwind into gRPC's threads.
template <typename F>
grpc::Status Answer(F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown exception");
  }
}

}  // namespace

grpc::Status GRPCServer::Start(grpc::ServerContext*, const ::proto::Empty*,
                               ::proto::StartResponse* response) {
  return Answer([&] {
    auto [ok, err] = impl_.Start();
    // Checked first: when there is an error, the ok flag is not sent.
    if (!err.ok()) return Unknown(err);
    response->set_success(ok);
    return grpc::Status::OK;
  });
}

grpc::Status GRPCServer::Stop(grpc::ServerContext*, const ::proto::Empty*,
                              ::proto::StopResponse* response) {
  return Answer([&] {
    auto [ok, err] = impl_.Stop();
    if (!err.ok()) return Unknown(err);
    response->set_success(ok);
    return grpc::Status::OK;
  });
}

grpc::Status GRPCServer::Status(grpc::ServerContext*, const ::proto::Empty*,
                                ::proto::StatusResponse* response) {
  return Answer([&] {
    PluginStatusReply reply = impl_.Status();
    if (!reply.error.ok()) return Unknown(reply.error);
    response->set_name(reply.name);
    response->set_version(reply.version);
    response->set_status(reply.status);
    for (auto& message : reply.messages) response->add_messages(message);
    return grpc::Status::OK;
  });
}

absl::Status ZembraCloudAgentGRPCPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  if (impl_ == nullptr) return absl::FailedPreconditionError("no plugin implementation");
  // Each call adds another adapter, and servers_ owns them for the binding's lifetime.
  servers_.push_back(std::make_unique<::tolvex::shared::GRPCServer>(*impl_));
  builder.RegisterService(servers_.back().get());
  return absl::OkStatus();
}

PluginSet AgentPluginSet(ZembraCloudAgentPlugin* impl) {
  return PluginSet{{kAgentPluginName, std::make_shared<ZembraCloudAgentGRPCPlugin>(impl)}};
}

}  // namespace tolvex::shared
