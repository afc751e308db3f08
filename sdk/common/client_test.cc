/*
 * Tests the base client and the operation layer against fake transports. They cover request
 * preparation, errors that stop a call before sending, signing, and transport and service
 * failures. They also cover credential masking in the SDK log, how far bodies are buffered for the
 * log, construction from a provider, and RunOperation's marshalling, decoding, body closing and
 * retries. The fixture builds one client over a verbose capturing logger, a fake clock, a
 * recording sleeper and a FakeTransport that replays pushed responses and records what was sent;
 * most tests copy that client and change one field.
 */
#include "sdk/common/client.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/sleeper.h"
#include "sdk/common/operation.h"
#include "sdk/common/service_error.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/version.h"

namespace tolvex::sdk {
namespace {

// The key is generated on first use and reused, so signing tests do not each pay for generating
// one.
const RSAPrivateKey& TestKey() {
  static const RSAPrivateKey key = *RSAPrivateKey::Generate(2048);
  return key;
}

// AuthType fails unless obo is set, and TenancyZRID fails when tenancy_error is set; these are the
// two switches the construction tests use. The key id carries a security token so masking can be
// checked.
class TestProvider final : public ConfigurationProvider {
 public:
  absl::StatusOr<std::string> KeyID() override { return std::string("ST$secret-token"); }
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override { return TestKey(); }
  absl::StatusOr<AuthConfig> AuthType() override {
    if (obo) return AuthConfig{std::string(kInstancePrincipalDelegationToken), true, *obo};
    return absl::UnimplementedError("unsupported, keep the interface");
  }
  absl::StatusOr<std::string> KeyFingerprint() override { return std::string("aa:bb"); }
  absl::StatusOr<std::string> Region() override { return std::string("us-seattle-1"); }
  absl::StatusOr<std::string> TenancyZRID() override {
    if (!tenancy_error.ok()) return tenancy_error;
    return std::string("zrid1.tenancy.zr1..t");
  }
  absl::StatusOr<std::string> UserZRID() override { return std::string(""); }

  std::optional<std::string> obo;
  absl::Status tenancy_error;
};

class ClientTest : public ::testing::Test {
 protected:
  // The client uses the fixture's clock, logger and sleeper, so Date headers, captured log lines
  // and retry waits are all observable.
  ClientTest() {
    client_ = NewBaseClient(DefaultRequestSigner(provider_), transport_);
    client_.Host = "instance-agent.us-seattle-1.zri.zembra.test";
    client_.BasePath = "20180530";
    client_.Clock = &clock_;
    client_.Logger = log_;
    client_.Sleeper = sleeper_;
  }

  // Requests take the fixture's clock, the same one the client uses for Date.
  HttpRequest Request(std::string method, std::string path) {
    return MakeDefaultHTTPRequest(method, path, clock_);
  }
  // Matches a substring of any captured log line.
  bool LogHas(std::string_view needle) const {
    for (const std::string& line : log_->Captured()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  base::FakeClock clock_;
  base::ContextPtr ctx_ = base::Context::Background(clock_);
  std::shared_ptr<TestProvider> provider_ = std::make_shared<TestProvider>();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<SdkLogger> log_ = SdkLogger::Capturing(SdkLogLevel::kVerbose);
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  BaseClient client_;
};

// The second case already has the base path, so it is not added again. The third keeps a Host with
// its own scheme and port, and cleans "//a/./b/../c/" to "/a/c". The fourth shows an empty path
// giving only the base path.
TEST_F(ClientTest, PreparesHostPathAndHeaders) {
  struct Case {
    std::string host, base_path, path, want_url;
  };
  const std::vector<Case> cases = {
      {"instance-agent.test", "20180530", "/instanceAgentPollCommands",
       "https://instance-agent.test/20180530/instanceAgentPollCommands"},
      {"instance-agent.test", "20180530", "/20180530/instanceAgentPollCommands",
       "https://instance-agent.test/20180530/instanceAgentPollCommands"},
      {"http://localhost:19000", "20180530", "//a/./b/../c/",
       "http://localhost:19000/20180530/a/c"},
      {"https://auth.test", "v1/x509", "", "https://auth.test/v1/x509"},
  };
  for (const Case& c : cases) {
    BaseClient client = client_;
    client.Host = c.host;
    client.BasePath = c.base_path;
    HttpRequest r = Request("GET", c.path);
    ASSERT_TRUE(client.PrepareRequest(r).ok());
    EXPECT_EQ(r.url.String(), c.want_url) << c.host << " " << c.path;
  }
  HttpRequest r = Request("GET", "/x");
  // Advancing the fake clock shows that the Date header follows the client's Clock.
  clock_.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(client_.PrepareRequest(r).ok());
  EXPECT_EQ(r.header.Get("User-Agent"), DefaultUserAgent());
  EXPECT_EQ(r.header.Get("Date"), "Tue, 14 Nov 2023 22:14:21 GMT");
  EXPECT_EQ(client_.Endpoint(), "https://instance-agent.us-seattle-1.zri.zembra.test");
}

TEST_F(ClientTest, DefaultUserAgentForm) {
  std::string ua = DefaultUserAgent();
  EXPECT_TRUE(ua.starts_with("Zembra-CloudSDK/27.0.0 (linux/")) << ua;
  EXPECT_TRUE(ua.ends_with(")")) << ua;
  EXPECT_NE(ua.find("; "), std::string::npos) << ua;
}

// Each setup breaks one step before the dispatcher, so the shared transport must record no request
// across all three cases.
TEST_F(ClientTest, FailuresBeforeSendingSendNothing) {
  struct Case {
    std::string name;
    std::function<void(BaseClient&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank user agent", [](BaseClient& c) { c.UserAgent.clear(); },
       "user agent can not be blank"},
      {"invalid host", [](BaseClient& c) { c.Host = "https://bad host"; },
       "host is invalid. parse \"https://bad host\": invalid character in host name"},
      {"interceptor error",
       [](BaseClient& c) {
         c.Interceptor = [](HttpRequest&) { return absl::InternalError("intercepted"); };
       },
       "intercepted"},
  };
  for (const Case& c : cases) {
    BaseClient client = client_;
    c.setup(client);
    CallResult res = client.Call(ctx_, Request("GET", "/x"));
    EXPECT_EQ(Msg(res.error), c.want) << c.name;
    EXPECT_FALSE(res.response.has_value()) << c.name;
  }
  EXPECT_TRUE(transport_->Requests().empty());
}

// A POST with a body is signed over the body headers as well, which the Authorization headers list
// shows.
TEST_F(ClientTest, SignsAndSends) {
  transport_->Push(FakeTransport::Response(200, "{}"));
  HttpRequest r = Request("POST", "/instanceAgentCommandExecutions/c1/actions/ack");
  r.header.Set("Content-Type", "application/json");
  r.SetBytesBody(R"({"instanceId":"i"})");
  CallResult res = client_.Call(ctx_, std::move(r));
  ASSERT_TRUE(res.error.ok()) << res.error;
  ASSERT_EQ(transport_->Requests().size(), 1u);
  RecordedRequest sent = transport_->Requests()[0];
  EXPECT_EQ(sent.url,
            "https://instance-agent.us-seattle-1.zri.zembra.test/20180530/"
            "instanceAgentCommandExecutions/c1/actions/ack");
  EXPECT_EQ(sent.body, R"({"instanceId":"i"})");
  EXPECT_NE(sent.header.Get("Authorization")
                .find("headers=\"date (request-target) host content-length content-type "
                      "x-content-sha256\""),
            std::string::npos);
  CloseBodyIfValid(&*res.response);
}

// A transport failure is returned as an error without a response and is not a service error. It is
// also written to the log at info level with a trailing newline.
TEST_F(ClientTest, TransportErrorComesBackWithoutResponse) {
  transport_->Push(
      TransportError(TransportErrorKind::kConnect, "Get \"https://h\": connection refused"));
  CallResult res = client_.Call(ctx_, Request("GET", "/x"));
  EXPECT_FALSE(res.response.has_value());
  EXPECT_EQ(GetTransportErrorKind(res.error), TransportErrorKind::kConnect);
  EXPECT_FALSE(IsServiceError(res.error).has_value());
  EXPECT_TRUE(LogHas("Get \"https://h\": connection refused\n"));
}

// A 404 with a non-JSON body still yields a ServiceError with code BadErrorResponse, and the
// request id comes from the response header.
TEST_F(ClientTest, ErrorStatusGivesResponseAndServiceError) {
  transport_->Push(FakeTransport::Response(404, "not json", {{"zvk-request-id", "rid"}}));
  CallResult res = client_.Call(ctx_, Request("GET", "/x"));
  ASSERT_TRUE(res.response.has_value());
  EXPECT_EQ(res.response->status_code, 404);
  std::optional<ServiceError> err = IsServiceError(res.error);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->GetHTTPStatusCode(), 404);
  EXPECT_EQ(err->GetCode(), "BadErrorResponse");
  EXPECT_TRUE(err->GetMessage().starts_with("Failed to parse json from response body due to:"));
  EXPECT_EQ(err->GetZvkRequestID(), "rid");
  CloseBodyIfValid(&*res.response);
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// At verbose level the full request dump is logged, so this checks that neither the key id's token
// nor the delegation header value appears in any captured line.
TEST_F(ClientTest, DumpsMaskCredentials) {
  transport_->Push(FakeTransport::Response(200, "ok"));
  HttpRequest r = Request("GET", "/x");
  r.header.Set("zvk-obo-token", "obo-secret");
  CallResult res = client_.Call(ctx_, std::move(r));
  ASSERT_TRUE(res.error.ok());
  std::string all;
  for (const std::string& line : log_->Captured()) all += line;
  EXPECT_EQ(all.find("secret-token"), std::string::npos) << all;
  EXPECT_EQ(all.find("obo-secret"), std::string::npos) << all;
  EXPECT_NE(all.find("keyId=\"ST$<redacted>\""), std::string::npos) << all;
  CloseBodyIfValid(&*res.response);
}

// A stream of `size` bytes that counts what has been taken from it.
class CountingStream final : public BodyReader {
 public:
  explicit CountingStream(size_t size) : size_(size) {}
  // Fills the buffer with 'x' and returns 0 once size bytes have been handed out. read_ is the
  // running total the transport inspects.
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, size_ - read_);
    std::memset(buf, 'x', take);
    read_ += take;
    return take;
  }
  absl::Status Close() override {
    closed_ = true;
    return absl::OkStatus();
  }
  size_t read_ = 0;
  bool closed_ = false;

 private:
  size_t size_;
};

// Notes how much of the body had been read when the request reached the transport.
class PeekingTransport final : public HTTPRequestDispatcher {
 public:
  // read_before_send is taken before this transport reads anything, so it counts only what the
  // client peeked. The full read then shows whether the peeked bytes were replayed.
  absl::StatusOr<HttpResponse> Do(HttpRequest& request) override {
    read_before_send = stream->read_;
    absl::StatusOr<std::string> body = ReadAll(*request.body);
    if (!body.ok()) return body.status();
    received = body->size();
    return FakeTransport::Response(200);
  }
  std::shared_ptr<CountingStream> stream;
  size_t read_before_send = 0;
  size_t received = 0;
};

// want_read_before_send is what the client peeked. A small body is read whole. Exactly cap bytes
// are read, followed by a zero read confirming the end. Nothing is read when the declared length
// is above the cap. An unknown-length stream gives cap + 1, the one byte past the cap that proves
// it is longer.
TEST_F(ClientTest, RequestBodiesAreBufferedForTheLogOnlyUpToTheCap) {
  struct Case {
    std::string name;
    size_t size;
    int64_t declared_length;  // 0: unknown
    size_t want_read_before_send;
    bool want_dumped;
  };
  const size_t cap = kMaxBodyLenForDebug;
  const std::vector<Case> cases = {
      {"small body of known length", 1000, 1000, 1000, true},
      {"exactly the cap", cap, static_cast<int64_t>(cap), cap, true},
      {"known length above the cap", cap + 1, static_cast<int64_t>(cap) + 1, 0, false},
      {"unknown length below the cap", 500, 0, 500, true},
      {"unknown length above the cap", 5 * cap, 0, cap + 1, false},
  };
  for (const Case& c : cases) {
    auto log = SdkLogger::Capturing(SdkLogLevel::kVerbose);
    auto transport = std::make_shared<PeekingTransport>();
    transport->stream = std::make_shared<CountingStream>(c.size);
    BaseClient client = client_;
    client.HTTPClient = transport;
    client.Logger = log;
    // Uploads sign without reading the body.
    client.Signer = *NewSignerFromZRIRequestSigner(client.Signer, NeverHashBody);
    HttpRequest r = Request("PUT", "/o");
    r.body = transport->stream;
    r.content_length = c.declared_length;
    CallResult res = client.Call(ctx_, std::move(r));
    ASSERT_TRUE(res.error.ok()) << c.name << ": " << res.error;
    EXPECT_EQ(transport->read_before_send, c.want_read_before_send) << c.name;
    // received equal to size shows the prefix was replayed in front of the rest, with nothing
    // dropped or doubled.
    EXPECT_EQ(transport->received, c.size) << c.name;  // nothing lost or repeated
    bool dumped = false, too_big = false;
    for (const std::string& line : log->Captured()) {
      // A dump carrying the body ends with the stream's 'x' bytes; a run of 100 tells it from a
      // headers-only dump.
      if (line.starts_with("Dump Request ") && line.ends_with(std::string(100, 'x'))) dumped = true;
      if (line == "not dumping body too big\n") too_big = true;
    }
    EXPECT_EQ(dumped, c.want_dumped) << c.name;
    // Each case must log exactly one of a body dump and the "too big" note.
    EXPECT_EQ(too_big, !c.want_dumped) << c.name;
    CloseBodyIfValid(&*res.response);
  }
}

// With the log off, nothing is peeked before sending, and the transport still receives all 1000
// bytes.
TEST_F(ClientTest, NothingIsBufferedWhenTheLogIsOff) {
  auto transport = std::make_shared<PeekingTransport>();
  transport->stream = std::make_shared<CountingStream>(1000);
  BaseClient client = client_;
  client.HTTPClient = transport;
  client.Logger = SdkLogger::Capturing(SdkLogLevel::kNone);
  client.Signer = *NewSignerFromZRIRequestSigner(client.Signer, NeverHashBody);
  HttpRequest r = Request("PUT", "/o");
  r.body = transport->stream;
  CallResult res = client.Call(ctx_, std::move(r));
  ASSERT_TRUE(res.error.ok());
  EXPECT_EQ(transport->read_before_send, 0u);
  EXPECT_EQ(transport->received, 1000u);
}

// A response of cap + 10 bytes makes the peek incomplete, so no body is dumped. ReadAll still
// returns every byte, and closing it reaches the transport's body.
TEST_F(ClientTest, LargeResponseBodyIsNotDumpedButStaysWhole) {
  std::string big(kMaxBodyLenForDebug + 10, 'y');
  transport_->Push(FakeTransport::Response(200, big));
  CallResult res = client_.Call(ctx_, Request("GET", "/x"));
  ASSERT_TRUE(res.error.ok());
  EXPECT_EQ(*ReadAll(*res.response->body), big);
  bool dumped_body = false;
  for (const std::string& line : log_->Captured()) {
    if (line.starts_with("Dump Response") && line.find("yyyy") != std::string::npos) {
      dumped_body = true;
    }
  }
  EXPECT_FALSE(dumped_body);
  CloseBodyIfValid(&*res.response);
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// With SensitiveBodies set, neither body appears in any verbose log line, while the response body
// stays fully readable.
TEST_F(ClientTest, SensitiveBodiesAreNeverDumped) {
  client_.SensitiveBodies = true;
  transport_->Push(FakeTransport::Response(200, R"({"token":"jwt-secret"})"));
  HttpRequest r = Request("POST", "/x");
  r.SetBytesBody(R"({"certificate":"cert-body"})");
  CallResult res = client_.Call(ctx_, std::move(r));
  ASSERT_TRUE(res.error.ok());
  EXPECT_EQ(*ReadAll(*res.response->body), R"({"token":"jwt-secret"})");
  for (const std::string& line : log_->Captured()) {
    EXPECT_EQ(line.find("jwt-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("cert-body"), std::string::npos) << line;
  }
  CloseBodyIfValid(&*res.response);
}

// Without obo, AuthType fails, so no interceptor is installed. A tenancy error makes the provider
// invalid, and the error message is prefixed by the constructor.
TEST_F(ClientTest, NewClientWithConfig) {
  absl::StatusOr<BaseClient> ok = NewClientWithConfig(provider_, transport_);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->UserAgent, DefaultUserAgent());
  EXPECT_FALSE(ok->Interceptor);

  provider_->tenancy_error = absl::NotFoundError("tenancy configuration is missing from file");
  absl::StatusOr<BaseClient> bad = NewClientWithConfig(provider_, transport_);
  EXPECT_EQ(Msg(bad.status()),
            "can not create client, bad configuration: tenancy configuration is missing from file");
}

// The interceptor puts the token on the wire, and the replaced signer lists zvk-obo-token among
// the signed headers.
TEST_F(ClientTest, DelegationTokenIsSentAndSigned) {
  provider_->obo = "obo-123";
  absl::StatusOr<BaseClient> client = NewClientWithConfig(provider_, transport_);
  ASSERT_TRUE(client.ok());
  client->Host = "h.test";
  client->Logger = log_;
  transport_->Push(FakeTransport::Response(200));
  CallResult res = client->Call(ctx_, Request("GET", "/x"));
  ASSERT_TRUE(res.error.ok()) << res.error;
  RecordedRequest sent = transport_->Requests().at(0);
  EXPECT_EQ(sent.header.Get("zvk-obo-token"), "obo-123");
  EXPECT_NE(
      sent.header.Get("Authorization").find("headers=\"date (request-target) host zvk-obo-token\""),
      std::string::npos);
  CloseBodyIfValid(&*res.response);
}

// ------------------------------------------------------------------------- operations

struct AckDetails {
  std::optional<std::string> InstanceId;
  std::optional<bool> IsAckForCancel;
  // The table maps each member to its JSON name and mandatory flag for body marshalling.
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(AckDetails, InstanceId, .json = "instanceId", .mandatory = "true"),
        ZFIELD(AckDetails, IsAckForCancel, .json = "isAckForCancel", .mandatory = "false"),
    };
    return t;
  }
};

struct AckRequest {
  std::string CommandId;
  AckDetails Details;
  std::optional<std::string> ZvkRequestId;
  std::optional<std::string> ZvkRetryToken;
  sdk::RequestMetadata RequestMetadata;
  // CommandId fills the path placeholder named instanceAgentCommandId, Details becomes the JSON
  // body, and the two optional members become headers.
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(AckRequest, CommandId, .contributesTo = "path", .name = "instanceAgentCommandId",
               .mandatory = "true"),
        ZFIELD(AckRequest, Details, .contributesTo = "body", .mandatory = "true"),
        ZFIELD(AckRequest, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
        ZFIELD(AckRequest, ZvkRetryToken, .contributesTo = "header", .name = "zvk-retry-token"),
    };
    return t;
  }
};

struct Info {
  std::string Id;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(Info, Id, .json = "id")};
    return t;
  }
};

struct AckResponse : ZRIResponse {
  std::optional<Info> Body;
  std::optional<std::string> ZvkRequestId;
  // Body is decoded from the JSON response, and ZvkRequestId is read from the response header.
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(AckResponse, Body, .presentIn = "body"),
        ZFIELD(AckResponse, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
    };
    return t;
  }
};

struct GetObjectResponse : ZRIResponse {
  std::shared_ptr<BodyReader> Content;
  std::optional<int64_t> ContentLength;
  // A binary body is kept as a stream for the caller rather than decoded, and ContentLength is
  // parsed from the header.
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(GetObjectResponse, Content, .presentIn = "body", .encoding = "binary"),
        ZFIELD(GetObjectResponse, ContentLength, .presentIn = "header", .name = "content-length"),
    };
    return t;
  }
};

// {instanceAgentCommandId} is replaced by the field whose .name matches it.
constexpr char kAckPath[] = "/instanceAgentCommandExecutions/{instanceAgentCommandId}/actions/ack";

// The JSON body and the header are decoded into the response, FillRetryToken's value is sent as a
// header, and the body is closed once decoding is done.
TEST_F(ClientTest, OperationSuccessDecodesAndClosesTheBody) {
  transport_->Push(FakeTransport::Response(200, R"({"id":"c1"})", {{"zvk-request-id", "r1"}}));
  AckRequest req;
  req.CommandId = "c1";
  req.Details.InstanceId = "i1";
  FillRetryToken(req.ZvkRetryToken);
  OperationOutcome<AckResponse> out =
      RunOperation<AckResponse>(client_, ctx_, req, "POST", kAckPath);
  ASSERT_TRUE(out.error.ok()) << out.error;
  EXPECT_EQ(out.response.Body->Id, "c1");
  EXPECT_EQ(out.response.ZvkRequestId, "r1");
  EXPECT_EQ(out.response.HTTPResponse()->status_code, 200);
  RecordedRequest sent = transport_->Requests().at(0);
  EXPECT_EQ(sent.request_uri, "/20180530/instanceAgentCommandExecutions/c1/actions/ack");
  EXPECT_EQ(sent.body, R"({"instanceId":"i1"})");
  EXPECT_EQ(sent.header.Get("zvk-retry-token"), *req.ZvkRetryToken);
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// A 409 with a JSON error body gives the formatted service error message. The raw response and
// request id are kept, Body stays empty, and the body is still closed.
TEST_F(ClientTest, OperationFailureKeepsRawResponseAndRequestId) {
  transport_->Push(FakeTransport::Response(409, R"({"code":"Conflict","message":"no"})",
                                           {{"zvk-request-id", "r2"}}));
  AckRequest req;
  req.CommandId = "c1";
  req.Details.InstanceId = "i1";
  OperationOutcome<AckResponse> out =
      RunOperation<AckResponse>(client_, ctx_, req, "POST", kAckPath);
  EXPECT_EQ(Msg(out.error),
            "Service error:Conflict. no. http status code: 409. Zvk request id: r2");
  ASSERT_NE(out.response.HTTPResponse(), nullptr);
  EXPECT_EQ(out.response.HTTPResponse()->status_code, 409);
  EXPECT_EQ(out.response.ZvkRequestId, "r2");
  EXPECT_FALSE(out.response.Body.has_value());
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// A body that fails to decode yields an error, and the body is still closed.
TEST_F(ClientTest, OperationWithUndecodableBodyClosesIt) {
  transport_->Push(FakeTransport::Response(200, "<html>"));
  AckRequest req;
  req.CommandId = "c1";
  req.Details.InstanceId = "i1";
  OperationOutcome<AckResponse> out =
      RunOperation<AckResponse>(client_, ctx_, req, "POST", kAckPath);
  EXPECT_FALSE(out.error.ok());
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// An empty mandatory path value fails during marshalling, so no request is sent and there is no
// raw response.
TEST_F(ClientTest, MarshallingFailureSendsNothing) {
  AckRequest req;  // empty command id: no path value
  OperationOutcome<AckResponse> out =
      RunOperation<AckResponse>(client_, ctx_, req, "POST", kAckPath);
  EXPECT_EQ(Msg(out.error), "value cannot be empty for field CommandId in path");
  EXPECT_EQ(out.response.HTTPResponse(), nullptr);
  EXPECT_TRUE(transport_->Requests().empty());
}

// A binary response body stays open after RunOperation returns; only the caller's Close ends it.
TEST_F(ClientTest, StreamedResponseBodyIsLeftOpenForTheCaller) {
  transport_->Push(FakeTransport::Response(200, "object bytes", {{"Content-Length", "12"}}));
  struct GetObjectRequest {
    std::string Name = "o";
    static const FieldTable& Fields() {
      static const FieldTable t = {
          ZFIELD(GetObjectRequest, Name, .contributesTo = "path", .name = "objectName")};
      return t;
    }
  };
  OperationOutcome<GetObjectResponse> out =
      RunOperation<GetObjectResponse>(client_, ctx_, GetObjectRequest{}, "GET", "/o/{objectName}");
  ASSERT_TRUE(out.error.ok()) << out.error;
  EXPECT_FALSE(transport_->AllBodiesClosed());
  EXPECT_EQ(*ReadAll(*out.response.Content), "object bytes");
  EXPECT_EQ(out.response.ContentLength, 12);
  out.response.Content->Close().IgnoreError();
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// The policy allows 4 attempts and retries on any error. NextDuration gives 5 << (n - 1) seconds:
// n = 1 gives 5 s and n = 2 gives 10 s. The third attempt succeeds, so exactly two waits are
// recorded.
TEST_F(ClientTest, RequestPolicyRetriesWithFreshRequests) {
  transport_->Push(FakeTransport::Response(500, "{}"));
  transport_->Push(FakeTransport::Response(500, "{}"));
  transport_->Push(FakeTransport::Response(200, R"({"id":"c1"})"));
  AckRequest req;
  req.CommandId = "c1";
  req.Details.InstanceId = "i1";
  RetryPolicy p;
  p.MaximumNumberAttempts = 4;
  p.ShouldRetryOperation = [](const ZRIResponse*, const absl::Status& e, uint64_t) {
    return !e.ok();
  };
  p.NextDuration = [](const ZRIResponse*, const absl::Status&, uint64_t n) {
    return base::Duration(std::chrono::seconds(5LL << (n - 1)));
  };
  req.RequestMetadata.RetryPolicy = p;
  OperationOutcome<AckResponse> out =
      RunOperation<AckResponse>(client_, ctx_, req, "POST", kAckPath);
  ASSERT_TRUE(out.error.ok()) << out.error;
  std::vector<RecordedRequest> sent = transport_->Requests();
  ASSERT_EQ(sent.size(), 3u);
  // Each attempt gets its own request id.
  EXPECT_NE(sent[0].header.Get("zvk-request-id"), sent[1].header.Get("zvk-request-id"));
  EXPECT_EQ(sleeper_->Sleeps(),
            (std::vector<base::Duration>{std::chrono::seconds(5), std::chrono::seconds(10)}));
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

// In "/a/../../b" the first ".." pops a and the second is dropped because the path is rooted,
// giving "/b". "/./" keeps only the root "/".
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"/a/b/", "/a/b"},
                                         {"//a//b", "/a/b"},
                                         {"/a/../../b", "/b"},
                                         {"/./", "/"},
                                         {"/20180530/", "/20180530"}}) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tolvex::sdk
