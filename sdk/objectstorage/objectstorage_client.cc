/*
 * The client refuses path names that would change the resource a request names, and upload ids
 * that are empty, before handing a request to sdk::RunOperation, which fills the path template,
 * signs the request and sends it. Create picks the configuration provider through the generic
 * selection, fills the unset instance principal options from the client options, and makes a
 * regional base client. Each operation takes a copy of the base client under mu_ through
 * BaseClient(), so SetHost or SetHTTPClient reach only requests that start afterwards. PutObject
 * and UploadPart pass a signer that never hashes the body, so their content streams; the other
 * operations pass no signer of their own.
 */
#include "sdk/objectstorage/objectstorage_client.h"

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sdk/common/auth/generic_provider.h"

namespace tolvex::objectstorage {
namespace {

// Path parameters are put into the path as they are, so a slash or a dot segment would move
// the request to another resource than the one named.
absl::Status CheckPathName(const std::string& field, const std::string& value, bool slashAllowed) {
  // Namespace and bucket are refused on any slash before their segments are looked at, so "b/../c"
  // is reported for its slash rather than its ".." segment.
  if (!slashAllowed && value.find('/') != std::string::npos) {
    return absl::InvalidArgumentError("invalid " + field + ": must not contain \"/\"");
  }
  size_t begin = 0;
  // The loop visits every '/'-separated segment, empty ones included; `<=` lets the segment after
  // a trailing slash be visited too. For "a/../o" the segments are "a", ".." and "o", and the
  // check fails at "..". An empty value gives one empty segment and passes, leaving empty names to
  // the request layer.
  while (begin <= value.size()) {
    size_t end = value.find('/', begin);
    if (end == std::string::npos) end = value.size();
    const std::string_view segment = std::string_view(value).substr(begin, end - begin);
    // Only whole segments are matched, so "a..b" and ".hidden" pass as ordinary names.
    if (segment == "." || segment == "..") {
      return absl::InvalidArgumentError("invalid " + field +
                                        ": must not contain a \".\" or \"..\" path segment");
    }
    // When end is value.size(), begin becomes size + 1 and the loop stops.
    begin = end + 1;
  }
  return absl::OkStatus();
}

// The names an operation puts into its path; an absent object name is not checked.
absl::Status CheckNames(const std::string& ns, const std::string& bucket,
                        const std::string* object) {
  // The order of the table sets which error is reported first: namespace, then bucket, then
  // object. A null object pointer is skipped, which CreateMultipartUpload relies on because its
  // object name travels in the body.
  const std::tuple<std::string, const std::string*, bool> names[] = {
      {"namespaceName", &ns, false}, {"bucketName", &bucket, false}, {"objectName", object, true}};
  for (const auto& [field, value, slashAllowed] : names) {
    if (value == nullptr) continue;
    if (absl::Status st = CheckPathName(field, *value, slashAllowed); !st.ok()) return st;
  }
  return absl::OkStatus();
}

absl::Status CheckUploadId(const std::string& upload_id) {
  // Only emptiness is checked: the id is a query value, not a path segment, so slashes and dots
  // are not refused here.
  if (upload_id.empty()) return absl::InvalidArgumentError("invalid uploadId: must not be empty");
  return absl::OkStatus();
}

// Uploads stream their content: hashing the body for the signature would read it whole first.
absl::StatusOr<std::shared_ptr<sdk::HTTPRequestSigner>> StreamingSigner(
    const sdk::BaseClient& base) {
  // A signer that cannot be made is returned by the caller as the operation's error, before
  // anything is sent.
  return sdk::NewSignerFromZRIRequestSigner(base.Signer, sdk::NeverHashBody);
}

}  // namespace

std::string EndpointForRegion(std::string_view region, sdk::RegionTables& tables) {
  return sdk::RegionalEndpoint(region, sdk::kObjectStorageEndpoint, tables);
}

absl::StatusOr<std::unique_ptr<ObjectStorageClient>> ObjectStorageClient::Create(
    std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options,
    sdk::auth::InstancePrincipalOptions instance_principal) {
  // The instance principal federates with the same clock, sleeper and region tables as the client
  // unless the caller set its own.
  if (instance_principal.clock == nullptr) instance_principal.clock = options.clock;
  if (!instance_principal.sleeper) instance_principal.sleeper = options.sleeper;
  if (instance_principal.region_tables == nullptr) {
    instance_principal.region_tables = options.region_tables;
  }
  // A provider that cannot be made fails Create with its status as it is.
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> generic =
      sdk::auth::GetGenericConfigurationProvider(std::move(provider),
                                                 std::move(instance_principal));
  if (!generic.ok()) return generic.status();
  absl::StatusOr<sdk::BaseClient> base =
      sdk::NewRegionalClient(*generic, sdk::kObjectStorageEndpoint, options);
  if (!base.ok()) return base.status();
  // The checked base client is moved out of the StatusOr into the new client.
  return std::make_unique<ObjectStorageClient>(*std::move(base));
}

ObjectStorageClient::ObjectStorageClient(sdk::BaseClient base) : base_(std::move(base)) {}

std::string ObjectStorageClient::Host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.Host;
}

void ObjectStorageClient::SetHost(std::string host) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.Host = std::move(host);
}

std::shared_ptr<sdk::HTTPRequestDispatcher> ObjectStorageClient::HTTPClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.HTTPClient;
}

void ObjectStorageClient::SetHTTPClient(std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.HTTPClient = std::move(dispatcher);
}

// A copy, so the caller holds a snapshot that later setters do not change.
sdk::BaseClient ObjectStorageClient::BaseClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_;
}

sdk::OperationOutcome<GetObjectResponse> ObjectStorageClient::GetObject(
    const base::ContextPtr& ctx, const GetObjectRequest& request) const {
  // On refusal the response is empty and the status says which name failed; no request is made.
  if (absl::Status st = CheckNames(request.NamespaceName, request.BucketName, &request.ObjectName);
      !st.ok()) {
    return {GetObjectResponse{}, st};
  }
  return sdk::RunOperation<GetObjectResponse>(BaseClient(), ctx, request, "GET",
                                              "/n/{namespaceName}/b/{bucketName}/o/{objectName}");
}

sdk::OperationOutcome<PutObjectResponse> ObjectStorageClient::PutObject(
    const base::ContextPtr& ctx, const PutObjectRequest& request) const {
  if (absl::Status st = CheckNames(request.NamespaceName, request.BucketName, &request.ObjectName);
      !st.ok()) {
    return {PutObjectResponse{}, st};
  }
  // One snapshot is used both to build the signer and to run the request, so the two cannot see
  // different base clients.
  sdk::BaseClient base = BaseClient();
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestSigner>> signer = StreamingSigner(base);
  if (!signer.ok()) return {PutObjectResponse{}, signer.status()};
  return sdk::RunOperation<PutObjectResponse>(
      base, ctx, request, "PUT", "/n/{namespaceName}/b/{bucketName}/o/{objectName}", *signer);
}

sdk::OperationOutcome<CreateMultipartUploadResponse> ObjectStorageClient::CreateMultipartUpload(
    const base::ContextPtr& ctx, const CreateMultipartUploadRequest& request) const {
  // Only namespace and bucket are checked, because the object name of a new upload is in the
  // details body, not in the path.
  if (absl::Status st = CheckNames(request.NamespaceName, request.BucketName, nullptr); !st.ok()) {
    return {CreateMultipartUploadResponse{}, st};
  }
  return sdk::RunOperation<CreateMultipartUploadResponse>(BaseClient(), ctx, request, "POST",
                                                          "/n/{namespaceName}/b/{bucketName}/u");
}

sdk::OperationOutcome<UploadPartResponse> ObjectStorageClient::UploadPart(
    const base::ContextPtr& ctx, const UploadPartRequest& request) const {
  absl::Status st = CheckNames(request.NamespaceName, request.BucketName, &request.ObjectName);
  // The upload id is checked only once the names pass, so a bad name is reported in preference to
  // an empty id.
  if (st.ok()) st = CheckUploadId(request.UploadId);
  if (!st.ok()) return {UploadPartResponse{}, st};
  sdk::BaseClient base = BaseClient();
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestSigner>> signer = StreamingSigner(base);
  if (!signer.ok()) return {UploadPartResponse{}, signer.status()};
  return sdk::RunOperation<UploadPartResponse>(
      base, ctx, request, "PUT", "/n/{namespaceName}/b/{bucketName}/u/{objectName}", *signer);
}

sdk::OperationOutcome<CommitMultipartUploadResponse> ObjectStorageClient::CommitMultipartUpload(
    const base::ContextPtr& ctx, const CommitMultipartUploadRequest& request) const {
  absl::Status st = CheckNames(request.NamespaceName, request.BucketName, &request.ObjectName);
  // Same order of checks as UploadPart: names first, then the upload id.
  if (st.ok()) st = CheckUploadId(request.UploadId);
  if (!st.ok()) return {CommitMultipartUploadResponse{}, st};
  return sdk::RunOperation<CommitMultipartUploadResponse>(
      BaseClient(), ctx, request, "POST", "/n/{namespaceName}/b/{bucketName}/u/{objectName}");
}

sdk::OperationOutcome<AbortMultipartUploadResponse> ObjectStorageClient::AbortMultipartUpload(
    const base::ContextPtr& ctx, const AbortMultipartUploadRequest& request) const {
  absl::Status st = CheckNames(request.NamespaceName, request.BucketName, &request.ObjectName);
  // Abort is refused the same way, so a bad name or empty id never reaches the service as a
  // DELETE.
  if (st.ok()) st = CheckUploadId(request.UploadId);
  if (!st.ok()) return {AbortMultipartUploadResponse{}, st};
  return sdk::RunOperation<AbortMultipartUploadResponse>(
      BaseClient(), ctx, request, "DELETE", "/n/{namespaceName}/b/{bucketName}/u/{objectName}");
}

}  // namespace tolvex::objectstorage
