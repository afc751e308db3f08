// Per-request CPU of the request layer: signing, building a typical request from its record,
// decoding a typical response, and one whole operation over an in-memory transport.
#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/context.h"
#include "sdk/common/client.h"
#include "sdk/common/marshal.h"
#include "sdk/common/operation.h"
#include "sdk/common/signer.h"
#include "sdk/common/testing/fake_transport.h"

namespace tolvex::sdk {
namespace {

// Generates one 2048-bit RSA key on the first call and returns that same key on every later call,
// so the costly generation happens once per process; benchmarks that call Key() before their loop
// keep it out of the timing.
const RSAPrivateKey& Key() {
  static const RSAPrivateKey key = *RSAPrivateKey::Generate(2048);
  return key;
}

// Key provider for the signer: a fixed key ID string and the shared key from Key(), so every
// signature in these benchmarks uses one key and neither call waits on anything outside the
// process.
class BenchKeys final : public KeyProvider {
 public:
  absl::StatusOr<std::string> KeyID() override {
    return std::string("ST$eyJhbGciOiJSUzI1NiJ9.eyJleHAiOjE3MDAwMDAwMDB9.c2ln");
  }
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override { return Key(); }
};

// Records shaped like the command service's update and poll operations.
struct OutputContent {
  // Defaults to "TEXT", so every record carries an output type without the caller setting it.
  std::string OutputType = "TEXT";
  std::optional<int64_t> ExitCode;
  std::optional<std::string> Message;
  std::optional<std::string> Text;
  std::optional<std::string> TextSha256;
  // Built once on the first call and shared by every record. Each entry ties a member to its JSON
  // name and, where given, whether it is mandatory; OutputType gives no mandatory option.
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(OutputContent, OutputType, .json = "outputType"),
        ZFIELD(OutputContent, ExitCode, .json = "exitCode", .mandatory = "true"),
        ZFIELD(OutputContent, Message, .json = "message", .mandatory = "false"),
        ZFIELD(OutputContent, Text, .json = "text", .mandatory = "false"),
        ZFIELD(OutputContent, TextSha256, .json = "textSha256", .mandatory = "false"),
    };
    return t;
  }
};
struct UpdateDetails {
  std::string LifecycleState;
  // Written under the JSON name "outputContent", not under the member's own name.
  OutputContent Output;
  std::optional<std::string> InstanceId;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(UpdateDetails, LifecycleState, .json = "lifecycleState", .mandatory = "true"),
        ZFIELD(UpdateDetails, Output, .json = "outputContent", .mandatory = "true"),
        ZFIELD(UpdateDetails, InstanceId, .json = "instanceId", .mandatory = "false"),
    };
    return t;
  }
};
struct UpdateRequest {
  std::string CommandId;
  UpdateDetails Details;
  std::optional<std::string> ZvkRequestId;
  std::optional<std::string> IfMatch;
  std::optional<std::string> ZvkRetryToken;
  // CommandId fills the {instanceAgentCommandId} placeholder of the path template used in
  // BM_MarshalUpdateRequest, Details becomes the body, and the three optional members map to
  // headers.
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(UpdateRequest, CommandId, .contributesTo = "path", .name = "instanceAgentCommandId",
               .mandatory = "true"),
        ZFIELD(UpdateRequest, Details, .contributesTo = "body", .mandatory = "true"),
        ZFIELD(UpdateRequest, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
        ZFIELD(UpdateRequest, IfMatch, .contributesTo = "header", .name = "if-match"),
        ZFIELD(UpdateRequest, ZvkRetryToken, .contributesTo = "header", .name = "zvk-retry-token"),
    };
    return t;
  }
};

struct CommandInfo {
  std::string InstanceAgentCommandId;
  SDKTime TimeCreated;
  std::string DeliveryState;
  SDKTime TimeDeliveryStateUpdated;
  std::optional<bool> IsCanceled;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(CommandInfo, InstanceAgentCommandId, .json = "instanceAgentCommandId"),
        ZFIELD(CommandInfo, TimeCreated, .json = "timeCreated"),
        ZFIELD(CommandInfo, DeliveryState, .json = "deliveryState"),
        ZFIELD(CommandInfo, TimeDeliveryStateUpdated, .json = "timeDeliveryStateUpdated"),
        ZFIELD(CommandInfo, IsCanceled, .json = "isCanceled"),
    };
    return t;
  }
};
struct PollInfo {
  std::vector<CommandInfo> Commands;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(PollInfo, Commands, .json = "commands")};
    return t;
  }
};
struct PollRequest {
  // With these defaults a default-constructed PollRequest already has both mandatory query
  // parameters and a limit of 5, so the benchmarks use it without filling anything in.
  std::string CompartmentId = "zrid1.compartment.zr1..aaaaaaaabbbbbbbbccccccccdddddddd";
  std::string InstanceId = "zrid1.instance.zr1.sea.aaaaaaaabbbbbbbbccccccccdddddddd";
  std::optional<int64_t> Limit = 5;
  std::optional<std::string> ZvkRequestId;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(PollRequest, CompartmentId, .contributesTo = "query", .name = "compartmentId",
               .mandatory = "true"),
        ZFIELD(PollRequest, InstanceId, .contributesTo = "query", .name = "instanceId",
               .mandatory = "true"),
        ZFIELD(PollRequest, Limit, .contributesTo = "query", .name = "limit"),
        ZFIELD(PollRequest, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
    };
    return t;
  }
};
// Body is decoded from the reply body, Etag and ZvkRequestId from headers of those names;
// BM_UnmarshalPollResponse supplies both headers, so the body path and the header path both run.
struct PollResponse : ZRIResponse {
  std::optional<PollInfo> Body;
  std::optional<std::string> Etag;
  std::optional<std::string> ZvkRequestId;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(PollResponse, Body, .presentIn = "body"),
        ZFIELD(PollResponse, Etag, .presentIn = "header", .name = "etag"),
        ZFIELD(PollResponse, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
    };
    return t;
  }
};

// Builds a poll reply with `commands` entries, each ID made distinct by appending its index; for
// example PollBody(0) is {"commands":[]} and PollBody(2) holds two objects joined by one comma.
std::string PollBody(int commands) {
  std::string out = R"({"commands":[)";
  for (int i = 0; i < commands; ++i) {
    // A comma goes before every entry but the first, so the array stays valid JSON.
    if (i) out += ",";
    out += R"({"instanceAgentCommandId":"zrid1.instanceagentcommand.zr1.sea.aaaaaaaabbbbbbbb)" +
           std::to_string(i) +
           R"(","timeCreated":"2023-11-14T22:13:20.123Z","deliveryState":"VISIBLE",)"
           R"("timeDeliveryStateUpdated":"2023-11-14T22:13:21.456Z","isCanceled":false})";
  }
  return out + "]}";
}

// A finished command's update: SUCCEEDED, exit code 0, a 900-byte output text and a retry token,
// so the body has a realistic size and one header is set; IfMatch and ZvkRequestId stay unset.
UpdateRequest TypicalUpdate() {
  UpdateRequest req;
  req.CommandId = "zrid1.instanceagentcommand.zr1.sea.aaaaaaaabbbbbbbbccccccccdddddddd";
  req.Details.LifecycleState = "SUCCEEDED";
  req.Details.InstanceId = "zrid1.instance.zr1.sea.aaaaaaaabbbbbbbbccccccccdddddddd";
  req.Details.Output.ExitCode = 0;
  req.Details.Output.Message = "execution succeeded";
  req.Details.Output.Text = std::string(900, 'o');
  req.ZvkRetryToken = RetryToken();
  return req;
}

// Builds a request ready for signing at a fixed HTTPS host, with a FakeClock made for each call;
// the body is attached only when non-empty, so PreparedPut("") gives a request with no body.
HttpRequest PreparedPut(const std::string& body) {
  base::FakeClock clock;
  HttpRequest r =
      MakeDefaultHTTPRequest("PUT", "/20180530/instanceAgentCommandExecutions/x", clock);
  r.url.scheme = "https";
  r.url.host = "instance-agent.us-seattle-1.zri.zembra.test";
  r.header.Set("Content-Type", "application/json");
  if (!body.empty()) r.SetBytesBody(body);
  return r;
}

// Times signing a request without a body: the method is switched to GET after building. Building
// sits inside the loop, so its cost is part of each measured iteration.
void BM_SignGet(benchmark::State& state) {
  auto signer = DefaultRequestSigner(std::make_shared<BenchKeys>());
  Key();  // generated outside the measured loop
  for (auto _ : state) {
    HttpRequest r = PreparedPut("");
    r.method = "GET";
    benchmark::DoNotOptimize(signer->Sign(r));
  }
}
BENCHMARK(BM_SignGet);

void BM_SignPutWithBodyHash(benchmark::State& state) {
  auto signer = DefaultRequestSigner(std::make_shared<BenchKeys>());
  // Arg 1024 or 65536 gives a body of that many bytes to hash.
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    HttpRequest r = PreparedPut(body);
    benchmark::DoNotOptimize(signer->Sign(r));
  }
  // Throughput counts body bytes: for example 1000 iterations at Arg 1024 report 1,024,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignPutWithBodyHash)->Arg(1024)->Arg(64 * 1024);

// Times turning the record into an HTTP request through its field table; a new HttpRequest each
// pass starts empty, while the record, clock and kNone logger are shared by every pass.
void BM_MarshalUpdateRequest(benchmark::State& state) {
  UpdateRequest req = TypicalUpdate();
  base::FakeClock clock;
  auto quiet = SdkLogger::Capturing(SdkLogLevel::kNone);
  for (auto _ : state) {
    HttpRequest r;
    benchmark::DoNotOptimize(MakeDefaultHTTPRequestWithTaggedStruct(
        "PUT", "/instanceAgentCommandExecutions/{instanceAgentCommandId}", req, &r, clock, *quiet));
  }
}
BENCHMARK(BM_MarshalUpdateRequest);

// The same for a GET whose fields all go to query parameters and a header, with no body and no
// path placeholder to fill.
void BM_MarshalPollRequest(benchmark::State& state) {
  PollRequest req;
  base::FakeClock clock;
  auto quiet = SdkLogger::Capturing(SdkLogLevel::kNone);
  for (auto _ : state) {
    HttpRequest r;
    benchmark::DoNotOptimize(MakeDefaultHTTPRequestWithTaggedStruct(
        "GET", "/instanceAgentPollCommands", req, &r, clock, *quiet));
  }
}
BENCHMARK(BM_MarshalPollRequest);

// Times decoding a 200 reply with range(0) commands (0, 5 or 50) plus both headers; the response
// is rebuilt each pass, so each decode gets a fresh body reader.
void BM_UnmarshalPollResponse(benchmark::State& state) {
  const std::string body = PollBody(static_cast<int>(state.range(0)));
  auto quiet = SdkLogger::Capturing(SdkLogLevel::kNone);
  for (auto _ : state) {
    HttpResponse resp =
        FakeTransport::Response(200, body, {{"etag", "e"}, {"zvk-request-id", "r"}});
    PollResponse out;
    benchmark::DoNotOptimize(UnmarshalResponse(resp, &out, *quiet));
  }
  // Body size is fixed for the run, so bytes per second follow directly from the iteration count.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_UnmarshalPollResponse)->Arg(0)->Arg(5)->Arg(50);

// Answers every request with the same body, keeping nothing.
class StaticDispatcher final : public HTTPRequestDispatcher {
 public:
  // Each Do ignores the request and answers 200 with a new BytesReader made from body_, so each
  // call gets its own reader while body_ stays unchanged; the reply has no headers, so Etag stays
  // unset.
  explicit StaticDispatcher(std::string body) : body_(std::move(body)) {}
  absl::StatusOr<HttpResponse> Do(HttpRequest&) override {
    HttpResponse r;
    r.status_code = 200;
    r.status = "200 OK";
    r.body = std::make_shared<BytesReader>(body_);
    return r;
  }

 private:
  const std::string body_;
};

// A whole poll operation: marshal, prepare, sign, dispatch (in memory), decode, under Retry
// (one task per operation).
void BM_PollOperation(benchmark::State& state) {
  // Five commands per reply, matching PollRequest's limit of 5.
  auto transport = std::make_shared<StaticDispatcher>(PollBody(5));
  BaseClient client = NewBaseClient(DefaultRequestSigner(std::make_shared<BenchKeys>()), transport);
  // Host and base path give the request a URL of the service's form, though nothing leaves the
  // process.
  client.Host = "instance-agent.us-seattle-1.zri.zembra.test";
  client.BasePath = "20180530";
  client.Logger = SdkLogger::Capturing(SdkLogLevel::kNone);
  base::ContextPtr ctx = base::Context::Background();
  PollRequest req;
  Key();  // generated outside the measured loop
  for (auto _ : state) {
    OperationOutcome<PollResponse> out =
        RunOperation<PollResponse>(client, ctx, req, "GET", "/instanceAgentPollCommands");
    // A failed operation marks the run as erroneous instead of timing a short error path as if it
    // were a poll.
    if (!out.error.ok()) state.SkipWithError("poll failed");
  }
}
// The attempt runs on a task of its own: count the CPU of the whole process.
BENCHMARK(BM_PollOperation)->MeasureProcessCPUTime();

}  // namespace
}  // namespace tolvex::sdk

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
