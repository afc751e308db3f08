// The gRPC binding of ZembraCloudAgentPlugin: its server half puts the service proto.plugin on
// the plugin's gRPC server, forwarding each call to the implementation.
#pragma once

#include <memory>
#include <vector>

#include "agent/proto/zembra_cloud_agent_plugin/zembra_cloud_agent_plugin.grpc.pb.h"
#include "agent/shared/interface/zembra_cloud_agent_plugin.h"
#include "agent/shared/plugin/plugin_set.h"

namespace tolvex::shared {

// The name under which the plugin map holds the binding.
inline constexpr char kAgentPluginName[] = "AgentPlugin";

// The adapter: Start, Stop and Status answer the implementation's results; an error of the
// implementation (or an exception escaping it) fails the call with status code 2 (UNKNOWN)
// and the error's text.
class GRPCServer final : public ::proto::plugin::Service {
 public:
  explicit GRPCServer(ZembraCloudAgentPlugin& impl) : impl_(impl) {}
  grpc::Status Start(grpc::ServerContext*, const ::proto::Empty*, ::proto::StartResponse*) override;
  grpc::Status Stop(grpc::ServerContext*, const ::proto::Empty*, ::proto::StopResponse*) override;
  grpc::Status Status(grpc::ServerContext*, const ::proto::Empty*,
                      ::proto::StatusResponse*) override;

 private:
  ZembraCloudAgentPlugin& impl_;
};

class ZembraCloudAgentGRPCPlugin final : public GrpcPluginBinding {
 public:
  // `impl` must outlive the binding.
  explicit ZembraCloudAgentGRPCPlugin(ZembraCloudAgentPlugin* impl) : impl_(impl) {}
  absl::Status GRPCServer(grpc::ServerBuilder& builder) override;

 private:
  ZembraCloudAgentPlugin* const impl_;
  std::vector<std::unique_ptr<::tolvex::shared::GRPCServer>> servers_;
};

// The plugin map with `impl` as its one entry, kAgentPluginName.
PluginSet AgentPluginSet(ZembraCloudAgentPlugin* impl);

}  // namespace tolvex::shared
