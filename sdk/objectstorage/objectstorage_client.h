// The object storage client of the cloud SDK: a base client of the request layer with the
// object storage host of the provider's region, signed like every service request. It offers
// GetObject (the command content fetch) and the operations of uploads: PutObject and the
// multipart steps (create, upload a part, commit, abort).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sleeper.h"
#include "sdk/common/auth/federation_client.h"
#include "sdk/common/client.h"
#include "sdk/common/configuration.h"
#include "sdk/common/http.h"
#include "sdk/common/operation.h"
#include "sdk/common/region/region.h"
#include "sdk/common/region/regional_client.h"
#include "sdk/common/sdk_log.h"
#include "sdk/objectstorage/get_object_request_response.h"
#include "sdk/objectstorage/multipart_upload_request_response.h"
#include "sdk/objectstorage/put_object_request_response.h"

namespace tolvex::objectstorage {

// Installation choices of a client beyond its configuration provider.
using ClientOptions = sdk::ServiceClientOptions;

// The object storage host of a region: "https://objectstorage.{region}.{secondLevelDomain}".
std::string EndpointForRegion(std::string_view region,
                              sdk::RegionTables& tables = sdk::RegionTables::Default());

// Thread-safe: every operation works on a copy of the base client taken under the lock, so a
// host or transport change reaches each request whole. No retry policy is configured: an
// operation makes one attempt unless its request carries a policy.
class ObjectStorageClient {
 public:
  // A client for the provider that GetGenericConfigurationProvider makes of `provider`: a
  // configuration file whose profile asks for the instance principal gives the SDK's instance
  // principal, made with `instance_principal` (its unset clock, sleeper and region tables are
  // the client's); any other provider is used as it is. Fails when the provider cannot be made
  // or is not valid ("can not create client, bad configuration: %s"); the host is the object
  // storage endpoint of the provider's region. (The secrets and generic artifact clients take
  // their provider the same way; the command service clients do not.)
  static absl::StatusOr<std::unique_ptr<ObjectStorageClient>> Create(
      std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options = {},
      sdk::auth::InstancePrincipalOptions instance_principal = {});
  // A client over a prepared base client (its host, signer and transport as they are).
  explicit ObjectStorageClient(sdk::BaseClient base);

  ObjectStorageClient(const ObjectStorageClient&) = delete;
  ObjectStorageClient& operator=(const ObjectStorageClient&) = delete;

  std::string Host() const;
  void SetHost(std::string host);
  std::shared_ptr<sdk::HTTPRequestDispatcher> HTTPClient() const;
  void SetHTTPClient(std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);
  // A copy of the base client as it is now.
  sdk::BaseClient BaseClient() const;

  // GET /n/{namespaceName}/b/{bucketName}/o/{objectName}. On success the response's Content
  // is the object's bytes as an open stream that the caller reads and closes; on failure the
  // body is closed. A status of 400 to 599 gives a service error (sdk::IsServiceError). Names
  // that would change which resource the path names (a namespace or bucket holding "/", a
  // name segment "." or "..") are refused with InvalidArgument before anything is sent.
  sdk::OperationOutcome<GetObjectResponse> GetObject(const base::ContextPtr& ctx,
                                                     const GetObjectRequest& request) const;

  // The operations below check names as GetObject does, take their retry policy from the
  // request's RequestMetadata (none: one attempt) and give a service error for a status of 400
  // to 599. An empty upload id is refused before anything is sent.

  // PUT /n/{namespaceName}/b/{bucketName}/o/{objectName}. Signed without covering the body
  // (no body hash, no body headers), so the body streams unread; a reopenable body is sent
  // whole again by every attempt.
  sdk::OperationOutcome<PutObjectResponse> PutObject(const base::ContextPtr& ctx,
                                                     const PutObjectRequest& request) const;
  // POST /n/{namespaceName}/b/{bucketName}/u with the details as JSON, signed with the body.
  sdk::OperationOutcome<CreateMultipartUploadResponse> CreateMultipartUpload(
      const base::ContextPtr& ctx, const CreateMultipartUploadRequest& request) const;
  // PUT /n/{namespaceName}/b/{bucketName}/u/{objectName}?uploadId=..&uploadPartNum=n; signed
  // and streamed like PutObject.
  sdk::OperationOutcome<UploadPartResponse> UploadPart(const base::ContextPtr& ctx,
                                                       const UploadPartRequest& request) const;
  // POST /n/{namespaceName}/b/{bucketName}/u/{objectName}?uploadId=.. with the parts to commit
  // as JSON, signed with the body.
  sdk::OperationOutcome<CommitMultipartUploadResponse> CommitMultipartUpload(
      const base::ContextPtr& ctx, const CommitMultipartUploadRequest& request) const;
  // DELETE /n/{namespaceName}/b/{bucketName}/u/{objectName}?uploadId=..
  sdk::OperationOutcome<AbortMultipartUploadResponse> AbortMultipartUpload(
      const base::ContextPtr& ctx, const AbortMultipartUploadRequest& request) const;

 private:
  mutable std::mutex mu_;
  sdk::BaseClient base_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tolvex::objectstorage
