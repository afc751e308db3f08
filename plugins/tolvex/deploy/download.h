// The artifact download of a deployment run: each artifact of a generic artifact repository is
// downloaded into the deployment's working directory, its SHA-256 compared with the digest the
// repository reports, and, when it is an archive, expanded there. Artifacts of other sources
// are skipped with a message. Every message goes to the main log and the run's stage log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/deployment_artifact.h"
#include "agent/zri/clouddeploy/deployment_generic_artifact_source.h"
#include "base/clock.h"
#include "base/context.h"
#include "plugins/tolvex/deploy/deploy_clients.h"
#include "plugins/tolvex/deploy/deployutils/deploy_logger.h"
#include "plugins/tolvex/store/store.h"
#include "sdk/common/region/region.h"

namespace tolvex::plugin {

// What a download works with. All must outlive the call.
struct ArtifactDownloadDeps {
  DeploymentClients& clients;
  // Writes the content to wd/<deploymentId>/<artifactPath>.
  store::CmdStore& store;
  // Measures the content request's duration.
  base::Clock& clock;
};

// The region of a repository id "zrid1.<type>.<realm>.<region>.<unique>": the fourth
// dot-separated field, short codes turned into region identifiers by `toRegion`. An id with
// fewer than four fields fails ("invalid repository id %q: expected at least four
// dot-separated fields").
absl::StatusOr<sdk::Region> getRegionFromRepositoryID(
    std::string_view repositoryId,
    const std::function<sdk::Region(std::string_view)>& toRegion = sdk::StringToRegion);

// "scheme://generic.host" for a host URL "scheme://host" (a port is kept, a path dropped). A
// URL without a scheme or a host name fails with "failed to form an overriding host url".
absl::StatusOr<std::string> overrideEndpoint(std::string_view host);

// Downloads one artifact of deployment `deploymentId` into `workingDir` (the deployment's
// working directory, wd/<deploymentId>): writes "downloading artifact name:.., type:.., ";
// without a source writes "artifact source is nil", for a source that is not a generic
// artifact "cannot recognize artifact source. Only generic artifact sourceis supported", both
// at error level and without failing. A generic artifact is downloaded
// (downloadGenericArtifact); a repository id without a region field, or an artifact path that
// is empty, absolute or holds a ".." segment, fails before anything is sent or written.
absl::Status downloadArtifact(const base::ContextPtr& ctx, const ArtifactDownloadDeps& deps,
                              std::string_view deploymentId, const std::string& workingDir,
                              const clouddeploy::DeploymentArtifact& artifact,
                              deployutils::DeploymentLogger* log);

// Downloads the content of `source` from the content service of `region` into
// <workingDir>/<artifactPath> (streamed through the store), verifies its digest and expands
// it into `workingDir`. The service requests are not bound to the command's time limit: they
// run under a background context and only the request layer's own limits apply; `ctx` is
// checked before each request. The response body is closed on every path.
absl::Status downloadGenericArtifact(const base::ContextPtr& ctx, const ArtifactDownloadDeps& deps,
                                     std::string_view deploymentId, const std::string& workingDir,
                                     const clouddeploy::DeploymentGenericArtifactSource& source,
                                     const sdk::Region& region, deployutils::DeploymentLogger* log);

// Compares the SHA-256 of `filePath`, as 64 lower-case hexadecimal digits, exactly with the
// "sha256" the artifacts service of `region` reports for the artifact (its host with
// "generic." put in front). An absent digest never matches; a mismatch fails with "the Sha256
// of downloaded artifact does not match the expected value" and leaves the file in place.
absl::Status verifyDigestOfDownloadedArtifact(
    const base::ContextPtr& ctx, DeploymentClients& clients, const sdk::Region& region,
    const std::string& repositoryId, const std::string& artifactPath, const std::string& version,
    const std::string& filePath, deployutils::DeploymentLogger* log);

}  // namespace tolvex::plugin
