// The plugins that a process serves, by name, each with the binding that puts it on the wire.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"

namespace grpc {
class ServerBuilder;
}

namespace tolvex::shared {

class GrpcPluginBinding;

// A plugin's binding to a protocol. Only gRPC bindings can be served.
class PluginBinding {
 public:
  virtual ~PluginBinding() = default;
  // This binding as a gRPC binding, or null.
  virtual GrpcPluginBinding* AsGrpc() { return nullptr; }
};

class GrpcPluginBinding : public PluginBinding {
 public:
  // Registers the plugin's services on `builder`; they must stay valid for as long as this
  // binding lives.
  virtual absl::Status GRPCServer(grpc::ServerBuilder& builder) = 0;
  GrpcPluginBinding* AsGrpc() override { return this; }
};

using PluginSet = std::map<std::string, std::shared_ptr<PluginBinding>>;

}  // namespace tolvex::shared
