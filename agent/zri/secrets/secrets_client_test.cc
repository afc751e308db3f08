/*
 * Checks the secrets client against a fake transport and a test provider. Tests queue canned HTTP
 * answers on the transport and call GetSecretBundle through the client built in SetUp. They then
 * inspect both the parsed response and the requests the transport recorded. The fixture's
 * provider, transport and background context are shared with that client, so a test that changes
 * the provider must call Create again to see the effect. The cases cover endpoint choice, request
 * signing and path, content parsing, service errors, and refusal of ids that would change the
 * request path.
 */
#include "agent/zri/secrets/secrets_client.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/common/service_error.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"

namespace tolvex::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SecretsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Passing the transport as the dispatcher makes it receive every request the client makes, so
    // tests can read them back with Requests() and feed answers with Push.
    auto client = SecretsClient::Create(provider_, {.dispatcher = transport_});
    // An ASSERT in SetUp stops the test before client_ is used when creation fails.
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = *std::move(client);
  }

  // Every request asks for the current stage, which is why the expected request path below ends in
  // ?stage=CURRENT.
  static GetSecretBundleRequest Request(std::string id) {
    GetSecretBundleRequest request;
    request.SecretId = std::move(id);
    request.Stage = std::string(kStageCurrent);
    return request;
  }

  // Held by shared pointer and shared with the client, so a test can set fields such as
  // tenancy_error and have a later Create pick them up.
  std::shared_ptr<sdk::fakes::TestProvider> provider_ =
      std::make_shared<sdk::fakes::TestProvider>();
  std::shared_ptr<sdk::FakeTransport> transport_ = std::make_shared<sdk::FakeTransport>();
  std::unique_ptr<SecretsClient> client_;
  base::ContextPtr ctx_ = base::Context::Background();
};

// The default host comes from the provider's region and can be replaced after creation with
// SetHost. A provider that cannot report its tenancy makes Create fail, with the provider's
// message wrapped in the configuration error text.
TEST_F(SecretsClientTest, HostIsTheSecretsEndpointOfTheProvidersRegion) {
  EXPECT_EQ(client_->Host(), EndpointForRegion("us-phoenix-1"));
  EXPECT_THAT(client_->Host(), StartsWith("https://secrets.vaults.us-phoenix-1.zri."));
  client_->SetHost("http://secrets.localhost:9000");
  EXPECT_EQ(client_->Host(), "http://secrets.localhost:9000");

  provider_->tenancy_error = absl::NotFoundError("no tenancy");
  auto bad = SecretsClient::Create(provider_, {.dispatcher = transport_});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "can not create client, bad configuration: no tenancy");
}

// One canned 200 answer with request id and etag headers. The test checks the request on the wire
// (method, path with stage, host, signed Authorization header) and then the parsed bundle and
// headers.
TEST_F(SecretsClientTest, GetSecretBundleIsSignedAndDecodesTheContent) {
  transport_->Push(sdk::FakeTransport::Response(
      200,
      R"({"secretId":"s","versionNumber":3,"stages":["CURRENT"],"metadata":{"a":"b"},)"
      R"("secretBundleContent":{"contentType":"BASE64","content":"aHVudGVyMg=="}})",
      {{"zvk-request-id", "req-7"}, {"etag", "e-7"}}));

  auto [response, err] =
      client_->GetSecretBundle(ctx_, Request("zrid1.vaultsecret.zr1.phx.secret1"));
  ASSERT_TRUE(err.ok()) << err;

  std::vector<sdk::RecordedRequest> requests = transport_->Requests();
  // Exactly one recorded request shows a successful answer leads to no second call.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].request_uri,
            "/20190301/secretbundles/zrid1.vaultsecret.zr1.phx.secret1?stage=CURRENT");
  EXPECT_THAT(requests[0].url, StartsWith("https://secrets.vaults.us-phoenix-1.zri."));
  // The keyId value comes from the test provider, so finding it in the Authorization header shows
  // the request passed through signing.
  EXPECT_THAT(requests[0].header.Get("Authorization"), HasSubstr("keyId=\"ST$token\""));

  ASSERT_TRUE(response.SecretBundle.SecretBundleContent.has_value());
  EXPECT_EQ(response.SecretBundle.SecretBundleContent->ContentType.value_or(""), "BASE64");
  EXPECT_EQ(response.SecretBundle.SecretBundleContent->Content.value_or(""), "aHVudGVyMg==");
  EXPECT_EQ(response.ZvkRequestId.value_or(""), "req-7");
  EXPECT_EQ(response.Etag.value_or(""), "e-7");
  // The record's text may reach a log: never with the secret in it.
  EXPECT_THAT(response.String(), Not(HasSubstr("aHVudGVyMg")));
  EXPECT_THAT(response.String(), HasSubstr("req-7"));
  // The body the transport handed out must be closed, here on success and below on the error path.
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// A bundle without secretBundleContent leaves the optional empty rather than holding empty
// content.
TEST_F(SecretsClientTest, AnswerWithoutContentLeavesItAbsent) {
  transport_->Push(sdk::FakeTransport::Response(200, R"({"secretId":"s"})"));
  auto [response, err] = client_->GetSecretBundle(ctx_, Request("s"));
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_FALSE(response.SecretBundle.SecretBundleContent.has_value());
}

// A 404 with a JSON error body becomes a service error carrying the HTTP status and the body's
// code. The request id header still reaches the response, and the single recorded request shows
// the 404 was not retried.
TEST_F(SecretsClientTest, ErrorStatusIsAServiceErrorAfterOneAttempt) {
  transport_->Push(sdk::FakeTransport::Response(
      404, R"({"code":"NotAuthorizedOrNotFound","message":"secret not found"})",
      {{"zvk-request-id", "req-404"}, {"Content-Type", "application/json"}}));
  auto [response, err] = client_->GetSecretBundle(ctx_, Request("missing"));
  ASSERT_FALSE(err.ok());
  auto service = sdk::IsServiceError(err);
  ASSERT_TRUE(service.has_value()) << err;
  EXPECT_EQ(service->GetHTTPStatusCode(), 404);
  EXPECT_EQ(service->GetCode(), "NotAuthorizedOrNotFound");
  EXPECT_EQ(response.ZvkRequestId.value_or(""), "req-404");
  EXPECT_EQ(transport_->Requests().size(), 1u);
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// Ids containing a slash, or equal to "." or "..", would change the path the id is placed in. They
// are refused with InvalidArgument and an exact message.
TEST_F(SecretsClientTest, SecretIdsThatWouldRetargetThePathAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "invalid secretId: must not contain \"/\""},
      {"../vaults", "invalid secretId: must not contain \"/\""},
      {"..", "invalid secretId: must not be \".\" or \"..\""},
      {".", "invalid secretId: must not be \".\" or \"..\""},
  };
  for (const auto& [id, message] : cases) {
    auto [response, err] = client_->GetSecretBundle(ctx_, Request(id));
    EXPECT_EQ(err.code(), absl::StatusCode::kInvalidArgument) << id;
    EXPECT_EQ(err.message(), message) << id;
  }
  // An empty id is the request layer's to refuse.
  EXPECT_THAT(std::string(client_->GetSecretBundle(ctx_, Request("")).error.message()),
              HasSubstr("SecretId"));
  // None of the refused calls reached the transport, so validation happens before anything is
  // sent.
  EXPECT_TRUE(transport_->Requests().empty());
}

}  // namespace
}  // namespace tolvex::secrets
