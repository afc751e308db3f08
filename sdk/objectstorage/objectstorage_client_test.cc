/*
 * The tests build a client over a test provider and a fake transport that records each request and
 * serves queued responses. They cover the host of the provider's region, creation failures, the
 * provider chosen from a configuration file, signing, path encoding, service and transport errors,
 * the name and upload id checks, and the multipart requests on the wire. SetUp makes a new client
 * for each test. Each test queues responses with Push before calling an operation, then inspects
 * Requests(), Bodies() and AllBodiesClosed(). The region "us-phoenix-1" and the key id "ST$token"
 * are what the test provider yields.
 */
#include "sdk/objectstorage/objectstorage_client.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/common/auth/testing/fake_identity_service.h"
#include "sdk/common/config_providers.h"
#include "sdk/common/service_error.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::objectstorage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using sdk::fakes::TestKey;
using sdk::fakes::TestProvider;

class ObjectStorageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the dispatcher is set, so every request of client_ goes to transport_; a failed Create
    // stops the test inside SetUp.
    auto client = ObjectStorageClient::Create(provider_, {.dispatcher = transport_});
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = *std::move(client);
  }

  // A GetObject request with only the three path names set; every other field is left unset.
  static GetObjectRequest Request(std::string ns, std::string bucket, std::string object) {
    GetObjectRequest request;
    request.NamespaceName = std::move(ns);
    request.BucketName = std::move(bucket);
    request.ObjectName = std::move(object);
    return request;
  }

  // Shared with the fixture so a test can set tenancy_error on it and call Create again.
  std::shared_ptr<TestProvider> provider_ = std::make_shared<TestProvider>();
  std::shared_ptr<sdk::FakeTransport> transport_ = std::make_shared<sdk::FakeTransport>();
  std::unique_ptr<ObjectStorageClient> client_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(ObjectStorageClientTest, HostIsTheRegionsObjectStorageEndpoint) {
  // With no host given, Create derives it from the provider's region.
  EXPECT_EQ(client_->Host(), EndpointForRegion("us-phoenix-1"));
  EXPECT_THAT(client_->Host(), StartsWith("https://objectstorage.us-phoenix-1."));
  client_->SetHost("https://objects.localhost:9000");
  EXPECT_EQ(client_->Host(), "https://objects.localhost:9000");
}

TEST_F(ObjectStorageClientTest, InvalidProviderFailsCreation) {
  // A tenancy error makes the provider invalid, and Create wraps its message in "can not create
  // client, bad configuration: ".
  provider_->tenancy_error = absl::NotFoundError("no tenancy");
  auto client = ObjectStorageClient::Create(provider_, {.dispatcher = transport_});
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().message(), "can not create client, bad configuration: no tenancy");
  // A null provider fails Create too, using the default options.
  EXPECT_FALSE(ObjectStorageClient::Create(nullptr).ok());
}

// A configuration file may name the instance principal for object storage; the client then
// federates and signs with the security token instead of a user key.
TEST_F(ObjectStorageClientTest, ProviderComesFromTheGenericSelection) {
  // One fake clock drives both the identity service and the client, so the token times agree.
  base::FakeClock clock;
  sdk::auth::fakes::FakeIdentityService identity(clock);
  identity.SetRegion("us-ashburn-1");
  std::unique_ptr<sdk::RegionTables> tables = sdk::auth::fakes::HermeticRegionTables();
  testing_util::TempDir dir("objectstorage-generic");
  const std::string key_file = dir.Path("user.pem");
  testing_util::WriteFile(key_file, *TestKey().PrivateKeyPEM());
  const std::string user_profile =
      "tenancy=zrid1.tenancy.zr1..t\nuser=zrid1.user.zr1..u\n"
      "fingerprint=12:34\nregion=us-phoenix-1\nkey_file=" +
      key_file + "\n";

  // One provider setup, the key id its signature must carry, the region its host must come from,
  // and how many tokens Create must federate.
  struct Case {
    const char* name;
    std::string profile;  // empty: the test provider itself
    std::string key_id;   // empty: "ST$" + the token the fake service issued
    std::string host_region;
    size_t federations;
  };
  // Only "authentication_type = instance_principal" in a file switches to the instance principal,
  // which federates once and takes its region from the identity service (us-ashburn-1); the
  // api_key profile and the bare test provider are used as they are.
  const std::vector<Case> cases = {
      {"user credentials", user_profile, "zrid1.tenancy.zr1..t/zrid1.user.zr1..u/12:34",
       "us-phoenix-1", 0},
      {"authentication_type names something else", user_profile + "authentication_type=api_key\n",
       "zrid1.tenancy.zr1..t/zrid1.user.zr1..u/12:34", "us-phoenix-1", 0},
      {"instance principal", "authentication_type = instance_principal\n", "", "us-ashburn-1", 1},
      // Says "instance principal" but not from a file: left as it is.
      {"other provider", "", "ST$token", "phx", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<sdk::ConfigurationProvider> provider = provider_;
    // A file provider is built only when the case has a profile; each such case overwrites the
    // same config file.
    if (!c.profile.empty()) {
      testing_util::WriteFile(dir.Path("config"), "[DEFAULT]\n" + c.profile);
      provider = std::make_shared<sdk::FileConfigurationProvider>(dir.Path("config"), "");
    }
    // Counting before Create lets the assertion below count only the tokens issued for this case.
    const size_t issued_before = identity.issued().size();
    // A new transport for each case, so Requests()[0] is always this case's own GET.
    auto transport = std::make_shared<sdk::FakeTransport>();
    auto client = ObjectStorageClient::Create(
        provider, {.dispatcher = transport, .clock = &clock, .region_tables = tables.get()},
        sdk::auth::fakes::FakeServiceOptions(identity, clock, *tables, nullptr,
                                             sdk::SdkLogger::Capturing(sdk::SdkLogLevel::kNone)));
    ASSERT_TRUE(client.ok()) << client.status();
    EXPECT_EQ((*client)->Host(), EndpointForRegion(c.host_region, *tables));
    ASSERT_EQ(identity.issued().size(), issued_before + c.federations);

    // One queued 200 response with a body, for the single GET below.
    transport->Push(sdk::FakeTransport::Response(200, "x"));
    auto [response, err] = (*client)->GetObject(ctx_, Request("ns", "b", "o"));
    ASSERT_TRUE(err.ok()) << err;
    // The body is handed over open, so the test closes it itself.
    ASSERT_TRUE(response.Content->Close().ok());
    // For the instance principal the key id is "ST$" plus the newest token issued; otherwise it is
    // the case's fixed id.
    const std::string key_id = c.key_id.empty() ? "ST$" + identity.issued().back().token : c.key_id;
    ASSERT_EQ(transport->Requests().size(), 1u);
    EXPECT_THAT(transport->Requests()[0].header.Get("Authorization"),
                HasSubstr("keyId=\"" + key_id + "\""));
  }
}

TEST_F(ObjectStorageClientTest, InstancePrincipalThatCannotBeMadeFailsCreation) {
  base::FakeClock clock;
  sdk::auth::fakes::FakeIdentityService identity(clock);
  // The region lookup fails with status 500, so the instance principal cannot be made and Create
  // must fail.
  identity.OverrideMetadata("/instance/region", 500, "down");
  std::unique_ptr<sdk::RegionTables> tables = sdk::auth::fakes::HermeticRegionTables();
  testing_util::TempDir dir("objectstorage-generic");
  testing_util::WriteFile(dir.Path("config"),
                          "[DEFAULT]\nauthentication_type=instance_principal\n");
  auto client = ObjectStorageClient::Create(
      std::make_shared<sdk::FileConfigurationProvider>(dir.Path("config"), ""),
      {.dispatcher = transport_, .clock = &clock, .region_tables = tables.get()},
      sdk::auth::fakes::FakeServiceOptions(identity, clock, *tables, nullptr,
                                           sdk::SdkLogger::Capturing(sdk::SdkLogLevel::kNone)));
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(std::string(client.status().message()),
              StartsWith("failed to create a new key provider for instance principal"));
}

TEST_F(ObjectStorageClientTest, GetObjectIsSignedAndHandsOverTheOpenBody) {
  // The body is 20 bytes long, matching its content-length header, so ContentLength can be checked
  // as 20.
  transport_->Push(sdk::FakeTransport::Response(
      200, "#!/bin/bash\necho hi\n",
      {{"zvk-request-id", "req-1"}, {"etag", "e-1"}, {"content-length", "20"}}));

  // The object name holds a slash, a space and a question mark, to show how the path is encoded.
  auto [response, err] = client_->GetObject(ctx_, Request("tenantns", "scripts", "dir/run me?.sh"));
  ASSERT_TRUE(err.ok()) << err;

  std::vector<sdk::RecordedRequest> requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The slash in the object name stays a path separator, while the space becomes %20 and "?"
  // becomes %3F.
  EXPECT_EQ(requests[0].request_uri, "/n/tenantns/b/scripts/o/dir/run%20me%3F.sh");
  EXPECT_THAT(requests[0].url, StartsWith("https://objectstorage.us-phoenix-1."));
  EXPECT_THAT(requests[0].header.Get("Authorization"), HasSubstr("keyId=\"ST$token\""));

  EXPECT_EQ(response.ZvkRequestId.value_or(""), "req-1");
  EXPECT_EQ(response.ETag.value_or(""), "e-1");
  EXPECT_EQ(response.ContentLength.value_or(-1), 20);
  ASSERT_NE(response.Content, nullptr);
  ASSERT_EQ(transport_->Bodies().size(), 1u);
  // The stream is the caller's: open and unread until the caller reads it.
  EXPECT_FALSE(transport_->Bodies()[0]->closed());
  auto text = sdk::ReadAll(*response.Content);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "#!/bin/bash\necho hi\n");
  ASSERT_TRUE(response.Content->Close().ok());
  // Closing the response's Content closes the transport's body, leaving nothing open.
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

TEST_F(ObjectStorageClientTest, ErrorStatusIsAServiceErrorWithTheBodyClosed) {
  // A JSON error body whose code, message and request id the service error must expose.
  transport_->Push(sdk::FakeTransport::Response(
      404, R"({"code":"ObjectNotFound","message":"The object was not found"})",
      {{"zvk-request-id", "req-404"}, {"Content-Type", "application/json"}}));

  auto [response, err] = client_->GetObject(ctx_, Request("ns", "b", "missing.sh"));
  ASSERT_FALSE(err.ok());
  auto service = sdk::IsServiceError(err);
  ASSERT_TRUE(service.has_value()) << err;
  EXPECT_EQ(service->GetHTTPStatusCode(), 404);
  EXPECT_EQ(service->GetCode(), "ObjectNotFound");
  EXPECT_EQ(service->GetZvkRequestID(), "req-404");
  // Even on failure the raw response and the request id header stay on the response.
  ASSERT_NE(response.RawResponse, nullptr);
  EXPECT_EQ(response.RawResponse->status_code, 404);
  EXPECT_EQ(response.ZvkRequestId.value_or(""), "req-404");
  EXPECT_TRUE(transport_->AllBodiesClosed());
  // No retry policy: one attempt.
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

TEST_F(ObjectStorageClientTest, TransportFailureIsReturnedAsSuch) {
  // A connection failure produces no HTTP response, so RawResponse stays null.
  transport_->Push(sdk::TransportError(sdk::TransportErrorKind::kConnect, "connection refused"));
  auto [response, err] = client_->GetObject(ctx_, Request("ns", "b", "o"));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(sdk::IsTransportError(err));
  EXPECT_EQ(response.RawResponse, nullptr);
}

TEST_F(ObjectStorageClientTest, NamesThatWouldRetargetThePathAreRefused) {
  struct Case {
    GetObjectRequest request;
    std::string error;
  };
  // The second case shows that the slash check wins over the ".." segment for a bucket, and the
  // last that a bucket equal to ".." is reported as a dot segment.
  const std::vector<Case> cases = {
      {Request("ns/x", "b", "o"), "invalid namespaceName: must not contain \"/\""},
      {Request("ns", "b/../c", "o"), "invalid bucketName: must not contain \"/\""},
      {Request("ns", "b", "a/../../other/o"),
       "invalid objectName: must not contain a \".\" or \"..\" path segment"},
      {Request("ns", "b", "./o"),
       "invalid objectName: must not contain a \".\" or \"..\" path segment"},
      {Request("ns", "..", "o"),
       "invalid bucketName: must not contain a \".\" or \"..\" path segment"},
  };
  for (const Case& c : cases) {
    auto [response, err] = client_->GetObject(ctx_, c.request);
    EXPECT_EQ(err.code(), absl::StatusCode::kInvalidArgument) << c.request.String();
    EXPECT_EQ(err.message(), c.error);
  }
  // None of the refused requests reached the transport.
  EXPECT_TRUE(transport_->Requests().empty());

  // Dots inside a name are ordinary characters.
  transport_->Push(sdk::FakeTransport::Response(200, "x"));
  // Dots are refused only as a whole segment, so "b.1", "a..b" and ".hidden" pass and are sent
  // unchanged.
  auto [response, err] = client_->GetObject(ctx_, Request("ns", "b.1", "a..b/.hidden"));
  ASSERT_TRUE(err.ok()) << err;
  // A body that was handed over is closed so no stream is left open.
  if (response.Content) response.Content->Close().IgnoreError();
  ASSERT_EQ(transport_->Requests().size(), 1u);
  EXPECT_EQ(transport_->Requests()[0].request_uri, "/n/ns/b/b.1/o/a..b/.hidden");
}

// Every operation that names an object or an upload refuses what GetObject refuses, and an
// empty upload id, before anything is sent.
TEST_F(ObjectStorageClientTest, UploadOperationsCheckTheirNamesBeforeSending) {
  struct Names {
    std::string ns, bucket, object, upload_id;
  };
  using Check = std::function<absl::Status(const Names&)>;
  // Each op fills a complete request from the given names, so the cases differ only in the names
  // under test.
  const std::vector<std::pair<const char*, Check>> ops = {
      {"PutObject",
       [&](const Names& n) {
         PutObjectRequest r;
         r.NamespaceName = n.ns;
         r.BucketName = n.bucket;
         r.ObjectName = n.object;
         r.ContentLength = 1;
         r.PutObjectBody = std::make_shared<sdk::BytesReader>("x");
         return client_->PutObject(ctx_, r).error;
       }},
      {"UploadPart",
       [&](const Names& n) {
         UploadPartRequest r;
         r.NamespaceName = n.ns;
         r.BucketName = n.bucket;
         r.ObjectName = n.object;
         r.UploadId = n.upload_id;
         r.UploadPartNum = 1;
         r.ContentLength = 1;
         r.UploadPartBody = std::make_shared<sdk::BytesReader>("x");
         return client_->UploadPart(ctx_, r).error;
       }},
      {"CommitMultipartUpload",
       [&](const Names& n) {
         CommitMultipartUploadRequest r;
         r.NamespaceName = n.ns;
         r.BucketName = n.bucket;
         r.ObjectName = n.object;
         r.UploadId = n.upload_id;
         return client_->CommitMultipartUpload(ctx_, r).error;
       }},
      {"AbortMultipartUpload",
       [&](const Names& n) {
         AbortMultipartUploadRequest r;
         r.NamespaceName = n.ns;
         r.BucketName = n.bucket;
         r.ObjectName = n.object;
         r.UploadId = n.upload_id;
         return client_->AbortMultipartUpload(ctx_, r).error;
       }},
  };
  const std::vector<std::pair<Names, std::string>> cases = {
      {{"ns/x", "b", "o", "u"}, "invalid namespaceName: must not contain \"/\""},
      {{"ns", "..", "o", "u"},
       "invalid bucketName: must not contain a \".\" or \"..\" path segment"},
      {{"ns", "b", "a/../o", "u"},
       "invalid objectName: must not contain a \".\" or \"..\" path segment"},
      {{"ns", "b", "o", ""}, "invalid uploadId: must not be empty"},
  };
  for (const auto& [name, op] : ops) {
    for (const auto& [names, error] : cases) {
      SCOPED_TRACE(std::string(name) + " " + error);
      // PutObject has no upload id, so the empty-id case does not apply to it.
      if (std::string(name) == "PutObject" && names.upload_id.empty()) continue;
      absl::Status err = op(names);
      EXPECT_EQ(err.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(err.message(), error);
    }
  }
  // CreateMultipartUpload puts no object name in its path, so only its bucket slash is tried.
  CreateMultipartUploadRequest create;
  create.NamespaceName = "ns";
  create.BucketName = "b/c";
  create.CreateMultipartUploadDetails.Object = "o";
  EXPECT_EQ(client_->CreateMultipartUpload(ctx_, create).error.message(),
            "invalid bucketName: must not contain \"/\"");
  // Across every op and case, nothing was sent.
  EXPECT_TRUE(transport_->Requests().empty());
}

TEST_F(ObjectStorageClientTest, MultipartOperationsOnTheWire) {
  // The reply carries a member "extra" that MultipartUpload does not have; the create still
  // succeeds.
  transport_->Push(sdk::FakeTransport::Response(
      200, R"({"namespace":"ns","bucket":"b","object":"dir/o","uploadId":"u-1","extra":1})",
      {{"zvk-request-id", "r-1"}, {"location", "/n/ns/b/b/u/dir/o"}}));
  CreateMultipartUploadRequest create;
  create.NamespaceName = "ns";
  create.BucketName = "b";
  create.CreateMultipartUploadDetails.Object = "dir/o";
  create.CreateMultipartUploadDetails.ContentType = "text/plain";
  auto [created, err] = client_->CreateMultipartUpload(ctx_, create);
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(created.MultipartUpload.UploadId.value_or(""), "u-1");
  EXPECT_EQ(created.ZvkRequestId.value_or(""), "r-1");

  transport_->Push(sdk::FakeTransport::Response(204, "", {{"zvk-request-id", "r-2"}}));
  AbortMultipartUploadRequest abort;
  abort.NamespaceName = "ns";
  abort.BucketName = "b";
  abort.ObjectName = "dir/o";
  // A space in the upload id shows how the query is encoded.
  abort.UploadId = "u 1";
  auto [aborted, abort_err] = client_->AbortMultipartUpload(ctx_, abort);
  ASSERT_TRUE(abort_err.ok()) << abort_err;
  EXPECT_EQ(aborted.ZvkRequestId.value_or(""), "r-2");

  std::vector<sdk::RecordedRequest> requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // The bucket is named "b", so the path reads "/n/ns/b/b/u".
  EXPECT_EQ(requests[0].request_uri, "/n/ns/b/b/u");
  // Only the members given are sent.
  EXPECT_EQ(requests[0].body, R"({"contentType":"text/plain","object":"dir/o"})");
  EXPECT_EQ(requests[1].method, "DELETE");
  // The object name's slash is kept in the path, and the space in the upload id becomes "+" in the
  // query.
  EXPECT_EQ(requests[1].request_uri, "/n/ns/b/b/u/dir/o?uploadId=u+1");
  // The empty 204 body was closed as well.
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

TEST_F(ObjectStorageClientTest, EmptyNameIsRefusedByTheRequestLayer) {
  // An empty name passes the segment check (one empty segment) and is refused by the request layer
  // instead, still before sending.
  auto [response, err] = client_->GetObject(ctx_, Request("ns", "b", ""));
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(std::string(err.message()), HasSubstr("ObjectName"));
  EXPECT_TRUE(transport_->Requests().empty());
}

TEST_F(ObjectStorageClientTest, RequestTextShowsEveryField) {
  // String() gives the same text as sdk::PointerString, and optional fields left unset show as
  // "<nil>".
  EXPECT_EQ(Request("ns", "b", "o").String(), sdk::PointerString(Request("ns", "b", "o")));
  EXPECT_THAT(Request("ns", "b", "o").String(), HasSubstr("ObjectName=o"));
  EXPECT_THAT(Request("ns", "b", "o").String(), HasSubstr("ZvkClientRequestId=<nil>"));
}

}  // namespace
}  // namespace tolvex::objectstorage
