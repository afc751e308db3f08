/*
 * Tests the two generic artifact clients against a fake transport and a test provider, with no
 * network. SetUp builds both clients over one shared FakeTransport. Each test queues responses
 * with Push, then inspects the recorded requests and whether every response body was closed.
 * Covered: hosts following SetRegion, escaping and signing of the content call, decoding of the
 * metadata body, a 503 handled as a single-attempt service error, and path parameters refused
 * before any request is sent.
 */
#include "agent/zri/genericartifact/clients.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/common/service_error.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"

namespace tolvex::genericartifact {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both request types have the same three path fields, so one helper fills either.
template <typename Request>
Request MakeRequest(std::string repository, std::string path, std::string version) {
  Request request;
  request.RepositoryId = std::move(repository);
  request.ArtifactPath = std::move(path);
  request.Version = std::move(version);
  return request;
}

class GenericArtifactClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both clients use transport_, so requests from either appear in the same recorded list.
    auto content = GenericArtifactsContentClient::Create(provider_, {.dispatcher = transport_});
    ASSERT_TRUE(content.ok()) << content.status();
    content_ = *std::move(content);
    auto artifacts = ArtifactsClient::Create(provider_, {.dispatcher = transport_});
    ASSERT_TRUE(artifacts.ok()) << artifacts.status();
    artifacts_ = *std::move(artifacts);
  }

  // The provider's region sets the initial hosts that the tests expect.
  std::shared_ptr<sdk::fakes::TestProvider> provider_ =
      std::make_shared<sdk::fakes::TestProvider>();
  std::shared_ptr<sdk::FakeTransport> transport_ = std::make_shared<sdk::FakeTransport>();
  std::unique_ptr<GenericArtifactsContentClient> content_;
  std::unique_ptr<ArtifactsClient> artifacts_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(GenericArtifactClientsTest, HostsFollowTheRegion) {
  EXPECT_THAT(content_->Host(), StartsWith("https://generic.artifacts.us-phoenix-1.zri."));
  EXPECT_THAT(artifacts_->Host(), StartsWith("https://artifacts.us-phoenix-1.zri."));
  // SetRegion must replace the whole host, not only the region part.
  content_->SetRegion("us-ashburn-1");
  artifacts_->SetRegion("us-ashburn-1");
  // Compared with EndpointForRegion on its default tables, so a client built without region tables
  // must fall back to the process-wide ones.
  EXPECT_EQ(content_->Host(),
            EndpointForRegion("us-ashburn-1", sdk::kGenericArtifactsContentEndpoint));
  EXPECT_EQ(artifacts_->Host(), EndpointForRegion("us-ashburn-1", sdk::kArtifactsEndpoint));
  EXPECT_THAT(artifacts_->Host(), StartsWith("https://artifacts.us-ashburn-1.zri."));
}

TEST_F(GenericArtifactClientsTest, ContentIsSignedEscapedAndHandedOverOpen) {
  // The request id and etag headers must come back as fields of the response.
  transport_->Push(sdk::FakeTransport::Response(200, "artifact bytes",
                                                {{"zvk-request-id", "req-1"}, {"etag", "e-1"}}));

  auto [response, err] = content_->GetGenericArtifactContentByPath(
      ctx_, MakeRequest<GetGenericArtifactContentByPathRequest>(
                "zrid1.artifactrepository.zr1.phx.r", "apps/my app?.tar.gz", "1.0 beta"));
  ASSERT_TRUE(err.ok()) << err;

  std::vector<sdk::RecordedRequest> requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].request_uri,
            "/20160918/generic/repositories/zrid1.artifactrepository.zr1.phx.r/artifactPaths/"
            "apps/my%20app%3F.tar.gz/versions/1.0%20beta/content");
  EXPECT_THAT(requests[0].url, StartsWith("https://generic.artifacts.us-phoenix-1.zri."));
  // The Authorization header carries the test provider's key id, which shows the request was
  // signed.
  EXPECT_THAT(requests[0].header.Get("Authorization"), HasSubstr("keyId=\"ST$token\""));

  ASSERT_NE(response.RawResponse, nullptr);
  EXPECT_EQ(response.RawResponse->status_code, 200);
  EXPECT_EQ(response.ZvkRequestId.value_or(""), "req-1");
  EXPECT_EQ(response.Etag.value_or(""), "e-1");
  ASSERT_NE(response.Content, nullptr);
  // The body is still open after the call returns: the caller owns the stream and must close it.
  EXPECT_FALSE(transport_->Bodies()[0]->closed());
  auto text = sdk::ReadAll(*response.Content);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "artifact bytes");
  // Closing through the response closes the transport's body, which is what AllBodiesClosed checks
  // next.
  ASSERT_TRUE(response.Content->Close().ok());
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

TEST_F(GenericArtifactClientsTest, MetadataDecodesEveryMember) {
  // The body includes a member the model does not know, which must be ignored, and a size above
  // the 32-bit range. It also has defined tags whose values are a string and a number.
  transport_->Push(sdk::FakeTransport::Response(
      200,
      R"({"id":"zrid1.genericartifact.zr1.phx.a","displayName":"app:1.0",)"
      R"("compartmentId":"zrid1.compartment.zr1..c","repositoryId":"zrid1.artifactrepository.zr1.phx.r",)"
      R"("artifactPath":"apps/app.tar.gz","version":"1.0",)"
      R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
      R"("sizeInBytes":5368709120,"lifecycleState":"AVAILABLE","freeformTags":{"team":"web"},)"
      R"("definedTags":{"ops":{"cost":"12","tier":1}},"timeCreated":"2026-01-02T03:04:05.678Z",)"
      R"("unknownMember":true})",
      {{"zvk-request-id", "req-2"}, {"etag", "e-2"}}));

  auto [response, err] = artifacts_->GetGenericArtifactByPath(
      ctx_, MakeRequest<GetGenericArtifactByPathRequest>("zrid1.artifactrepository.zr1.phx.r",
                                                         "apps/app.tar.gz", "1.0"));
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_EQ(transport_->Requests().size(), 1u);
  EXPECT_EQ(transport_->Requests()[0].request_uri,
            "/20160918/generic/repositories/zrid1.artifactrepository.zr1.phx.r/artifactPaths/"
            "apps/app.tar.gz/versions/1.0");
  EXPECT_THAT(transport_->Requests()[0].url, StartsWith("https://artifacts.us-phoenix-1.zri."));

  const GenericArtifact& a = response.GenericArtifact;
  EXPECT_EQ(a.Id.value_or(""), "zrid1.genericartifact.zr1.phx.a");
  EXPECT_EQ(a.DisplayName.value_or(""), "app:1.0");
  EXPECT_EQ(a.CompartmentId.value_or(""), "zrid1.compartment.zr1..c");
  EXPECT_EQ(a.RepositoryId.value_or(""), "zrid1.artifactrepository.zr1.phx.r");
  EXPECT_EQ(a.ArtifactPath.value_or(""), "apps/app.tar.gz");
  EXPECT_EQ(a.Version.value_or(""), "1.0");
  EXPECT_EQ(a.Sha256.value_or(""),
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  // 5368709120 is larger than 4294967296, so this only passes with a 64-bit size field.
  EXPECT_EQ(a.SizeInBytes.value_or(0), 5368709120);
  EXPECT_EQ(a.LifecycleState.value_or(""), "AVAILABLE");
  ASSERT_TRUE(a.FreeformTags.has_value());
  EXPECT_EQ(a.FreeformTags->at("team"), "web");
  ASSERT_TRUE(a.DefinedTags.has_value());
  EXPECT_EQ(a.DefinedTags->at("ops").at("cost"), "12");
  // Defined tag values keep their JSON type: "12" stays a string and 1 stays a number.
  EXPECT_EQ(a.DefinedTags->at("ops").at("tier"), 1);
  ASSERT_TRUE(a.TimeCreated.has_value());
  EXPECT_EQ(a.TimeCreated->Format(), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(response.ZvkRequestId.value_or(""), "req-2");
  EXPECT_EQ(response.Etag.value_or(""), "e-2");
  // Unlike the content, the metadata body is read and closed by the client itself.
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

TEST_F(GenericArtifactClientsTest, ErrorStatusIsAServiceErrorAfterOneAttemptWithTheBodyClosed) {
  using Call = std::function<std::pair<absl::Status, const sdk::HttpResponse*>()>;
  // The responses live outside the lambdas, so the raw response pointer each lambda returns stays
  // valid after the lambda ends.
  GetGenericArtifactContentByPathResponse contentResponse;
  GetGenericArtifactByPathResponse metadataResponse;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"content",
       [&] {
         auto out = content_->GetGenericArtifactContentByPath(
             ctx_, MakeRequest<GetGenericArtifactContentByPathRequest>("r", "p", "v"));
         contentResponse = out.response;
         return std::make_pair(out.error, contentResponse.HTTPResponse());
       }},
      {"metadata",
       [&] {
         auto out = artifacts_->GetGenericArtifactByPath(
             ctx_, MakeRequest<GetGenericArtifactByPathRequest>("r", "p", "v"));
         metadataResponse = out.response;
         return std::make_pair(out.error, metadataResponse.HTTPResponse());
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // A fresh transport for each call keeps one call's request count and body state apart from the
    // other's; both clients are switched to it.
    auto transport = std::make_shared<sdk::FakeTransport>();
    content_->SetHTTPClient(transport);
    artifacts_->SetHTTPClient(transport);
    transport->Push(sdk::FakeTransport::Response(
        503, R"({"code":"ServiceUnavailable","message":"try later"})",
        {{"zvk-request-id", "req-503"}, {"Content-Type", "application/json"}}));
    // Returns the error together with the raw HTTP response, which must be present even on
    // failure.
    auto [err, raw] = call();
    auto service = sdk::IsServiceError(err);
    ASSERT_TRUE(service.has_value()) << err;
    EXPECT_EQ(service->GetHTTPStatusCode(), 503);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->status_code, 503);
    // Exactly one request was sent, so a 503 is not retried.
    EXPECT_EQ(transport->Requests().size(), 1u);
    // The error body is closed by the client, not left to the caller.
    EXPECT_TRUE(transport->AllBodiesClosed());
  }
}

TEST_F(GenericArtifactClientsTest, ParametersThatWouldRetargetThePathAreRefused) {
  struct Case {
    std::string repository, path, version, error;
  };
  // The version "1/../2" fails on the slash rule, not the segment rule, because the slash check
  // runs first. The lone ".." as repositoryId shows that the segment rule also covers fields
  // without slashes.
  const std::vector<Case> cases = {
      {"zrid1/x", "p", "v", "invalid repositoryId: must not contain \"/\""},
      {"..", "p", "v", "invalid repositoryId: must not contain a \".\" or \"..\" path segment"},
      {"r", "a/../../other", "v",
       "invalid artifactPath: must not contain a \".\" or \"..\" path segment"},
      {"r", "./p", "v", "invalid artifactPath: must not contain a \".\" or \"..\" path segment"},
      {"r", "p", "1/../2", "invalid version: must not contain \"/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " " + c.repository + " " + c.path + " " + c.version);
    auto content = content_->GetGenericArtifactContentByPath(
        ctx_, MakeRequest<GetGenericArtifactContentByPathRequest>(c.repository, c.path, c.version));
    // Both calls must give the same message; only the content call's code is checked.
    EXPECT_EQ(content.error.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(content.error.message(), c.error);
    auto metadata = artifacts_->GetGenericArtifactByPath(
        ctx_, MakeRequest<GetGenericArtifactByPathRequest>(c.repository, c.path, c.version));
    EXPECT_EQ(metadata.error.message(), c.error);
  }
  // The shared transport recorded nothing, so every refusal happened before sending.
  EXPECT_TRUE(transport_->Requests().empty());
}

}  // namespace
}  // namespace tolvex::genericartifact
