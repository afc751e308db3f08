/*
 * Tests for the instance-agent poller and internal clients, run against a fake transport and a
 * recording sleeper so that no network or real waiting is involved. The fixture builds both
 * clients from one test provider. Each test queues replies or installs a handler, makes a call,
 * and checks the recorded request (method, URL, headers, body) along with the decoded response or
 * error. Table-driven tests swap in a fresh transport per case through SetHTTPClient, so request
 * counts and body-close checks cover only that case. Retries are checked through the sleeper's
 * recorded durations rather than elapsed time.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/zri/instanceagent/instanceagent.h"
#include "base/sleeper.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/common/service_error.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"

namespace tolvex::instanceagent {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// This is the host both clients are expected to derive from the test provider's region.
constexpr char kPhoenixHost[] = "https://instance-agent.us-phoenix-1.zri.zembracloud.example";
// A fixed command id, reused for path, URL and decoded-id checks.
constexpr char kCommandId[] = "zrid1.instanceagentcommand.zr1.phx.abc";

using sdk::fakes::TestKey;
using sdk::fakes::TestProvider;

class ClientTest : public ::testing::Test {
 protected:
  // Both clients share one transport and one sleeper, so requests from either show up in
  // transport_->Requests(). A failed Create ends SetUp through ASSERT_TRUE.
  void SetUp() override {
    ClientOptions options;
    options.dispatcher = transport_;
    options.sleeper = sleeper_;
    auto poller = ComputeInstanceAgentPollerClient::Create(provider_, options);
    ASSERT_TRUE(poller.ok()) << poller.status();
    poller_ = *std::move(poller);
    auto internal = ComputeInstanceAgentInternalClient::Create(provider_, options);
    ASSERT_TRUE(internal.ok()) << internal.status();
    internal_ = *std::move(internal);
  }

  // A minimal valid poll query. The URL checks depend on these three values and on their order:
  // compartmentId, instanceId, limit.
  PollInstanceAgentCommandsRequest PollRequest() {
    PollInstanceAgentCommandsRequest request;
    request.CompartmentId = "zrid1.compartment.zr1..c";
    request.InstanceId = "zrid1.instance.zr1.phx.i";
    request.Limit = 10;
    return request;
  }

  // Expects exactly one recorded request and returns it. If none was recorded, it returns an empty
  // record, so later checks fail instead of reading from an empty vector.
  sdk::RecordedRequest OnlyRequest() {
    std::vector<sdk::RecordedRequest> requests = transport_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? sdk::RecordedRequest{} : requests.front();
  }

  std::shared_ptr<TestProvider> provider_ = std::make_shared<TestProvider>();
  std::shared_ptr<sdk::FakeTransport> transport_ = std::make_shared<sdk::FakeTransport>();
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  std::unique_ptr<ComputeInstanceAgentPollerClient> poller_;
  std::unique_ptr<ComputeInstanceAgentInternalClient> internal_;
  // A background context is used for every call.
  base::ContextPtr ctx_ = base::Context::Background();
};

// ------------------------------------------------------------------------------ creation

TEST_F(ClientTest, HostComesFromTheProvidersRegion) {
  // Both clients build the same host from the provider's region. The base path is the version
  // segment that starts every request URI.
  EXPECT_EQ(poller_->Host(), kPhoenixHost);
  EXPECT_EQ(internal_->Host(), kPhoenixHost);
  EXPECT_EQ(poller_->BaseClient().BasePath, "20180530");
  // SetRegion changes only the client it is called on, so the poller keeps its original host.
  internal_->SetRegion("eu-lisbon-1");
  EXPECT_EQ(internal_->Host(), "https://instance-agent.eu-lisbon-1.zri.zembracloud.example");
  EXPECT_EQ(poller_->Host(), kPhoenixHost);
}

TEST_F(ClientTest, InvalidProviderFailsCreation) {
  // Making the provider's tenancy lookup fail makes Create fail, with the provider's message
  // appended to a fixed prefix.
  provider_->tenancy_error = absl::NotFoundError("no tenancy");
  auto poller = ComputeInstanceAgentPollerClient::Create(provider_, {.dispatcher = transport_});
  ASSERT_FALSE(poller.ok());
  EXPECT_EQ(poller.status().message(), "can not create client, bad configuration: no tenancy");
  auto internal = ComputeInstanceAgentInternalClient::Create(provider_, {.dispatcher = transport_});
  ASSERT_FALSE(internal.ok());
  EXPECT_THAT(std::string(internal.status().message()),
              StartsWith("can not create client, bad configuration: "));
  // A null provider is refused too.
  EXPECT_FALSE(ComputeInstanceAgentPollerClient::Create(nullptr).ok());
}

// ------------------------------------------------------------------------------ poll

TEST_F(ClientTest, PollSendsTheQueryAndDecodesTheReply) {
  // One queued reply: a single command plus fast-polling info, with etag and request-id headers
  // that must be copied into the response.
  transport_->Push(sdk::FakeTransport::Response(
      200,
      R"({"commands":[{"instanceAgentCommandId":"zrid1.cmd.a","timeCreated":"2024-05-01T10:00:00Z",)"
      R"("deliveryState":"VISIBLE","timeDeliveryStateUpdated":"2024-05-01T10:00:00Z",)"
      R"("isCanceled":false}],"fastPollingInfo":{"maxParallelCommandsAllowed":8}})",
      {{"etag", "e1"}, {"zvk-request-id", "req/svc"}, {"Content-Type", "application/json"}}));

  auto [response, err] = poller_->PollInstanceAgentCommands(ctx_, PollRequest());
  ASSERT_TRUE(err.ok()) << err;

  sdk::RecordedRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "GET");
  // The query is built from the request's members in order, so a Limit of 10 appears last as
  // limit=10.
  EXPECT_EQ(sent.url, std::string(kPhoenixHost) +
                          "/20180530/instanceAgentPollCommands?compartmentId=zrid1.compartment."
                          "zr1..c&instanceId=zrid1.instance.zr1.phx.i&limit=10");
  // No request id was given, so one is generated as 32 lower-case hex digits.
  EXPECT_THAT(sent.header.Get("zvk-request-id"), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(sent.header.Get("Authorization"), HasSubstr("keyId=\"ST$token\""));
  // A GET sends no body.
  EXPECT_FALSE(sent.had_body);

  ASSERT_EQ(response.InstanceAgentPollCommandInfo.Commands.size(), 1u);
  EXPECT_EQ(response.InstanceAgentPollCommandInfo.Commands[0].InstanceAgentCommandId,
            "zrid1.cmd.a");
  // An isCanceled of false is kept as an engaged optional rather than dropped as absent.
  EXPECT_EQ(response.InstanceAgentPollCommandInfo.Commands[0].IsCanceled,
            std::optional<bool>(false));
  ASSERT_TRUE(response.InstanceAgentPollCommandInfo.FastPollingInfo.has_value());
  EXPECT_EQ(response.InstanceAgentPollCommandInfo.FastPollingInfo->MaxParallelCommandsAllowed,
            std::optional<int64_t>(8));
  EXPECT_EQ(response.Etag, std::optional<std::string>("e1"));
  EXPECT_EQ(response.ZvkRequestId, std::optional<std::string>("req/svc"));
  // The raw HTTP response is still reachable after decoding.
  ASSERT_NE(response.HTTPResponse(), nullptr);
  EXPECT_EQ(response.HTTPResponse()->status_code, 200);
  // The client closed the reply body after reading it.
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

TEST_F(ClientTest, PollWithoutLimitOrWithRequestIdSendsThemAsGiven) {
  // A handler answers the request instead of a queued reply. An empty commands array decodes to an
  // empty vector.
  transport_->SetHandler(
      [](sdk::HttpRequest&) { return sdk::FakeTransport::Response(200, R"({"commands":[]})"); });
  PollInstanceAgentCommandsRequest request = PollRequest();
  // An unset Limit leaves the limit parameter out of the query entirely.
  request.Limit.reset();
  request.ZvkRequestId = "mine";
  auto [response, err] = poller_->PollInstanceAgentCommands(ctx_, request);
  ASSERT_TRUE(err.ok()) << err;
  sdk::RecordedRequest sent = OnlyRequest();
  EXPECT_EQ(sent.request_uri,
            "/20180530/instanceAgentPollCommands?compartmentId=zrid1.compartment.zr1..c&"
            "instanceId=zrid1.instance.zr1.phx.i");
  // A request id supplied by the caller is sent as it is, and no id is generated.
  EXPECT_EQ(sent.header.Get("zvk-request-id"), "mine");
  EXPECT_TRUE(response.InstanceAgentPollCommandInfo.Commands.empty());
}

TEST_F(ClientTest, PollFailuresKeepTheirKind) {
  // Each case names the expected error kind: the transport flag, the service status and code (0
  // when no service error is expected), the raw HTTP status (0 when there is no HTTP response) and
  // a substring of the message.
  struct Case {
    std::string name;
    absl::StatusOr<sdk::HttpResponse> reply;
    bool transport = false;
    int service_status = 0;  // 0: no service error
    std::string service_code;
    int raw_status = 0;  // 0: no raw response
    std::string error;
  };
  // A 404 with JSON gives the full service-error text. A 500 with HTML becomes a BadErrorResponse
  // service error. Connect and DNS failures are transport errors with no response. A 200 with a
  // malformed, empty or incomplete body fails decoding but keeps the raw 200 and is not a service
  // error.
  const Case cases[] = {
      {"404",
       sdk::FakeTransport::Response(
           404, R"({"code":"NotAuthorizedOrNotFound","message":"Authorization failed"})",
           {{"zvk-request-id", "rid-404"}}),
       false, 404, "NotAuthorizedOrNotFound", 404,
       "Service error:NotAuthorizedOrNotFound. Authorization failed. http status code: 404. "
       "Zvk request id: rid-404"},
      {"429", sdk::FakeTransport::Response(429, R"({"code":"TooManyRequests","message":"slow"})"),
       false, 429, "TooManyRequests", 429, "http status code: 429"},
      {"500 without JSON", sdk::FakeTransport::Response(500, "<html>oops</html>"), false, 500,
       "BadErrorResponse", 500, "Failed to parse json from response body due to:"},
      {"connection refused",
       sdk::TransportError(sdk::TransportErrorKind::kConnect, "connection refused"), true, 0, "", 0,
       "connection refused"},
      {"name resolution", sdk::TransportError(sdk::TransportErrorKind::kDns, "no such host"), true,
       0, "", 0, "no such host"},
      {"malformed JSON", sdk::FakeTransport::Response(200, R"({"commands": [)"), false, 0, "", 200,
       "parse error"},
      {"empty body", sdk::FakeTransport::Response(200, ""), false, 0, "", 200, "parse error"},
      {"missing mandatory member", sdk::FakeTransport::Response(200, R"({"commands":[{}]})"), false,
       0, "", 200, R"(mandatory member "instanceAgentCommandId")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport per case keeps the request count and the body-close check limited to this
    // case.
    transport_ = std::make_shared<sdk::FakeTransport>();
    poller_->SetHTTPClient(transport_);
    transport_->Push(c.reply);

    auto [response, err] = poller_->PollInstanceAgentCommands(ctx_, PollRequest());
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(std::string(err.message()), HasSubstr(c.error));
    EXPECT_EQ(sdk::IsTransportError(err), c.transport);
    std::optional<sdk::ServiceError> service = sdk::IsServiceError(err);
    EXPECT_EQ(service.has_value(), c.service_status != 0);
    // Status and code are compared only when a service error was expected and found.
    if (service) {
      EXPECT_EQ(service->GetHTTPStatusCode(), c.service_status);
      EXPECT_EQ(service->GetCode(), c.service_code);
    }
    if (c.raw_status == 0) {
      EXPECT_EQ(response.HTTPResponse(), nullptr);
    } else {
      ASSERT_NE(response.HTTPResponse(), nullptr);
      EXPECT_EQ(response.HTTPResponse()->status_code, c.raw_status);
    }
    // One attempt only, and every body closed.
    EXPECT_EQ(transport_->Requests().size(), 1u);
    EXPECT_TRUE(transport_->AllBodiesClosed());
  }
}

TEST_F(ClientTest, FailedPollStillCarriesTheRequestId) {
  // The 503's request-id header is decoded into the response and is also carried inside the
  // service error.
  transport_->Push(sdk::FakeTransport::Response(503, R"({"code":"Unavailable","message":"m"})",
                                                {{"zvk-request-id", "rid-503"}}));
  auto [response, err] = poller_->PollInstanceAgentCommands(ctx_, PollRequest());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(response.ZvkRequestId, std::optional<std::string>("rid-503"));
  EXPECT_EQ(sdk::IsServiceError(err)->GetZvkRequestID(), "rid-503");
}

// ------------------------------------------------------------------------------ ack

TEST_F(ClientTest, AckRetryTokenIsGeneratedOnlyWhenMissing) {
  // Absent and empty tokens must both be replaced by a generated token. Only a non-empty token
  // passes through unchanged.
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::optional<std::string> want;  // nullopt: a generated one
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"given", std::string("caller-token-1"), std::string("caller-token-1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<sdk::FakeTransport>();
    internal_->SetHTTPClient(transport_);
    transport_->Push(sdk::FakeTransport::Response(200, "", {{"zvk-request-id", "ack-rid"}}));
    AckInstanceAgentCommandRequest request;
    request.InstanceAgentCommandId = kCommandId;
    request.AckInstanceAgentCommandDetails.InstanceId = "zrid1.instance.i";
    request.ZvkRetryToken = c.token;

    auto [response, err] = internal_->AckInstanceAgentCommand(ctx_, request);
    ASSERT_TRUE(err.ok()) << err;
    EXPECT_EQ(response.ZvkRequestId, std::optional<std::string>("ack-rid"));
    std::string sent = OnlyRequest().header.Get("zvk-retry-token");
    if (c.want) {
      EXPECT_EQ(sent, *c.want);
    } else {
      // A generated token is 32 letters or digits.
      EXPECT_THAT(sent, MatchesRegex("[a-zA-Z0-9]{32}"));
    }
  }
}

TEST_F(ClientTest, AckBodyLeavesAnAbsentCancelFlagOut) {
  struct Case {
    std::optional<bool> for_cancel;
    std::string body;
  };
  // The optional cancel flag is written only when set, and false is sent explicitly rather than
  // omitted.
  const Case cases[] = {
      {std::nullopt, R"({"instanceId":"zrid1.instance.i"})"},
      {false, R"({"instanceId":"zrid1.instance.i","isAckForCancel":false})"},
      {true, R"({"instanceId":"zrid1.instance.i","isAckForCancel":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    transport_ = std::make_shared<sdk::FakeTransport>();
    internal_->SetHTTPClient(transport_);
    // A 204 with no body counts as a successful acknowledgement.
    transport_->Push(sdk::FakeTransport::Response(204));
    AckInstanceAgentCommandRequest request;
    request.InstanceAgentCommandId = kCommandId;
    // The aggregate initialisation follows member order: InstanceId, then IsAckForCancel.
    request.AckInstanceAgentCommandDetails = {"zrid1.instance.i", c.for_cancel};

    auto [response, err] = internal_->AckInstanceAgentCommand(ctx_, request);
    ASSERT_TRUE(err.ok()) << err;
    EXPECT_EQ(response.HTTPResponse()->status_code, 204);
    sdk::RecordedRequest sent = OnlyRequest();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.request_uri, std::string("/20180530/instanceAgentCommandExecutions/") +
                                    kCommandId + "/actions/ack");
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header.Get("Content-Type"), "application/json");
    // Content-Length matches the serialized body; for the first case that is 33 bytes.
    EXPECT_EQ(sent.header.Get("Content-Length"), std::to_string(c.body.size()));
    // A body hash header is sent along with the JSON body.
    EXPECT_FALSE(sent.header.Get("x-content-sha256").empty());
  }
}

// ------------------------------------------------------------------------------ content

TEST_F(ClientTest, ContentInfoGetsTheCommandsContent) {
  // In this reply textSha256 and output are null. The source still decodes as the TEXT variant,
  // and output stays a null pointer.
  transport_->Push(sdk::FakeTransport::Response(
      200,
      R"({"instanceAgentCommandId":"zrid1.instanceagentcommand.zr1.phx.abc","compartmentId":"c",)"
      R"("content":{"source":{"sourceType":"TEXT","text":"echo hi","textSha256":null},)"
      R"("output":null},"executionTimeOutInSeconds":30})",
      {{"etag", "content-etag"}}));
  GetInstanceAgentCommandContentInfoRequest request;
  request.InstanceAgentCommandId = kCommandId;

  auto [response, err] = internal_->GetInstanceAgentCommandContentInfo(ctx_, request);
  ASSERT_TRUE(err.ok()) << err;
  sdk::RecordedRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, std::string(kPhoenixHost) + "/20180530/instanceAgentCommands/" + kCommandId +
                          "/contentInfo");
  const InstanceAgentCommandContentInfo& info = response.InstanceAgentCommandContentInfo;
  EXPECT_EQ(info.InstanceAgentCommandId, kCommandId);
  ASSERT_NE(info.Content.Source, nullptr);
  EXPECT_EQ(info.Content.Source->Kind(), VariantKind::kText);
  EXPECT_EQ(info.Content.Output, nullptr);
  EXPECT_EQ(info.ExecutionTimeOutInSeconds, std::optional<int64_t>(30));
  EXPECT_EQ(response.Etag, std::optional<std::string>("content-etag"));
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

TEST_F(ClientTest, EmptyCommandIdIsRefusedBeforeSending) {
  // InstanceAgentCommandId is left empty, so the call fails validation before anything reaches the
  // transport.
  GetInstanceAgentCommandContentInfoRequest request;
  auto [response, err] = internal_->GetInstanceAgentCommandContentInfo(ctx_, request);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(std::string(err.message()), HasSubstr("value cannot be empty"));
  EXPECT_TRUE(transport_->Requests().empty());
}

// ------------------------------------------------------------------------------ update

UpdateInstanceAgentCommandExecutionRequest UpdateRequest() {
  // Builds an update with a TEXT output whose Message contains quotes and whose Text contains '<',
  // so the body test can check escaping.
  UpdateInstanceAgentCommandExecutionRequest request;
  request.InstanceAgentCommandId = kCommandId;
  auto output = std::make_shared<InstanceAgentCommandExecutionOutputViaTextDetails>();
  output->ExitCode = 0;
  output->Message = R"({"execExitCode":0,"runtime":"5ms"})";
  output->Text = "a<b";
  request.UpdateInstanceAgentCommandExecutionDetails.LifecycleState =
      std::string(kLifecycleStateSucceeded);
  request.UpdateInstanceAgentCommandExecutionDetails.OutputContent = output;
  request.UpdateInstanceAgentCommandExecutionDetails.InstanceId = "zrid1.instance.i";
  return request;
}

TEST_F(ClientTest, UpdateSendsTheSortedBody) {
  transport_->Push(sdk::FakeTransport::Response(200));
  auto [response, err] = internal_->UpdateInstanceAgentCommandExecution(ctx_, UpdateRequest());
  ASSERT_TRUE(err.ok()) << err;
  sdk::RecordedRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.request_uri,
            std::string("/20180530/instanceAgentCommandExecutions/") + kCommandId);
  EXPECT_EQ(sent.body,
            R"({"instanceId":"zrid1.instance.i","lifecycleState":"SUCCEEDED","outputContent":)"
            R"({"exitCode":0,"message":"{\"execExitCode\":0,\"runtime\":\"5ms\"}",)"
            R"("outputType":"TEXT","text":"a\u003cb"}})");
  // A retry token is generated even without a retry policy. No If-Match header is sent while
  // IfMatch is unset.
  EXPECT_THAT(sent.header.Get("zvk-retry-token"), MatchesRegex("[a-zA-Z0-9]{32}"));
  EXPECT_FALSE(sent.header.Has("If-Match"));
}

TEST_F(ClientTest, UpdateMakesOneAttemptWithoutPolicy) {
  // Two replies are queued but only the first is used. With no retry policy, the 503 is returned
  // after one attempt and nothing sleeps.
  transport_->Push(sdk::FakeTransport::Response(503, R"({"code":"Unavailable","message":"m"})"));
  transport_->Push(sdk::FakeTransport::Response(200));
  auto [response, err] = internal_->UpdateInstanceAgentCommandExecution(ctx_, UpdateRequest());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(sdk::IsServiceError(err)->GetHTTPStatusCode(), 503);
  EXPECT_EQ(transport_->Requests().size(), 1u);
  EXPECT_TRUE(sleeper_->Sleeps().empty());
}

TEST_F(ClientTest, UpdateFollowsTheRequestsPolicyWithOneRetryToken) {
  // Three 503s come first and then a 200, so success needs the fourth attempt, which the policy's
  // limit of 4 allows.
  for (int i = 0; i < 3; ++i) {
    transport_->Push(sdk::FakeTransport::Response(503, R"({"code":"Unavailable","message":"m"})"));
  }
  transport_->Push(sdk::FakeTransport::Response(200, "", {{"zvk-request-id", "last"}}));
  UpdateInstanceAgentCommandExecutionRequest request = UpdateRequest();
  request.IfMatch = "etag-9";
  // The policy allows at most 4 attempts. It retries on any error or any non-2xx status, treating
  // a missing response as status 0. Its wait starts at 5 seconds and doubles with each attempt.
  request.RequestMetadata.RetryPolicy = sdk::RetryPolicy{
      4,
      [](const sdk::ZRIResponse* r, const absl::Status& e, uint64_t) {
        if (!e.ok()) return true;
        int status = r && r->HTTPResponse() ? r->HTTPResponse()->status_code : 0;
        return status < 200 || status > 299;
      },
      [](const sdk::ZRIResponse*, const absl::Status&, uint64_t attempt) -> base::Duration {
        // Attempt 1 gives 5s, attempt 2 gives 10s and attempt 3 gives 20s. No wait follows the
        // successful fourth attempt.
        return std::chrono::seconds(5) * (1 << (attempt - 1));
      }};

  auto [response, err] = internal_->UpdateInstanceAgentCommandExecution(ctx_, request);
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(response.ZvkRequestId, std::optional<std::string>("last"));
  std::vector<sdk::RecordedRequest> sent = transport_->Requests();
  ASSERT_EQ(sent.size(), 4u);
  // The token generated for the first attempt must be reused unchanged on every retry, together
  // with the same If-Match header and the same body.
  const std::string token = sent[0].header.Get("zvk-retry-token");
  EXPECT_THAT(token, MatchesRegex("[a-zA-Z0-9]{32}"));
  for (const sdk::RecordedRequest& r : sent) {
    EXPECT_EQ(r.header.Get("zvk-retry-token"), token);
    EXPECT_EQ(r.header.Get("If-Match"), "etag-9");
    EXPECT_EQ(r.body, sent[0].body);
  }
  // There are exactly three waits, one before each retry.
  EXPECT_EQ(sleeper_->Sleeps(),
            (std::vector<base::Duration>{std::chrono::seconds(5), std::chrono::seconds(10),
                                         std::chrono::seconds(20)}));
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// ------------------------------------------------------------------------------ hosts

TEST_F(ClientTest, RequestsGoToTheHostSetLast) {
  // A handler is used because the loop makes one call per case.
  transport_->SetHandler(
      [](sdk::HttpRequest&) { return sdk::FakeTransport::Response(200, R"({"commands":[]})"); });
  struct Case {
    std::string host;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", "https://127.0.0.1:8443/20180530/"},
      {"http://localhost:19000", "http://localhost:19000/20180530/"},
      {"https://iaas.us-phoenix-1.zembracloud.example",
       "https://iaas.us-phoenix-1.zembracloud.example/20180530/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    poller_->SetHost(c.host);
    // Host() returns the value exactly as it was set, without the added scheme.
    EXPECT_EQ(poller_->Host(), c.host);
    auto [response, err] = poller_->PollInstanceAgentCommands(ctx_, PollRequest());
    ASSERT_TRUE(err.ok()) << err;
    EXPECT_THAT(transport_->Requests().back().url, StartsWith(c.want_prefix));
  }
}

TEST_F(ClientTest, HostChangesDuringCallsReachEachRequestWhole) {
  // A second thread keeps flipping the host between a and b while 40 polls run.
  transport_->SetHandler(
      [](sdk::HttpRequest&) { return sdk::FakeTransport::Response(200, R"({"commands":[]})"); });
  const std::string a = "https://main.example", b = "https://fallback.example";
  poller_->SetHost(a);
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    // The loop runs until the main thread sets done after its polls.
    for (int i = 0; !done.load(); ++i) poller_->SetHost(i % 2 == 0 ? a : b);
  });
  for (int i = 0; i < 40; ++i) {
    auto [response, err] = poller_->PollInstanceAgentCommands(ctx_, PollRequest());
    EXPECT_TRUE(err.ok()) << err;
  }
  done = true;
  switcher.join();
  // Every URL must start with one complete host followed by the base path, never a mix of the two
  // hosts.
  for (const sdk::RecordedRequest& r : transport_->Requests()) {
    EXPECT_TRUE(r.url.starts_with(a + "/20180530/") || r.url.starts_with(b + "/20180530/"))
        << r.url;
  }
}

}  // namespace
}  // namespace tolvex::instanceagent
