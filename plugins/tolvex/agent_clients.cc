#include "plugins/tolvex/agent_clients.h"

#include <utility>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/sleeper.h"
#include "plugins/tolvex/agent.h"
#include "plugins/tolvex/deploy/deploy_clients.h"
#include "sdk/common/auth/federation_client.h"
#include "sdk/common/curl_client.h"

namespace tolvex::plugin {

AgentClientsOptions AgentClientsOptionsFor(const CommandConfig& config, const Options& flags,
                                           std::shared_ptr<const base::Runtime> runtime) {
  AgentClientsOptions options;
  clients::FactoryOptions& f = options.factory;
  f.dev = flags.dev;
  f.zri_config = flags.zri_config;
  for (const auto& [prefix, url] : config.EndpointOverrides) f.endpoint_overrides[prefix] = url;
  f.trusted_ca_file = config.TrustedCAFile;

  f.metadata.metadata_address = config.MetadataAddress;
  f.metadata.metadata_file = flags.metadata_config;
  f.principal.metadata_address = config.MetadataAddress;
  f.principal.endpoint_overrides = f.endpoint_overrides;
  if (!config.TrustedCAFile.empty()) f.principal.trusted_ca_files.push_back(config.TrustedCAFile);
  // The clients' clock and their retry and renewal waits (which follow sleepScale).
  f.runtime = std::move(runtime);
  options.preauthStallTimeout = config.getScriptDownloadStallTimeout();
  return options;
}

AgentClients::AgentClients(AgentClientsOptions options)
    : options_(std::move(options)), factory_(options_.factory) {}

absl::StatusOr<std::shared_ptr<instancemetadata::Client>> AgentClients::getMetadataClient() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (metadataClient_) return metadataClient_;
  }
  std::shared_ptr<instancemetadata::Client> client = factory_.NewMetadataClient();
  absl::StatusOr<instancemetadata::InstanceMetadata> md = client->Get();
  if (!md.ok()) {
    TLOG("{}", base::ErrorText(md.status()));
    return md.status();
  }
  const clients::FactoryOptions& settings = factory_.options();
  if (sdk::IsSpecialRegion(md->CanonicalRegionName)) {
    // Providers made from now on federate with the special region's own host. It goes to
    // them as a value: setenv here would race with the getenv calls of running threads.
    std::string authHost =
        sdk::ApplyEndpointOverride(settings.endpoint_overrides, sdk::kAuthServicePrefix,
                                   std::string(sdk::SpecialRegionFixedHosts().auth));
    TLOG("Setting {}= {}", sdk::auth::kAuthClientRegionUrlEnvVar, authHost);
    factory_.SetAuthHost(std::move(authHost));
  }
  std::string fallback = sdk::ServiceEndpoint(factory_.StringToRegion(md->CanonicalRegionName),
                                              sdk::kIaasEndpoint.prefix,
                                              settings.endpoint_overrides, factory_.regionTables());
  std::lock_guard<std::mutex> lock(mu_);
  fallbackIasHost_ = std::move(fallback);
  metadataClient_ = client;
  return client;
}

std::string AgentClients::fallbackIasHost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fallbackIasHost_;
}

template <typename Client, typename Create>
absl::StatusOr<std::shared_ptr<Client>> AgentClients::getClient(
    std::shared_ptr<Client> AgentClients::*field, Create create, const char* failureLog) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (this->*field && !factory_.IMDSCacheExpired()) return this->*field;
  }
  // Without a metadata client the factory still makes command clients (with the host of
  // their provider's region); the object storage client then fails.
  absl::StatusOr<std::shared_ptr<instancemetadata::Client>> metadata = getMetadataClient();
  instancemetadata::Client* md = metadata.ok() ? metadata->get() : nullptr;
  absl::StatusOr<std::shared_ptr<Client>> made = create(md);
  if (!made.ok()) {
    TLOG("{}", failureLog);
    return made.status();
  }
  std::lock_guard<std::mutex> lock(mu_);
  this->*field = *made;
  return *made;
}

absl::StatusOr<std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient>>
AgentClients::getCommandInternalClient() {
  return getClient(
      &AgentClients::commandInternalClient_,
      [this](instancemetadata::Client* md) { return factory_.NewCommandInternalClient(md); },
      "failed to create command client");
}

absl::StatusOr<std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient>>
AgentClients::getCommandPollClient() {
  return getClient(
      &AgentClients::commandPollClient_,
      [this](instancemetadata::Client* md) { return factory_.NewCommandPollClient(md); },
      "failed to create command poll client");
}

absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>>
AgentClients::getObjectStorageClient() {
  return getClient(
      &AgentClients::objectStorageClient_,
      [this](instancemetadata::Client* md) { return factory_.NewObjectStorageClient(md); },
      "failed to create object storage client");
}

absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> AgentClients::preauthHttpClient() {
  std::lock_guard<std::mutex> lock(mu_);
  if (preauthHttpClient_) return preauthHttpClient_;
  sdk::HttpClientOptions http;  // no overall limit: large objects stream for as long as needed
  http.stall_timeout = options_.preauthStallTimeout;
  if (!options_.factory.trusted_ca_file.empty()) {
    http.ca_files.push_back(options_.factory.trusted_ca_file);
  }
  absl::StatusOr<std::shared_ptr<sdk::CurlHttpClient>> client = sdk::CurlHttpClient::Create(http);
  if (!client.ok()) return client.status();
  preauthHttpClient_ = *std::move(client);
  return preauthHttpClient_;
}

// ---------------------------------------------------------------------------------------------
// The agent's views

namespace {

// The cached clients as the intake and execution interfaces see them. The views share the
// client, so a host set through one is the cached client's host for every user. Requests are
// not tied to the plugin's stop: one in flight finishes within the client's own time-out.
class PollClientView final : public PollClient {
 public:
  explicit PollClientView(std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient> c)
      : client_(std::move(c)) {}
  std::string Host() const override { return client_->Host(); }
  void SetHost(std::string host) override { client_->SetHost(std::move(host)); }
  sdk::OperationOutcome<instanceagent::PollInstanceAgentCommandsResponse> PollInstanceAgentCommands(
      const instanceagent::PollInstanceAgentCommandsRequest& request) override {
    return client_->PollInstanceAgentCommands(base::Context::Background(), request);
  }

 private:
  const std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient> client_;
};

class InternalClientView final : public InternalClient, public InternalCommandServiceClient {
 public:
  explicit InternalClientView(std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> c)
      : InternalCommandServiceClient(std::move(c)) {}
  std::string Host() const override { return client_->Host(); }
  void SetHost(std::string host) override {
    InternalCommandServiceClient::SetHost(std::move(host));
  }
  sdk::OperationOutcome<instanceagent::AckInstanceAgentCommandResponse> AckInstanceAgentCommand(
      const instanceagent::AckInstanceAgentCommandRequest& request) override {
    return client_->AckInstanceAgentCommand(base::Context::Background(), request);
  }
};

absl::StatusOr<instancemetadata::InstanceMetadata> InstanceDocument(AgentClients& clients) {
  absl::StatusOr<std::shared_ptr<instancemetadata::Client>> client = clients.getMetadataClient();
  return instancemetadata::GetMetadata(client.ok() ? client->get() : nullptr);
}

class AgentIntakeDeps final : public IntakeDeps {
 public:
  explicit AgentIntakeDeps(Agent& agent) : agent_(agent) {}

  const CommandConfig& config() const override { return agent_.config(); }
  const Options& flags() const override { return agent_.flags(); }
  const base::Runtime& runtime() const override { return agent_.runtime(); }
  std::shared_ptr<base::Signal> stopping() const override { return agent_.stopping(); }

  absl::StatusOr<std::shared_ptr<PollClient>> getCommandPollClient() override {
    auto client = agent_.clients().getCommandPollClient();
    if (!client.ok()) return client.status();
    return std::make_shared<PollClientView>(*std::move(client));
  }
  absl::StatusOr<std::shared_ptr<InternalClient>> getCommandInternalClient() override {
    auto client = agent_.clients().getCommandInternalClient();
    if (!client.ok()) return client.status();
    return std::make_shared<InternalClientView>(*std::move(client));
  }
  absl::StatusOr<InstanceIdentity> getInstanceMetadata() override {
    absl::StatusOr<instancemetadata::InstanceMetadata> md = InstanceDocument(agent_.clients());
    if (!md.ok()) return md.status();
    return InstanceIdentity{md->CompartmentID, md->ID};
  }
  std::string fallbackIasHost() const override { return agent_.clients().fallbackIasHost(); }

  circuitbreaker::CircuitBreakers& circuitBreakers() override { return agent_.circuitBreakers(); }
  store::CmdStore* commandStore() const override { return agent_.commandStore(); }
  absl::Status submitJob(dispatcher::Job job) override {
    return agent_.workers().Submit(std::move(job));
  }
  void setLastAccessError(std::optional<std::string> error) override {
    agent_.setLastAccessError(std::move(error));
  }

 private:
  Agent& agent_;
};

class AgentExecutionDeps final : public ExecutionDeps {
 public:
  explicit AgentExecutionDeps(Agent& agent)
      : agent_(agent), deploymentClients_(NewAgentDeploymentClients(agent.clients())) {}

  const base::Runtime& runtime() const override { return agent_.runtime(); }
  store::CmdStore* commandStore() const override { return agent_.commandStore(); }
  base::ContextPtr stopContext() const override { return agent_.stopContext(); }

  absl::StatusOr<std::shared_ptr<CommandServiceClient>> getCommandInternalClient() override {
    auto client = agent_.clients().getCommandInternalClient();
    if (!client.ok()) return client.status();
    return std::make_shared<InternalClientView>(*std::move(client));
  }
  std::string fallbackIasHost() const override { return agent_.clients().fallbackIasHost(); }
  absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> getObjectStorageClient()
      override {
    return agent_.clients().getObjectStorageClient();
  }
  std::shared_ptr<sdk::HTTPRequestDispatcher> preauthHttpClient() override {
    absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> client =
        agent_.clients().preauthHttpClient();
    if (client.ok()) return *std::move(client);
    // The fetch or upload through it then fails with this error.
    return std::make_shared<FailingDispatcher>(client.status());
  }
  absl::StatusOr<std::string> getInstanceId() override {
    absl::StatusOr<instancemetadata::InstanceMetadata> md = InstanceDocument(agent_.clients());
    if (!md.ok()) return md.status();
    return md->ID;
  }
  DeploymentClients* deploymentClients() override { return deploymentClients_.get(); }

 private:
  // A transport that could not be made: every request fails with why.
  class FailingDispatcher final : public sdk::HTTPRequestDispatcher {
   public:
    explicit FailingDispatcher(absl::Status why) : why_(std::move(why)) {}
    absl::StatusOr<sdk::HttpResponse> Do(sdk::HttpRequest&) override { return why_; }

   private:
    const absl::Status why_;
  };

  Agent& agent_;
  const std::shared_ptr<DeploymentClients> deploymentClients_;
};

}  // namespace

std::shared_ptr<IntakeDeps> NewAgentIntakeDeps(Agent& agent) {
  return std::make_shared<AgentIntakeDeps>(agent);
}

std::shared_ptr<ExecutionDeps> NewAgentExecutionDeps(Agent& agent) {
  return std::make_shared<AgentExecutionDeps>(agent);
}

}  // namespace tolvex::plugin
