/*
 * Tests fetchCommand end to end against the ExecutionTest fixture's fakes: the command service,
 * the pre-authenticated and object storage transports, the store and the log. They cover the
 * content call and its single fallback, storing the record, writing the script for each source
 * kind, cancellation, and that no log line, error or stored record shows the path or query of a
 * pre-authenticated URL. Each test first sets the service's reply (SetContent or
 * SetContentHandler), pushes any download reply, then calls Fetch(). A second group swaps the
 * pre-authenticated client for a real curl client talking to a one-connection loopback server, to
 * check dropped connections, stall limits and a cancel during a read.
 */
#include "plugins/tolvex/fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/tolvex/execution_test_util.h"
#include "plugins/tolvex/status.h"
#include "sdk/common/curl_client.h"
#include "sdk/common/service_error.h"
#include "testing_util/files.h"

namespace tolvex::plugin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_util::ReadFile;

// The command every test fetches: PutHeader(kId) names it, and ScriptPath(kId) is where its script
// must land.
constexpr char kId[] = "zrid1.cmd.zr1.phx.fetch";
// A pre-authenticated URL: its path and query are the access right.
constexpr char kParUrl[] =
    "https://objects.localhost:8443/p/secret-token-123/n/ns/b/bk/o/script.sh?sig=secret-sig";

// JSON of a source of kind OBJECT_STORAGE_URI, in the shape fakes::ContentJson takes as the
// record's source.
nlohmann::json UriSource(const std::string& url) {
  return {{"sourceType", "OBJECT_STORAGE_URI"}, {"sourceUri", url}};
}
// JSON of an OBJECT_STORAGE_TUPLE source; the three names become the path of the signed GetObject
// (see TupleScriptIsASignedGetObject).
nlohmann::json TupleSource(const std::string& ns, const std::string& bucket,
                           const std::string& object) {
  return {{"sourceType", "OBJECT_STORAGE_TUPLE"},
          {"namespaceName", ns},
          {"bucketName", bucket},
          {"objectName", object}};
}

// Permission bits of `path`, with setuid, setgid and sticky kept by the 07777 mask; 0 when stat
// fails, so a missing file matches neither 0700 nor 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Adds to the execution fixture a one-call fetch of kId and a check that no log line leaks a URL's
// access right.
class FetchTest : public fakes::ExecutionTest {
 protected:
  // Puts a fresh header for kId on every call; ctx_ is shared, so once a test cancels it, every
  // later Fetch() in that test sees it ended.
  std::pair<std::optional<InstanceAgentCommandContentInfo>, absl::Status> Fetch() {
    return fetchCommand(deps_, PutHeader(kId), ctx_);
  }

  // Every URL in these tests hides its access right in parts that contain "secret", so that word
  // in any log line means a path or query was logged.
  void ExpectNoSecretInLog() {
    for (const std::string& line : log_.Messages()) {
      EXPECT_THAT(line, Not(HasSubstr("secret"))) << line;
    }
  }

  // The fetch's context: the command's cancel and the agent's stop end it.
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
};

// ------------------------------------------------------------------ content record

TEST_F(FetchTest, TextSourceWritesAnExecutableScriptAndStoresTheContent) {
  // Two passes: a real script and an empty text; the empty one must still give an empty file with
  // mode 0700, not a missing one.
  for (const std::string& text : {std::string("#!/bin/bash\necho hi\n"), std::string()}) {
    SetContent(fakes::ContentJson(kId, fakes::TextSource(text)));
    auto [content, err] = Fetch();
    ASSERT_TRUE(err.ok()) << err;
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->InstanceAgentCommandId, kId);
    // 60 is the timeout the record built by fakes::ContentJson carries; -1 would show the field
    // was lost in parsing.
    EXPECT_EQ(content->ExecutionTimeOutInSeconds.value_or(-1), 60);
    EXPECT_EQ(ReadFile(ScriptPath(kId)), text);
    EXPECT_EQ(Mode(ScriptPath(kId)), 0700u);

    // The store holds the record as JSON text; it is parsed back to check the id and the source
    // text survived.
    nlohmann::json stored = nlohmann::json::parse(store_->CommandContentGet(kId));
    EXPECT_EQ(stored["instanceAgentCommandId"], kId);
    EXPECT_EQ(stored["content"]["source"]["text"], text);
  }
  // One content call per pass, so two GETs in all, both to the main host.
  std::vector<sdk::RecordedRequest> gets = ServiceRequests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].url, std::string(fakes::kMainHost) + "/20180530/instanceAgentCommands/" + kId +
                             "/contentInfo");
  // The success log carries the command id, the HTTP status and the time taken.
  EXPECT_TRUE(log_.Has("got command from ias: " + std::string(kId) + " status: 200; took: "));
  // The service's request id header is logged too, for tracing a call on the service side.
  EXPECT_TRUE(log_.Has("with zvk-request-id:content-req; "));
}

TEST_F(FetchTest, ScriptGoesToTheCommandAskedFor) {
  // A record naming another command must not write (or later run) that command's script.
  SetContent(fakes::ContentJson("zrid1.cmd.zr1.phx.other", fakes::TextSource("echo mine")));
  auto [content, err] = Fetch();
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(ReadFile(ScriptPath(kId)), "echo mine");
  EXPECT_FALSE(std::filesystem::exists(ScriptPath("zrid1.cmd.zr1.phx.other")));
  EXPECT_FALSE(store_->CommandContentGet(kId).empty());
}

TEST_F(FetchTest, TransportFailureFallsBackOnceAndTheHostStays) {
  // A known fallback host is the precondition for the second attempt.
  deps_.fallback = fakes::kFallbackHost;
  // Refuses to connect for the main host only; any other host, here the fallback, answers with a
  // valid record.
  SetContentHandler([](sdk::HttpRequest& request) -> absl::StatusOr<sdk::HttpResponse> {
    if (request.url.host == "instance-agent.main.localhost") {
      return sdk::TransportError(sdk::TransportErrorKind::kConnect, "connection refused");
    }
    return sdk::FakeTransport::Response(200, fakes::ContentJson(kId, fakes::TextSource("x")));
  });

  auto [content, err] = Fetch();
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_TRUE(content.has_value());
  std::vector<sdk::RecordedRequest> gets = ServiceRequests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_THAT(gets[0].url, StartsWith(fakes::kMainHost));
  EXPECT_THAT(gets[1].url, StartsWith(fakes::kFallbackHost));
  // Both the transport error and the switch to the fallback host are logged, each on its own line.
  EXPECT_TRUE(log_.Has("connection refused\n"));
  EXPECT_TRUE(log_.Has("Falling back to https://iaas.fallback.localhost\n"));

  // The shared client keeps the fall-back host: the result update goes there too.
  store::CommandHeader header = PutHeader(kId);
  // An OK status with no output, just enough to send a result update.
  statusMessage status;
  populateStatus(status, std::nullopt, absl::OkStatus());
  // updateExecutionStatus uses the same shared client, so its PUT proves the host switch outlives
  // the fetch.
  ASSERT_TRUE(updateExecutionStatus(deps_, header, &*content, status).ok());
  std::vector<sdk::RecordedRequest> puts = ServiceRequests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_THAT(puts[0].url, StartsWith(fakes::kFallbackHost));
}

TEST_F(FetchTest, OnlyATransportFailureWithAKnownFallbackHostIsTriedTwice) {
  struct Case {
    std::string name;
    std::string fallback;
    // An ok value is the HTTP status the handler answers with; an error is returned as the
    // transport's failure.
    absl::StatusOr<int> reply;  // an HTTP status, or a transport error
    // GET calls this case must cost: 1 for a service answer or no fallback host, 2 when the
    // fallback also fails.
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"404 is the service's answer", fakes::kFallbackHost, 404, 1},
      {"500 is the service's answer", fakes::kFallbackHost, 500, 1},
      {"no fallback host known", "",
       sdk::TransportError(sdk::TransportErrorKind::kDns, "no such host"), 1},
      {"fallback fails too: no third call", fakes::kFallbackHost,
       sdk::TransportError(sdk::TransportErrorKind::kTimeout, "timed out"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deps_.fallback = c.fallback;
    // Puts the shared client back on the main host, since a case that fell back leaves it on the
    // fallback host.
    internal_->SetHost(fakes::kMainHost);
    // Requests accumulate over the cases, so each case counts only those made after this point.
    const size_t before = ServiceRequests("GET").size();
    // Captures `c` by reference: the handler is replaced in the next iteration, before `c`
    // changes.
    SetContentHandler([&c](sdk::HttpRequest&) -> absl::StatusOr<sdk::HttpResponse> {
      if (!c.reply.ok()) return c.reply.status();
      return sdk::FakeTransport::Response(*c.reply, R"({"code":"X","message":"no"})");
    });
    auto [content, err] = Fetch();
    EXPECT_FALSE(err.ok());
    EXPECT_FALSE(content.has_value());
    EXPECT_EQ(ServiceRequests("GET").size() - before, c.calls);
    if (c.reply.ok()) {
      ASSERT_TRUE(sdk::IsServiceError(err).has_value());
      EXPECT_EQ(sdk::IsServiceError(err)->GetHTTPStatusCode(), *c.reply);
    }
    // Failure logs carry the command id and time taken, whatever kind of failure it was.
    EXPECT_TRUE(log_.Has("failed to get command from ias: " + std::string(kId) + " took: "));
  }
  // Every error response body opened in the cases above was closed.
  EXPECT_TRUE(service_->AllBodiesClosed());
}

TEST_F(FetchTest, NoClientNoCall) {
  // Makes the command client unavailable; its error becomes the fetch's error unchanged and no
  // request is sent.
  deps_.commandClientError = absl::UnavailableError("cannot federate");
  auto [content, err] = Fetch();
  EXPECT_EQ(err.message(), "cannot federate");
  EXPECT_FALSE(content.has_value());
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_TRUE(log_.Has("could not initialize command internal client, cannot federate"));
}

TEST_F(FetchTest, ContentThatCannotBeStoredIsReturnedAndNoScriptIsFetched) {
  // A URI source makes any script download visible on preauthTransport_; none comes, since storing
  // precedes writing the script.
  SetContent(fakes::ContentJson(kId, UriSource(kParUrl)));
  // A directory where the content file belongs makes the write fail.
  std::filesystem::create_directories(Path("commands/content/") + kId);
  // The record is still returned alongside the store error, as the service did answer.
  auto [content, err] = Fetch();
  EXPECT_FALSE(err.ok());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->Content.Source->SourceType(), "OBJECT_STORAGE_URI");
  EXPECT_TRUE(preauthTransport_->Requests().empty());
  EXPECT_TRUE(log_.Has("failed to store command content to local store"));
}

TEST_F(FetchTest, AnEndedContextFetchesNothing) {
  SetContent(fakes::ContentJson(kId, UriSource(kParUrl)));
  // Cancelled before the call: the error is the context's own, and neither the service nor the
  // download is contacted.
  ctx_->Cancel();
  auto [content, err] = Fetch();
  EXPECT_EQ(err, absl::CancelledError(base::kCanceled));
  EXPECT_FALSE(content.has_value());
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_TRUE(preauthTransport_->Requests().empty());
}

TEST_F(FetchTest, ACancelDuringTheContentCallEndsTheFetchBeforeTheScriptDownload) {
  // Cancels while the content call is in flight, yet answers 200; the fetch must still end as
  // cancelled.
  SetContentHandler([this](sdk::HttpRequest&) -> absl::StatusOr<sdk::HttpResponse> {
    ctx_->Cancel();
    return sdk::FakeTransport::Response(200, fakes::ContentJson(kId, UriSource(kParUrl)));
  });
  auto [content, err] = Fetch();
  // The abandoned attempt may still be leaving the handler: wait until it has let go of the
  // fixture's lock, so that it never outlives the fixture.
  { std::lock_guard<std::mutex> handlerDone(mu_); }
  // The run then reports the command as cancelled, not as a failed download.
  EXPECT_EQ(err, absl::CancelledError(base::kCanceled));
  // The cancel is honoured before the script step: no download request and no script file.
  EXPECT_TRUE(preauthTransport_->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(ScriptPath(kId)));
}

TEST_F(FetchTest, UnknownSourceKindFetchesNothing) {
  // A source kind none of the three handlers knows is no error: the record comes back, no script
  // is written.
  SetContent(fakes::ContentJson(kId, {{"sourceType", "GIT_REPO"}, {"repo", "x"}}));
  auto [content, err] = Fetch();
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->Content.Source->SourceType(), "GIT_REPO");
  EXPECT_FALSE(std::filesystem::exists(ScriptPath(kId)));
}

// ------------------------------------------------------------------ pre-authenticated URL

TEST_F(FetchTest, UrlScriptIsStreamedToTheScriptFile) {
  SetContent(fakes::ContentJson(kId, UriSource(kParUrl)));
  // About 200 KB of body, so the script is streamed well past a trivial size and must arrive byte
  // for byte.
  const std::string script = "#!/bin/sh\n" + std::string(200000, '#') + "\necho done\n";
  preauthTransport_->Push(sdk::FakeTransport::Response(200, script));

  auto [content, err] = Fetch();
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(ReadFile(ScriptPath(kId)), script);
  EXPECT_EQ(Mode(ScriptPath(kId)), 0700u);
  std::vector<sdk::RecordedRequest> requests = preauthTransport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The URL is sent exactly as the record gave it, path and query included; only logs and errors
  // shorten it.
  EXPECT_EQ(requests[0].url, kParUrl);
  // Plain GET: no signature, no service headers.
  EXPECT_FALSE(requests[0].header.Has("Authorization"));
  EXPECT_FALSE(requests[0].header.Has("Date"));
  // The download body is closed once streamed.
  EXPECT_TRUE(preauthTransport_->AllBodiesClosed());
  // Start and end of the download are logged with the URL cut to scheme and host.
  EXPECT_TRUE(
      log_.Has("fetching command script via uri "
               "https://objects.localhost:8443"));
  EXPECT_TRUE(log_.Has(
      "fetched command script via uri: https://objects.localhost:8443 status: 200; took: "));
  ExpectNoSecretInLog();
}

// The store keeps the content record with its pre-authenticated URLs as scheme and host: their
// path and query are the access right. The run gets them as the service sent them.
TEST_F(FetchTest, StoredContentKeepsPreAuthenticatedUrlsAsSchemeAndHostOnly) {
  // The output URL also carries its access right in path and query, so the stored record must
  // shorten it as well.
  const std::string outputUrl = "https://objects.localhost:8443/p/secret-out/n/ns/b/bk/o/?q=secret";
  SetContent(fakes::ContentJson(kId, UriSource(kParUrl),
                                {{"outputType", "OBJECT_STORAGE_URI"}, {"outputUri", outputUrl}}));
  preauthTransport_->Push(sdk::FakeTransport::Response(200, "echo hi\n"));

  auto [content, err] = Fetch();
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_TRUE(content.has_value());
  // The returned record keeps both URLs in full; only the stored copy is shortened.
  ASSERT_EQ(content->Content.Source->Kind(), instanceagent::VariantKind::kObjectStorageUri);
  EXPECT_EQ(static_cast<const instanceagent::InstanceAgentCommandSourceViaObjectStorageUriDetails&>(
                *content->Content.Source)
                .SourceUri,
            kParUrl);
  ASSERT_EQ(content->Content.Output->Kind(), instanceagent::VariantKind::kObjectStorageUri);
  EXPECT_EQ(static_cast<const instanceagent::InstanceAgentCommandOutputViaObjectStorageUriDetails&>(
                *content->Content.Output)
                .OutputUri,
            outputUrl);

  const std::string text = store_->CommandContentGet(kId);
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  // Parsing without exceptions (no callback, false) returns a discarded value on bad text, which
  // is_object() then reports instead of throwing.
  nlohmann::json stored = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(stored.is_object()) << text;
  EXPECT_EQ(stored["content"]["source"]["sourceType"], "OBJECT_STORAGE_URI");
  EXPECT_EQ(stored["content"]["source"]["sourceUri"], "https://objects.localhost:8443");
  EXPECT_EQ(stored["content"]["output"]["outputUri"], "https://objects.localhost:8443");
  EXPECT_EQ(stored["instanceAgentCommandId"], kId);
}

TEST_F(FetchTest, UrlAnswersOtherThan200Fail) {
  // Other 2xx codes, a redirect and errors alike fail: only 200 is accepted.
  for (int status : {204, 206, 301, 403, 404, 500}) {
    SCOPED_TRACE(status);
    SetContent(fakes::ContentJson(kId, UriSource(kParUrl)));
    preauthTransport_->Push(sdk::FakeTransport::Response(status, "not a script"));
    auto [content, err] = Fetch();
    ASSERT_FALSE(err.ok());
    ASSERT_TRUE(content.has_value());
    const std::string want =
        "failed to fetch command script via uri, commandid:" + std::string(kId) +
        ", url:https://objects.localhost:8443, status:" + std::to_string(status);
    EXPECT_EQ(err.message(), want);
    EXPECT_TRUE(log_.Has(want));
    EXPECT_TRUE(log_.Has("failed to download command script"));
  }
  // None of the six failures left a script file behind.
  EXPECT_FALSE(std::filesystem::exists(ScriptPath(kId)));
  EXPECT_TRUE(preauthTransport_->AllBodiesClosed());
  ExpectNoSecretInLog();
}

TEST_F(FetchTest, UrlTransportFailureShowsOnlySchemeAndHost) {
  SetContent(fakes::ContentJson(kId, UriSource(kParUrl)));
  // The fake transport error's own message already shows only scheme and host; the fetch must keep
  // it a transport error and log it with the cut URL.
  preauthTransport_->Push(sdk::TransportError(sdk::TransportErrorKind::kDropped,
                                              "GET \"https://objects.localhost:8443\": EOF"));
  auto [content, err] = Fetch();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(sdk::IsTransportError(err));
  EXPECT_TRUE(log_.Has("failed to fetch command script via uri, commandid:" + std::string(kId) +
                       ", url:https://objects.localhost:8443, err:"));
  ExpectNoSecretInLog();
}

// A body that gives some bytes and then breaks off.
class BreakingBody final : public sdk::BodyReader {
 public:
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (sent_) {
      return sdk::TransportError(sdk::TransportErrorKind::kDropped, "connection reset by peer");
    }
    sent_ = true;
    const std::string part = "echo partial\n";
    const size_t take = std::min(n, part.size());
    std::copy_n(part.data(), take, buf);
    return take;
  }
  // Records that the fetch closed the body even though reading failed.
  absl::Status Close() override {
    closed = true;
    return absl::OkStatus();
  }
  bool closed = false;

 private:
  bool sent_ = false;
};

// A body that breaks off fails with the read error's own message.
TEST_F(FetchTest, UrlBodyThatBreaksOffFailsWithTheReadError) {
  SetContent(fakes::ContentJson(kId, UriSource(kParUrl)));
  auto body = std::make_shared<BreakingBody>();
  sdk::HttpResponse response = sdk::FakeTransport::Response(200);
  response.body = body;
  preauthTransport_->Push(response);

  auto [content, err] = Fetch();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "connection reset by peer");
  EXPECT_TRUE(body->closed);
  // A broken script is never made executable.
  EXPECT_TRUE(std::filesystem::exists(ScriptPath(kId)));
  // The file was written in part but left at 0600, so the partial script cannot run.
  EXPECT_EQ(Mode(ScriptPath(kId)), 0600u);
}

TEST_F(FetchTest, UnparsableUrlIsNotWrittenOut) {
  // The space in the host makes the URL unparsable; the error then shows "<unparsable URL>" in
  // place of any part of it.
  const std::string bad = "https://bad host/p/secret-token/o";
  SetContent(fakes::ContentJson(kId, UriSource(bad)));
  auto [content, err] = Fetch();
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(std::string(err.message()), Not(HasSubstr("secret")));
  // Nothing is sent for a URL that cannot be parsed.
  EXPECT_TRUE(preauthTransport_->Requests().empty());
  ExpectNoSecretInLog();
  EXPECT_THAT(std::string(err.message()), HasSubstr("\"<unparsable URL>\": invalid URL"));
}

// ------------------------------------------------------------------ object storage tuple

TEST_F(FetchTest, TupleScriptIsASignedGetObject) {
  SetContent(fakes::ContentJson(kId, TupleSource("tenantns", "scripts", "deploy/run.sh")));
  objectTransport_->Push(
      sdk::FakeTransport::Response(200, "echo from bucket\n", {{"zvk-request-id", "os-req-1"}}));
  auto [content, err] = Fetch();
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(ReadFile(ScriptPath(kId)), "echo from bucket\n");
  EXPECT_EQ(Mode(ScriptPath(kId)), 0700u);
  std::vector<sdk::RecordedRequest> requests = objectTransport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request path is built from namespace, bucket and object name, with the slash inside the
  // object name kept as is.
  EXPECT_EQ(requests[0].request_uri, "/n/tenantns/b/scripts/o/deploy/run.sh");
  // Unlike the URI source, this request is signed.
  EXPECT_TRUE(requests[0].header.Has("Authorization"));
  EXPECT_TRUE(objectTransport_->AllBodiesClosed());
  EXPECT_TRUE(log_.Has("fetching command script via tuple { "));
  EXPECT_TRUE(log_.Has("fetched command script via object storage tuple: " + std::string(kId) +
                       " status: 200; took: "));
  EXPECT_TRUE(log_.Has("with zvk-request-id:os-req-1; "));
}

TEST_F(FetchTest, UnknownTupleFailsWithTheServiceError) {
  SetContent(fakes::ContentJson(kId, TupleSource("ns", "bk", "missing.sh")));
  // A 404 with an error body becomes a service error with status 404; the log names the tuple and
  // the service's error code.
  objectTransport_->Push(
      sdk::FakeTransport::Response(404, R"({"code":"ObjectNotFound","message":"no such object"})",
                                   {{"zvk-request-id", "os-404"}}));
  auto [content, err] = Fetch();
  ASSERT_FALSE(err.ok());
  ASSERT_TRUE(content.has_value());
  ASSERT_TRUE(sdk::IsServiceError(err).has_value());
  EXPECT_EQ(sdk::IsServiceError(err)->GetHTTPStatusCode(), 404);
  EXPECT_TRUE(log_.Has(
      "failed to fetch command script from object storage tuple, namespace:[ns], bucket:[bk], "
      "objectName:[missing.sh], err: [Service error:ObjectNotFound"));
  EXPECT_TRUE(objectTransport_->AllBodiesClosed());
  EXPECT_EQ(objectTransport_->Requests().size(), 1u);
  // No script file is created when GetObject fails.
  EXPECT_FALSE(std::filesystem::exists(ScriptPath(kId)));
}

TEST_F(FetchTest, TupleWithoutObjectStorageClient) {
  SetContent(fakes::ContentJson(kId, TupleSource("ns", "bk", "o")));
  // Makes objectStorageClientOf fail; the fetch returns its error unchanged and sends no
  // GetObject.
  deps_.objectStorageError = absl::UnavailableError("no instance document");
  auto [content, err] = Fetch();
  EXPECT_EQ(err.message(), "no instance document");
  EXPECT_TRUE(log_.Has("failed to initialize objectstorage client"));
  EXPECT_TRUE(log_.Has("failed to download command script"));
  EXPECT_TRUE(objectTransport_->Requests().empty());
}

// ------------------------------------------------------------------ over a real connection

// Serves one connection on 127.0.0.1: reads the request head, writes the reply's parts with
// `gap` between two parts, and closes, or (`hold`) keeps the connection open and silent until
// Release() or the end of the server.
class OneShotServer {
 public:
  // One part, so no gap is ever slept.
  explicit OneShotServer(std::string reply, bool hold = false)
      : OneShotServer(std::vector<std::string>{std::move(reply)}, std::chrono::milliseconds(0),
                      hold) {}
  OneShotServer(std::vector<std::string> parts, std::chrono::milliseconds gap, bool hold)
      : parts_(std::move(parts)), gap_(gap), hold_(hold) {
    // Port 0 in addr lets the kernel pick a free port, which getsockname then reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after fd_ and port_ are set, so Serve never sees them unset.
    thread_ = std::thread([this] { Serve(); });
  }
  // Release first lets a held Serve return; shutdown wakes an accept still waiting when no client
  // came, so join does not block.
  ~OneShotServer() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The request head, once the server thread has ended.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  // Blocks until the reply has been written (false when that takes over 20 seconds).
  bool WaitSent() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return sent_; });
  }
  // Closes a held connection.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Reads the request head up to the blank line (or until the peer closes or fails), writes each
  // part in full with gap_ between parts, marks sent_, then holds or closes.
  void Serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string head;
    char buf[1024];
    // Bytes past the blank line may end up in the head; only GET requests without a body come
    // here.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    request_ = head;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(gap_);
      const std::string& part = parts_[i];
      size_t off = 0;
      // Loops over partial writes; a failed write drops the rest of that part.
      while (off < part.size()) {
        const ssize_t n = ::write(conn, part.data() + off, part.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    sent_ = true;
    cv_.notify_all();
    // The wait releases mu_, so Release() and WaitSent() can still take it while the connection is
    // held.
    if (hold_) cv_.wait(lock, [this] { return released_; });
    ::close(conn);
  }

  const std::vector<std::string> parts_;
  const std::chrono::milliseconds gap_;
  const bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Set once all parts are written, and waited on by WaitSent().
  bool sent_ = false;      // guarded by mu_
  // Set by Release() or the destructor; ends a held connection.
  bool released_ = false;  // guarded by mu_
  std::thread thread_;
};

// Runs the URI download through a real curl client over loopback, instead of the fake
// pre-authenticated transport.
class RealHttpFetchTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    // Zero stall limit by default; stall tests install a 1 s client instead.
    UseClient(base::Duration::zero());
  }
  // The pre-authenticated client, giving up after `stall` without a byte (zero: never).
  void UseClient(base::Duration stall) {
    sdk::HttpClientOptions options;
    // Keeps a proxy from the environment from capturing the loopback requests.
    options.proxy_from_environment = false;
    options.stall_timeout = stall;
    auto client = sdk::CurlHttpClient::Create(options);
    ASSERT_TRUE(client.ok()) << client.status();
    deps_.preauth = *client;
  }
  std::string Url(int port) {
    // Path and query contain "secret", so ExpectNoSecretInLog and the message checks catch any
    // leak of them.
    return "http://127.0.0.1:" + std::to_string(port) + "/p/secret-token/o/script.sh?x=secret";
  }
};

TEST_F(RealHttpFetchTest, ScriptComesOverTheWire) {
  const std::string script = "echo " + std::string(100000, 'w') + "\n";
  // Content-Length matches the script exactly, and the connection closes after the reply.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script.size()) +
                       "\r\nConnection: close\r\n\r\n" + script);
  SetContent(fakes::ContentJson(kId, UriSource(Url(server.port()))));
  auto [content, err] = Fetch();
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(ReadFile(ScriptPath(kId)), script);
  // request() joins the server thread first, so the head is complete; it shows the path and query
  // went on the wire unchanged.
  EXPECT_THAT(server.request(), StartsWith("GET /p/secret-token/o/script.sh?x=secret HTTP/1.1"));
  EXPECT_THAT(server.request(), Not(HasSubstr("Authorization")));
}

TEST_F(RealHttpFetchTest, DroppedConnectionsFailWithoutShowingTheUrl) {
  struct Case {
    std::string name;
    std::string reply;
  };
  // An empty reply closes at once; the second promises 100000 bytes but sends 9 before closing;
  // the third is a plain 403.
  const std::vector<Case> cases = {
      {"closed before answering", ""},
      {"closed in the middle of the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\necho part"},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply);
    SetContent(fakes::ContentJson(kId, UriSource(Url(server.port()))));
    auto [content, err] = Fetch();
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(std::string(err.message()), Not(HasSubstr("secret")));
    // The error still names the host, so the failure can be traced without the access right.
    EXPECT_THAT(std::string(err.message()), HasSubstr("127.0.0.1"));
  }
  ExpectNoSecretInLog();
}

TEST_F(RealHttpFetchTest, AStalledDownloadFailsOnceNothingArrivesForTheLimit) {
  // A 1 s stall limit; held servers then stay silent after their reply and would otherwise keep
  // the download waiting until Release().
  UseClient(std::chrono::seconds(1));
  struct Case {
    std::string name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no answer at all", ""},
      {"headers and a few bytes", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\necho part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply, /*hold=*/true);
    SetContent(fakes::ContentJson(kId, UriSource(Url(server.port()))));
    auto [content, err] = Fetch();
    ASSERT_FALSE(err.ok());
    const std::string shown = "http://127.0.0.1:" + std::to_string(server.port());
    // The client's own stall message, with the URL cut to scheme and host.
    EXPECT_EQ(err.message(), "GET \"" + shown + "\": download stalled: no data received for 1s");
    EXPECT_TRUE(log_.Has("failed to download command script"));
    // A stall is the download's failure, not the command's time limit.
    EXPECT_NE(err.message(), base::kDeadlineExceeded);
    // A stalled download never leaves an executable script.
    EXPECT_NE(Mode(ScriptPath(kId)), 0700u);
  }
  ExpectNoSecretInLog();
}

TEST_F(RealHttpFetchTest, ASlowDownloadThatKeepsSendingIsNoStall) {
  UseClient(std::chrono::seconds(1));
  // Five pauses of 0.4 s: the whole takes twice the limit, but no pause reaches it.
  std::vector<std::string> parts = {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n"};
  for (const char* part : {"ech", "o s", "low", "ly ", "ok\n"}) parts.emplace_back(part);
  OneShotServer server(parts, std::chrono::milliseconds(400), /*hold=*/false);
  SetContent(fakes::ContentJson(kId, UriSource(Url(server.port()))));
  auto [content, err] = Fetch();
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(ReadFile(ScriptPath(kId)), "echo slowly ok\n");
}

// No stall limit here (SetUp's zero), so only the cancel can end the wait for the remaining bytes.
TEST_F(RealHttpFetchTest, ACancelEndsADownloadThatWaitsForBytes) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\necho part",
                       /*hold=*/true);
  SetContent(fakes::ContentJson(kId, UriSource(Url(server.port()))));
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  // Waits until the server has sent its partial reply, so the cancel lands while the download is
  // blocked reading.
  std::thread canceller([&] {
    if (!server.WaitSent()) {
      ADD_FAILURE() << "the script request never came";
      server.Release();
      return;
    }
    ctx_->Cancel();
    // Should the cancel not reach the download, the closed connection ends it and the
    // expectations below fail instead of the test hanging.
    std::unique_lock<std::mutex> lock(mu);
    // Gives Fetch up to 20 s to return after the cancel, then releases the server.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned; })) server.Release();
  });
  auto [content, err] = Fetch();
  {
    // Tells the canceller the fetch returned, so it stops waiting and leaves the server held until
    // the destructor.
    std::lock_guard<std::mutex> lock(mu);
    returned = true;
    cv.notify_all();
  }
  canceller.join();
  EXPECT_EQ(err, absl::CancelledError(base::kCanceled));
  // The record is returned, as the service answered before the download was cancelled.
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(Mode(ScriptPath(kId)), 0700u);
  ExpectNoSecretInLog();
}

}  // namespace
}  // namespace tolvex::plugin
