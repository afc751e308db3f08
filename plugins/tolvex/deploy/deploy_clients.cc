/*
 * Adapts a ClientFactory to the DeploymentClients interface. Each client call first asks the
 * MetadataClientSource for a metadata client and returns that error unchanged when there is none.
 * Otherwise it passes the raw metadata pointer to the matching factory method, so every call
 * builds a new client. The factory is held by reference and the source by value; region parsing
 * goes straight to the factory.
 */
#include "plugins/tolvex/deploy/deploy_clients.h"

#include <utility>

namespace tolvex::plugin {
namespace {

class FactoryDeploymentClients final : public DeploymentClients {
 public:
  FactoryDeploymentClients(clients::ClientFactory& factory, MetadataClientSource metadata)
      : factory_(factory), metadata_(std::move(metadata)) {}

  absl::StatusOr<std::shared_ptr<secrets::SecretsClient>> newSecretsClient() override {
    absl::StatusOr<std::shared_ptr<instancemetadata::Client>> md = metadata_();
    // On a metadata failure the factory is never reached, which is what lets the failing-source
    // test see no identity issued.
    if (!md.ok()) return md.status();
    return factory_.NewSecretsClient(md->get());
  }

  absl::StatusOr<std::shared_ptr<genericartifact::GenericArtifactsContentClient>>
  newGenericArtifactsContentClient(const sdk::Region& region) override {
    absl::StatusOr<std::shared_ptr<instancemetadata::Client>> md = metadata_();
    if (!md.ok()) return md.status();
    return factory_.NewGenericArtifactsContentClient(md->get(), region);
  }

  absl::StatusOr<std::shared_ptr<genericartifact::ArtifactsClient>> newArtifactsClient(
      const sdk::Region& region) override {
    absl::StatusOr<std::shared_ptr<instancemetadata::Client>> md = metadata_();
    if (!md.ok()) return md.status();
    return factory_.NewArtifactsClient(md->get(), region);
  }

  sdk::Region StringToRegion(std::string_view text) override {
    return factory_.StringToRegion(text);
  }

 private:
  clients::ClientFactory& factory_;
  // Const and held by value, so the source given at construction is the only one ever asked, once
  // per client call.
  const MetadataClientSource metadata_;
};

}  // namespace

std::shared_ptr<DeploymentClients> NewFactoryDeploymentClients(clients::ClientFactory& factory,
                                                               MetadataClientSource metadata) {
  return std::make_shared<FactoryDeploymentClients>(factory, std::move(metadata));
}

}  // namespace tolvex::plugin
