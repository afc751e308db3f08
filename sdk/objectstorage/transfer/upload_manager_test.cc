/*
 * Tests the upload manager's UploadFile against an in-process fake object storage service,
 * checking how a file is split, sent, retried, committed or left resumable. FakeServiceTransport
 * is installed as the client's dispatcher. For each request it sorts out the kind, hashes the
 * streamed body, records it into the shared FakeService, and answers with a status picked by
 * status_for or a canned success. Tests then read the recorded requests, the recording sleeper's
 * waits and the captured log lines. SparseFile and PatternFile build inputs whose ranges RangeSha
 * hashes independently, and cases that need a fresh fake replace service_ (and sometimes sleeper_)
 * and call SetUp again so a new client is bound to it.
 */
#include "sdk/objectstorage/transfer/upload_manager.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/sleeper.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/common/crypto.h"
#include "sdk/common/service_error.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::objectstorage::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// One mebibyte (1048576 bytes); Seen keeps a request body in full only while its total stays at or
// below this size.
constexpr int64_t kMiB = 1024 * 1024;

// Hashes bytes as they stream past, so that parts of any size can be checked without holding
// them.
class Sha256Stream {
 public:
  // Allocates a digest context and starts SHA-256 at once, so Update can be called straight away;
  // Hex finalises the context, so each object yields one digest.
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Renders the finished digest as lowercase hex, two characters per byte: a byte 0xa3 gives
  // kHex[10] = 'a' then kHex[3] = '3', so a 32-byte SHA-256 digest becomes 64 characters.
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The hash of bytes [offset, offset + size) of a file, read independently of the code under
// test.
std::string RangeSha(const std::string& path, int64_t offset, int64_t size) {
  // A failed open is recorded as a test failure but does not stop the function; pread on the
  // negative descriptor then fails, the loop ends, and the hash of no bytes is returned.
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  Sha256Stream sha;
  std::vector<char> buf(1 << 20);
  while (size > 0) {
    // pread reads at an explicit offset without moving a file position, at most min(size, 1 MiB)
    // per call; if the file ends early the loop stops, so the hash covers only the bytes present
    // and will not match a full-length body.
    ssize_t n = ::pread(fd, buf.data(), std::min<int64_t>(size, buf.size()), offset);
    if (n <= 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
    offset += n;
    size -= n;
  }
  ::close(fd);
  return sha.Hex();
}

// How FakeServiceTransport::Do classifies a request from its method, path and query; kOther gets a
// 404.
enum class Kind { kPut, kCreate, kPart, kCommit, kOther };

// What the fake service saw of one request: the body is counted and hashed as it streams in,
// and kept only when small.
struct Seen {
  Kind kind = Kind::kOther;
  std::string method;
  std::string request_uri;
  sdk::Headers header;
  int64_t content_length = 0;
  // Zero for every kind other than kPart, so non-part requests share one attempt counter per kind.
  int part = 0;     // uploadPartNum of a part
  // Taken from FakeService::attempts keyed by (kind, part): the third commit is attempt 3, and
  // part 2's retry is attempt 2 regardless of other parts.
  int attempt = 0;  // 1-based, per kind and part
  int64_t body_size = 0;
  std::string body_sha;
  // Cleared after reading when the body passed kMiB, so large bodies are compared only through
  // body_size and body_sha.
  std::string body;        // when at most 1 MiB
  // Set when a Read returned an error; Do then records the request and answers with a request-body
  // transport error.
  std::string body_error;  // the body could not be read to its end
};

// The object storage service as the upload manager meets it. Shared with the client through
// the transport, so that attempts still running in the background never outlive it.
struct FakeService {
  // Status to answer with for an attempt (0: the normal answer).
  std::function<int(const Seen&)> status_for;
  // Runs on the request's thread before the answer (a file that shrinks, a cancel).
  std::function<void(const Seen&, sdk::HttpRequest&)> on_request;
  // When set, a part is held until this many parts are in flight at once or every part has
  // arrived.
  int gate_parallel = 0;
  // Used only by the gate: once this many distinct parts have started, waiting parts are released
  // even if gate_parallel is never reached.
  int total_parts = 0;

  // Guards every field marked below; cv is notified whenever a call returns and whenever a part
  // starts, so Quiet and the parallel gate both re-check their conditions.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;                        // guarded by mu
  std::map<std::pair<Kind, int>, int> attempts;  // guarded by mu
  std::set<int> parts_started;                   // guarded by mu
  int in_flight = 0;                             // guarded by mu
  int max_in_flight = 0;                         // guarded by mu
  // Compared with seen.size() by Quiet; the Returned guard in Do increments it on every return
  // path of a call.
  size_t returned = 0;                           // calls that have returned; guarded by mu

  // Waits until every request seen so far has been answered.
  bool Quiet() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return returned == seen.size(); });
  }

  // Copies under the lock, giving callers a snapshot that later requests from background threads
  // cannot change while it is being read.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  // Keeps arrival order among requests of the given kind; callers sort by part number when order
  // matters.
  std::vector<Seen> Of(Kind kind) {
    std::vector<Seen> out;
    for (Seen& s : Requests()) {
      if (s.kind == kind) out.push_back(std::move(s));
    }
    return out;
  }
};

class FakeServiceTransport final : public sdk::HTTPRequestDispatcher {
 public:
  explicit FakeServiceTransport(std::shared_ptr<FakeService> service)
      : service_(std::move(service)) {}

  // Records what arrived, lets the test's hooks act, then answers. The classification order
  // matters: a PutObject goes to "/n/ns/b/bk/o/out/log.txt" and contains "/o/", whereas an
  // UploadPart goes to "/n/ns/b/bk/u/out/log.txt?uploadId=up-1&uploadPartNum=2" and is recognised
  // only by its query. CreateMultipartUpload posts to a path ending in "/u", and a commit posts
  // with only uploadId in its query.
  absl::StatusOr<sdk::HttpResponse> Do(sdk::HttpRequest& request) override {
    Seen s;
    s.method = request.method;
    s.request_uri = request.url.RequestURI();
    s.header = request.header;
    s.content_length = request.content_length;
    const std::string& path = request.url.path;
    sdk::QueryValues query = sdk::ParseQuery(request.url.raw_query);
    if (request.method == "PUT" && path.find("/o/") != std::string::npos) {
      s.kind = Kind::kPut;
    } else if (request.method == "POST" && path.ends_with("/u")) {
      s.kind = Kind::kCreate;
    } else if (request.method == "PUT" && query.count("uploadPartNum")) {
      s.kind = Kind::kPart;
      s.part = std::stoi(query["uploadPartNum"].front());
    } else if (request.method == "POST" && query.count("uploadId")) {
      s.kind = Kind::kCommit;
    }
    // Drains the body in 64 KiB reads until a read returns 0 or fails. For a 3 MiB body the first
    // 16 chunks (exactly 1 MiB) are kept and the 17th is not; body_size reaches 3145728, so the
    // partial copy is cleared at the end and only the hash remains.
    if (request.body) {
      Sha256Stream sha;
      std::vector<char> buf(64 * 1024);
      while (true) {
        absl::StatusOr<size_t> n = request.body->Read(buf.data(), buf.size());
        if (!n.ok()) {
          s.body_error = std::string(n.status().message());
          break;
        }
        if (*n == 0) break;
        sha.Update(buf.data(), *n);
        if (s.body_size + static_cast<int64_t>(*n) <= kMiB) s.body.append(buf.data(), *n);
        s.body_size += static_cast<int64_t>(*n);
      }
      request.body->Close().IgnoreError();
      s.body_sha = sha.Hex();
      if (s.body_size > kMiB) s.body.clear();
    }
    FakeService& svc = *service_;
    // Counted when this call returns, whichever way.
    struct Returned {
      FakeService& svc;
      ~Returned() {
        std::lock_guard<std::mutex> lock(svc.mu);
        ++svc.returned;
        svc.cv.notify_all();
      }
    } returned{svc};
    {
      std::unique_lock<std::mutex> lock(svc.mu);
      // Counting happens before any error or hook, so an attempt whose body failed or whose
      // context was cancelled still shows up with its attempt number.
      s.attempt = ++svc.attempts[{s.kind, s.part}];
      svc.seen.push_back(s);
    }
    // The failed body read is answered only after it is recorded; the shrinking-file test relies
    // on this to count three attempts for each broken part.
    if (!s.body_error.empty()) {
      return sdk::TransportError(sdk::TransportErrorKind::kRequestBody, s.body_error);
    }
    // The hook runs before the cancellation check, so a hook that cancels the upload's context
    // makes this very request come back cancelled.
    if (svc.on_request) svc.on_request(s, request);
    // As the real transport does: a request whose context has ended gets no answer.
    if (request.context && request.context->Done()) {
      return sdk::TransportError(sdk::TransportErrorKind::kCanceled, "context canceled");
    }
    // Parallelism gate: each arriving part raises in_flight and max_in_flight and wakes the
    // others. With gate 3 and 3 parts, parts 1 and 2 wait until part 3 arrives and all leave with
    // max_in_flight 3. With gate 2, parts 1 and 2 release each other, and part 3 alone passes
    // because parts_started reaches total_parts. Code that ran fewer parts at once than the gate
    // would stall until the timeout and report a lower maximum.
    if (s.kind == Kind::kPart) {
      std::unique_lock<std::mutex> lock(svc.mu);
      svc.parts_started.insert(s.part);
      svc.max_in_flight = std::max(svc.max_in_flight, ++svc.in_flight);
      svc.cv.notify_all();
      if (svc.gate_parallel > 0) {
        // Released by the condition, never by the time-out unless the code under test is
        // wrong (the test then fails on the figures).
        svc.cv.wait_for(lock, 20s, [&] {
          return svc.in_flight >= svc.gate_parallel ||
                 static_cast<int>(svc.parts_started.size()) == svc.total_parts;
        });
      }
      --svc.in_flight;
    }
    // A non-zero status from status_for replaces the normal answer with that status and a JSON
    // error body, for any kind of request.
    int status = svc.status_for ? svc.status_for(s) : 0;
    // The client request id is echoed back so a test can check that the response carries the id
    // the request layer sent; zvk-request-id numbers the attempt.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"zvk-client-request-id", request.header.Get("zvk-client-request-id")},
        {"zvk-request-id", "srv-" + std::to_string(s.attempt)}};
    if (status != 0) {
      return sdk::FakeTransport::Response(
          status, R"({"code":"InternalError","message":"try again"})", headers);
    }
    // Canned successes: the create returns upload id "up-1", part N returns etag "etag-N", a
    // PutObject returns "put-etag", and a commit returns "committed"; the tests compare these
    // strings.
    switch (s.kind) {
      case Kind::kCreate:
        return sdk::FakeTransport::Response(
            200, R"({"namespace":"ns","bucket":"bk","object":"out/log.txt","uploadId":"up-1"})",
            headers);
      case Kind::kPart:
        headers.emplace_back("etag", "etag-" + std::to_string(s.part));
        return sdk::FakeTransport::Response(200, "", headers);
      case Kind::kPut:
        headers.emplace_back("etag", "put-etag");
        return sdk::FakeTransport::Response(200, "", headers);
      case Kind::kCommit:
        headers.emplace_back("etag", "committed");
        return sdk::FakeTransport::Response(200, "", headers);
      case Kind::kOther:
        break;
    }
    return sdk::FakeTransport::Response(404, "", headers);
  }

 private:
  std::shared_ptr<FakeService> service_;
};

// The parts of a commit body: part number -> etag, failing on a part listed twice.
std::map<int, std::string> CommittedParts(const std::string& body) {
  std::map<int, std::string> out;
  nlohmann::json j = nlohmann::json::parse(body);
  EXPECT_EQ(j.size(), 1u) << body;  // "partsToExclude" stays out
  for (const auto& p : j.at("partsToCommit")) {
    EXPECT_TRUE(out.emplace(p.at("partNum").get<int>(), p.at("etag").get<std::string>()).second)
        << "listed twice: " << body;
  }
  return out;
}

class UploadManagerTest : public ::testing::Test {
 protected:
  // Builds a client whose dispatcher wraps the current service_ and which uses the current
  // sleeper_ and logger_. Tests that swap service_ or sleeper_ call this again, and Request then
  // hands the new client to the upload.
  void SetUp() override {
    auto client =
        ObjectStorageClient::Create(std::make_shared<sdk::fakes::TestProvider>(),
                                    {.dispatcher = std::make_shared<FakeServiceTransport>(service_),
                                     .sleeper = sleeper_,
                                     .logger = logger_});
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = *std::move(client);
  }

  // Fills only the fixed names, client and file path; part size, workers and the other options
  // stay unset so that the manager's defaults apply unless a test sets them.
  UploadFileRequest Request(const std::string& path) const {
    UploadFileRequest request;
    request.NamespaceName = "ns";
    request.BucketName = "bk";
    request.ObjectName = "out/log.txt";
    request.ObjectStorageClient = client_;
    request.FilePath = path;
    return request;
  }

  // A sparse file of `size` bytes with a marker byte at each of `marks`, so that a range cut in
  // the wrong place hashes differently.
  std::string SparseFile(int64_t size, const std::vector<int64_t>& marks) {
    const std::string path = dir_.Path("sparse");
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    char mark = 'a';
    for (int64_t at : marks) {
      EXPECT_EQ(::pwrite(fd, &mark, 1, at), 1);
      ++mark;
    }
    ::close(fd);
    return path;
  }

  // Byte i is 'a' + (i * 7 + i / 97) % 26: i = 0 gives 'a', i = 1 gives 'h', i = 97 gives (679 +
  // 1) % 26 = 4, so 'e'. The i / 97 term keeps the sequence from repeating every 26 bytes, so a
  // range read from a shifted offset hashes differently.
  std::string PatternFile(int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
    const std::string path = dir_.Path("pattern");
    testing_util::WriteFile(path, data);
    return path;
  }

  // Substring match over every captured line at any level, so a message only needs to appear
  // somewhere in the log.
  bool Logged(std::string_view text) const {
    for (const std::string& line : logger_->Captured()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing_util::TempDir dir_{"upload-manager"};
  // Shared with the transport, so requests still running on background threads keep this object
  // alive even after a test replaces service_.
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  // Its Sleeps() lists the waits requested between retries; tests compare them to the expected
  // back-off sequence.
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  std::shared_ptr<sdk::SdkLogger> logger_ = sdk::SdkLogger::Capturing(sdk::SdkLogLevel::kDebug);
  std::shared_ptr<ObjectStorageClient> client_;
  base::ContextPtr ctx_ = base::Context::Background();
  // A default manager from NewUploadManager; the validation test builds its own and also blanks
  // one to cover a manager without a file uploader.
  UploadManager manager_ = NewUploadManager();
};

// A cancel ends the parts in flight through their requests' context; the call returns with
// every thread of the upload joined. (First in the file: the request layer finishes the
// cancelled attempt in the background, and that tail must not meet the process's exit.)
TEST_F(UploadManagerTest, CancelEndsThePartsInFlight) {
  const std::string path = dir_.Path("f");
  testing_util::WriteFile(path, "0123456789abcdefghijklmno");
  base::ContextPtr ctx = base::Context::WithCancel(ctx_);
  service_->on_request = [ctx](const Seen& s, sdk::HttpRequest& request) {
    if (s.kind != Kind::kPart) return;
    ctx->Cancel();
    request.context->WaitFor(20s);
  };
  UploadFileRequest request = Request(path);
  request.PartSize = 10;
  auto [response, err] = manager_.UploadFile(ctx, request);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "context canceled");
  // The attempt that saw the cancel is not repeated, and no part starts after it.
  ASSERT_TRUE(service_->Quiet());
  std::vector<Seen> parts = service_->Of(Kind::kPart);
  EXPECT_GE(parts.size(), 1u);
  for (const Seen& part : parts) EXPECT_EQ(part.attempt, 1) << part.part;
  EXPECT_TRUE(sleeper_->Sleeps().empty());
  EXPECT_TRUE(service_->Of(Kind::kCommit).empty());
  EXPECT_TRUE(response.MultipartUploadResponse->IsResumable);
}

// For each case, a fresh service and client see one upload of a sparse file. A file of 0 bytes or
// of exactly kDefaultPartSize goes out as one PutObject whose whole body matches the file. One
// more byte switches to create, two parts, and a commit listing both etags.
TEST_F(UploadManagerTest, FileSizeDecidesBetweenOnePutAndAMultipartUpload) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<int64_t> marks;
    // Expected byte ranges: one PutObject, or the parts of a multipart upload.
    bool multipart;
    std::vector<std::pair<int64_t, int64_t>> ranges;
  };
  const int64_t k128 = kDefaultPartSize;
  const std::vector<Case> cases = {
      {"empty file", 0, {}, false, {{0, 0}}},
      {"exactly the part size", k128, {0, k128 - 1}, false, {{0, k128}}},
      {"one byte more", k128 + 1, {0, k128 - 1, k128}, true, {{0, k128}, {k128, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new FakeService per case, plus the SetUp that binds a client to it, keeps one case's
    // requests out of the next case's checks.
    service_ = std::make_shared<FakeService>();
    SetUp();
    const std::string path = SparseFile(c.size, c.marks);
    auto [response, err] = manager_.UploadFile(ctx_, Request(path));
    ASSERT_TRUE(err.ok()) << err;
    std::vector<Seen> seen = service_->Requests();
    if (!c.multipart) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].kind, Kind::kPut);
      EXPECT_EQ(seen[0].request_uri, "/n/ns/b/bk/o/out/log.txt");
      EXPECT_EQ(seen[0].header.Get("Content-Length"), std::to_string(c.size));
      EXPECT_EQ(seen[0].body_size, c.size);
      EXPECT_EQ(seen[0].body_sha, RangeSha(path, 0, c.size));
      EXPECT_EQ(response.Type, "SINGLEPARTUPLOAD");
      ASSERT_TRUE(response.SinglepartUploadResponse.has_value());
      EXPECT_EQ(response.SinglepartUploadResponse->ETag.value_or(""), "put-etag");
      ASSERT_NE(response.SinglepartUploadResponse->RawResponse, nullptr);
      EXPECT_EQ(response.SinglepartUploadResponse->RawResponse->status_code, 200);
      // The request id the request layer made up comes back in the response.
      EXPECT_EQ(response.SinglepartUploadResponse->ZvkClientRequestId.value_or(""),
                seen[0].header.Get("zvk-client-request-id"));
      // The request layer's made-up client request id is checked for length only, since its value
      // changes on every run.
      EXPECT_EQ(seen[0].header.Get("zvk-client-request-id").size(), 32u);
      EXPECT_FALSE(response.MultipartUploadResponse.has_value());
      continue;
    }
    // Create, one request per part, and the commit, with the commit last: here ranges {0, k128}
    // and {k128, 1} make 4 requests.
    ASSERT_EQ(seen.size(), 2 + c.ranges.size());
    EXPECT_EQ(seen.front().kind, Kind::kCreate);
    EXPECT_EQ(seen.front().body, R"({"object":"out/log.txt"})");
    EXPECT_EQ(seen.back().kind, Kind::kCommit);
    std::vector<Seen> parts = service_->Of(Kind::kPart);
    // Parts may arrive in any order, so they are sorted by number before being matched to the
    // expected ranges.
    std::sort(parts.begin(), parts.end(),
              [](const Seen& a, const Seen& b) { return a.part < b.part; });
    ASSERT_EQ(parts.size(), c.ranges.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      const auto [offset, size] = c.ranges[i];
      EXPECT_EQ(parts[i].part, static_cast<int>(i + 1));
      EXPECT_EQ(parts[i].request_uri,
                "/n/ns/b/bk/u/out/log.txt?uploadId=up-1&uploadPartNum=" + std::to_string(i + 1));
      EXPECT_EQ(parts[i].header.Get("Content-Length"), std::to_string(size));
      EXPECT_EQ(parts[i].body_size, size);
      EXPECT_EQ(parts[i].body_sha, RangeSha(path, offset, size));
    }
    EXPECT_EQ(seen.back().request_uri, "/n/ns/b/bk/u/out/log.txt?uploadId=up-1");
    EXPECT_EQ(CommittedParts(seen.back().body),
              (std::map<int, std::string>{{1, "etag-1"}, {2, "etag-2"}}));
    EXPECT_EQ(response.Type, "MULTIPARTUPLOAD");
    ASSERT_TRUE(response.MultipartUploadResponse.has_value());
    EXPECT_EQ(response.MultipartUploadResponse->UploadID.value_or(""), "up-1");
    EXPECT_FALSE(response.MultipartUploadResponse->IsResumable);
    EXPECT_EQ(response.MultipartUploadResponse->ETag.value_or(""), "committed");
    EXPECT_EQ(response.MultipartUploadResponse->ZvkClientRequestId.value_or(""),
              seen.back().header.Get("zvk-client-request-id"));
  }
  EXPECT_TRUE(sleeper_->Sleeps().empty());
}

// The shape of a 300 MiB file under 128 MiB parts (two full parts and a remainder), scaled
// down so that every byte can be compared.
TEST_F(UploadManagerTest, PartsAreCutInFileOrderAndSentInParallelUpToTheWorkers) {
  struct Case {
    const char* name;
    std::optional<int> workers;
    std::optional<bool> parallel;
    int max_in_flight;
  };
  const std::vector<Case> cases = {
      {"default workers, fewer parts", std::nullopt, std::nullopt, 3},
      {"zero workers means the default", 0, std::nullopt, 3},
      {"two workers", 2, std::nullopt, 2},
      {"parallel uploads not allowed", 5, false, 1},
  };
  const std::string data = "0123456789abcdefghijklmno";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<FakeService>();
    service_->gate_parallel = c.max_in_flight;
    service_->total_parts = 3;
    SetUp();
    const std::string path = dir_.Path("small");
    testing_util::WriteFile(path, data);
    UploadFileRequest request = Request(path);
    request.PartSize = 10;
    request.NumberOfWorkers = c.workers;
    request.AllowParrallelUploads = c.parallel;
    std::mutex mu;
    std::map<int, std::string> called;
    // Called from the upload's worker threads, so the map is guarded by a local mutex; each part
    // must report all 3 parts, no error, and the etag the service gave it.
    request.CallBack = [&](const MultiPartUploadPart& part) {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(part.TotalParts, 3);
      EXPECT_TRUE(part.Err.ok());
      called[part.PartNum] = part.Etag.value_or("");
    };
    auto [response, err] = manager_.UploadFile(ctx_, request);
    ASSERT_TRUE(err.ok()) << err;

    std::map<int, std::string> bodies;
    for (const Seen& part : service_->Of(Kind::kPart)) {
      // A part number seen twice means a part was sent again on success, which fails here.
      EXPECT_TRUE(bodies.emplace(part.part, part.body).second) << "part sent twice";
      EXPECT_EQ(part.header.Get("Content-Length"), std::to_string(part.body.size()));
    }
    EXPECT_EQ(bodies,
              (std::map<int, std::string>{{1, "0123456789"}, {2, "abcdefghij"}, {3, "klmno"}}));
    {
      std::lock_guard<std::mutex> lock(service_->mu);
      EXPECT_EQ(service_->max_in_flight, c.max_in_flight);
    }
    const std::map<int, std::string> etags = {{1, "etag-1"}, {2, "etag-2"}, {3, "etag-3"}};
    std::vector<Seen> commits = service_->Of(Kind::kCommit);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(CommittedParts(commits[0].body), etags);
    // The commit must come after every part, so it is the last request seen.
    EXPECT_EQ(service_->Requests().back().kind, Kind::kCommit);
    EXPECT_EQ(called, etags);
  }
  // Checked once after the loop, because logger_ is not replaced and collects lines from every
  // case.
  EXPECT_TRUE(Logged("closing parts channel from splitFileParts"));
  EXPECT_TRUE(Logged("uploadParts resp 3, etag-3\n"));
}

// Part 2 is answered 500 on every attempt. It is tried three times with the full 10-byte body and
// waits of 1 s then 2 s. Nothing is committed or aborted: 1 create, parts 1 and 3 once each, and
// part 2 three times make 6 requests. The response still names upload "up-1" and is marked
// resumable so the upload can be carried on.
TEST_F(UploadManagerTest, APartThatFailsThreeTimesLeavesTheUploadOpenAndUncommitted) {
  service_->status_for = [](const Seen& s) {
    return s.kind == Kind::kPart && s.part == 2 ? 500 : 0;
  };
  const std::string path = dir_.Path("f");
  testing_util::WriteFile(path, "0123456789abcdefghijklmno");
  UploadFileRequest request = Request(path);
  request.PartSize = 10;
  auto [response, err] = manager_.UploadFile(ctx_, request);

  ASSERT_FALSE(err.ok());
  auto service = sdk::IsServiceError(err);
  ASSERT_TRUE(service.has_value()) << err;
  EXPECT_EQ(service->GetHTTPStatusCode(), 500);
  std::vector<Seen> part2;
  for (const Seen& s : service_->Of(Kind::kPart)) {
    if (s.part == 2) part2.push_back(s);
  }
  ASSERT_EQ(part2.size(), 3u);
  for (const Seen& s : part2) EXPECT_EQ(s.body, "abcdefghij");
  EXPECT_THAT(sleeper_->Sleeps(), ElementsAre(1s, 2s));
  EXPECT_TRUE(service_->Of(Kind::kCommit).empty());
  EXPECT_EQ(service_->Requests().size(), 1u + 2u + 3u);  // no abort either

  EXPECT_EQ(response.Type, "MULTIPARTUPLOAD");
  ASSERT_TRUE(response.MultipartUploadResponse.has_value());
  EXPECT_TRUE(response.MultipartUploadResponse->IsResumable);
  EXPECT_EQ(response.MultipartUploadResponse->UploadID.value_or(""), "up-1");
  EXPECT_EQ(response.MultipartUploadResponse->RawResponse, nullptr);
  EXPECT_TRUE(Logged("upload error "));
  EXPECT_TRUE(Logged("uploadPart has error: "));
  EXPECT_TRUE(Logged("failed to commit with error: "));
}

// Each attempt opens its byte range afresh: the resend carries the whole body, not what the
// first attempt left of a stream. Bodies above the SDK log's buffering size stream straight
// from the file.
TEST_F(UploadManagerTest, AnAttemptAnsweredWith500IsSentWholeAgain) {
  struct Case {
    const char* name;
    Kind failing;
    int64_t part_size;
    int64_t offset, size;  // the failing request's range
  };
  const std::vector<Case> cases = {
      {"PutObject", Kind::kPut, kDefaultPartSize, 0, 3 * kMiB},
      {"UploadPart", Kind::kPart, 2 * kMiB, 0, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<FakeService>();
    // s.part <= 1 picks the PutObject, whose part is 0, or part 1 of the multipart case, and
    // attempt == 1 lets the resend succeed after one 1 s wait.
    service_->status_for = [&c](const Seen& s) {
      return s.kind == c.failing && s.part <= 1 && s.attempt == 1 ? 500 : 0;
    };
    sleeper_ = std::make_shared<base::RecordingSleeper>();
    SetUp();
    const std::string path = PatternFile(3 * kMiB);
    UploadFileRequest request = Request(path);
    request.PartSize = c.part_size;
    auto [response, err] = manager_.UploadFile(ctx_, request);
    ASSERT_TRUE(err.ok()) << err;
    std::vector<Seen> failing;
    for (const Seen& s : service_->Of(c.failing)) {
      if (s.part <= 1) failing.push_back(s);
    }
    ASSERT_EQ(failing.size(), 2u);
    for (const Seen& s : failing) {
      EXPECT_EQ(s.body_size, c.size);
      EXPECT_EQ(s.body_sha, RangeSha(path, c.offset, c.size));
    }
    EXPECT_THAT(sleeper_->Sleeps(), ElementsAre(1s));
    if (c.failing == Kind::kPart) {
      EXPECT_EQ(service_->Of(Kind::kCommit).size(), 1u);
      EXPECT_FALSE(response.MultipartUploadResponse->IsResumable);
    } else {
      EXPECT_EQ(response.SinglepartUploadResponse->ETag.value_or(""), "put-etag");
    }
  }
}

// Every PutObject attempt gets 503: three attempts with waits of 1 s and 2 s. The response keeps
// the single-part type but carries neither a single-part nor a multipart result.
TEST_F(UploadManagerTest, PutObjectFailingEveryAttemptReturnsTheErrorAndNoResponse) {
  service_->status_for = [](const Seen&) { return 503; };
  const std::string path = dir_.Path("f");
  testing_util::WriteFile(path, "hello");
  auto [response, err] = manager_.UploadFile(ctx_, Request(path));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(sdk::IsServiceError(err)->GetHTTPStatusCode(), 503);
  EXPECT_EQ(service_->Of(Kind::kPut).size(), 3u);
  EXPECT_THAT(sleeper_->Sleeps(), ElementsAre(1s, 2s));
  EXPECT_EQ(response.Type, "SINGLEPARTUPLOAD");
  EXPECT_FALSE(response.SinglepartUploadResponse.has_value());
  EXPECT_FALSE(response.MultipartUploadResponse.has_value());
}

// The create answered 503 is not retried: one request, no wait, no parts, and no multipart result
// to resume from.
TEST_F(UploadManagerTest, CreateMultipartUploadIsAttemptedOnce) {
  service_->status_for = [](const Seen& s) { return s.kind == Kind::kCreate ? 503 : 0; };
  const std::string path = dir_.Path("f");
  testing_util::WriteFile(path, "0123456789abcdefghijklmno");
  UploadFileRequest request = Request(path);
  request.PartSize = 10;
  auto [response, err] = manager_.UploadFile(ctx_, request);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(sdk::IsServiceError(err)->GetHTTPStatusCode(), 503);
  ASSERT_EQ(service_->Requests().size(), 1u);
  EXPECT_EQ(service_->Requests()[0].kind, Kind::kCreate);
  EXPECT_TRUE(sleeper_->Sleeps().empty());
  EXPECT_FALSE(response.MultipartUploadResponse.has_value());
}

// Every commit attempt gets 503-style failure 500 and is tried three times. Each attempt lists all
// three parts with their etags, and the upload id is returned as resumable; the log shows the
// commit failure and no part failure.
TEST_F(UploadManagerTest, CommitFailureGivesAResumableResponseWithTheUploadId) {
  service_->status_for = [](const Seen& s) { return s.kind == Kind::kCommit ? 500 : 0; };
  const std::string path = dir_.Path("f");
  testing_util::WriteFile(path, "0123456789abcdefghijklmno");
  UploadFileRequest request = Request(path);
  request.PartSize = 10;
  auto [response, err] = manager_.UploadFile(ctx_, request);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(sdk::IsServiceError(err)->GetHTTPStatusCode(), 500);
  std::vector<Seen> commits = service_->Of(Kind::kCommit);
  ASSERT_EQ(commits.size(), 3u);
  for (const Seen& commit : commits) {
    EXPECT_EQ(CommittedParts(commit.body),
              (std::map<int, std::string>{{1, "etag-1"}, {2, "etag-2"}, {3, "etag-3"}}));
  }
  EXPECT_THAT(sleeper_->Sleeps(), ElementsAre(1s, 2s));
  EXPECT_EQ(response.Type, "MULTIPARTUPLOAD");
  ASSERT_TRUE(response.MultipartUploadResponse.has_value());
  EXPECT_TRUE(response.MultipartUploadResponse->IsResumable);
  EXPECT_EQ(response.MultipartUploadResponse->UploadID.value_or(""), "up-1");
  EXPECT_TRUE(Logged("failed to commit with error: "));
  EXPECT_FALSE(Logged("uploadPart has error"));
}

// Each case changes one valid request or manager and expects the error text and status code before
// any request is sent. A case that removes two fields shows which check comes first: removing
// bucket and object reports the bucket. An expected text ending in "..." is matched as a substring
// with the dots removed.
TEST_F(UploadManagerTest, RequestsThatCannotBeUploadedSendNothing) {
  const std::string path = dir_.Path("f");
  testing_util::WriteFile(path, "hello");
  struct Case {
    const char* name;
    std::function<void(UploadFileRequest&, UploadManager&)> change;
    absl::StatusCode code;
    std::string error;  // the whole text, or a part of it when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"nothing given", [](UploadFileRequest& r, UploadManager&) { r = UploadFileRequest{}; },
       absl::StatusCode::kInvalidArgument, "namespaceName is required"},
      {"no bucket and no object",
       [](UploadFileRequest& r, UploadManager&) {
         r.BucketName.reset();
         r.ObjectName.reset();
       },
       absl::StatusCode::kInvalidArgument, "bucketName is required"},
      {"no object and no file",
       [](UploadFileRequest& r, UploadManager&) {
         r.ObjectName.reset();
         r.FilePath.reset();
       },
       absl::StatusCode::kInvalidArgument, "objectName is required"},
      {"no file", [](UploadFileRequest& r, UploadManager&) { r.FilePath.reset(); },
       absl::StatusCode::kInvalidArgument, "filePath is required"},
      {"no client", [](UploadFileRequest& r, UploadManager&) { r.ObjectStorageClient = nullptr; },
       absl::StatusCode::kInvalidArgument, "objectStorageClient is required"},
      {"no file uploader", [](UploadFileRequest&, UploadManager& m) { m = UploadManager(); },
       absl::StatusCode::kFailedPrecondition,
       "fileUploader is required, use NewUploadManager for default implementation"},
      {"part size zero", [](UploadFileRequest& r, UploadManager&) { r.PartSize = 0; },
       absl::StatusCode::kInvalidArgument, "partSize must be greater than 0"},
      {"checksums asked for",
       [](UploadFileRequest& r, UploadManager&) { r.EnableMultipartChecksumVerification = true; },
       absl::StatusCode::kUnimplemented, "multipart checksum verification is not supported"},
      {"missing file", [&](UploadFileRequest& r, UploadManager&) { r.FilePath = dir_.Path("no"); },
       absl::StatusCode::kNotFound, "open " + dir_.Path("no") + ": no such file or directory"},
      {"a directory", [&](UploadFileRequest& r, UploadManager&) { r.FilePath = dir_.Path(""); },
       absl::StatusCode::kInvalidArgument, "is not a regular file..."},
  };
  // A fresh manager per case, because the "no file uploader" case replaces the one passed in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFileRequest request = Request(path);
    UploadManager manager = NewUploadManager();
    c.change(request, manager);
    auto [response, err] = manager.UploadFile(ctx_, request);
    EXPECT_EQ(err.code(), c.code) << err;
    if (c.error.ends_with("...")) {
      EXPECT_THAT(std::string(err.message()), HasSubstr(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(response.Type, "");
  }
  // No case may reach the service; the list stays empty across all of them.
  EXPECT_TRUE(service_->Requests().empty());
}

// Parts stream unread, so their signature covers no body; the JSON operations sign their body
// and its hash.
TEST_F(UploadManagerTest, OnlyTheJsonOperationsSignTheirBody) {
  const std::string path = dir_.Path("f");
  testing_util::WriteFile(path, "0123456789abcdefghijklmno");
  UploadFileRequest request = Request(path);
  request.PartSize = 10;
  ASSERT_TRUE(manager_.UploadFile(ctx_, request).error.ok());
  request.PartSize.reset();
  ASSERT_TRUE(manager_.UploadFile(ctx_, request).error.ok());

  std::vector<Seen> seen = service_->Requests();
  ASSERT_EQ(seen.size(), 1u + 3u + 1u + 1u);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.method + " " + s.request_uri);
    const std::string auth = s.header.Get("Authorization");
    const bool json = s.kind == Kind::kCreate || s.kind == Kind::kCommit;
    EXPECT_THAT(auth, HasSubstr(json ? "headers=\"date (request-target) host content-length "
                                       "content-type x-content-sha256\""
                                     : "headers=\"date (request-target) host\""));
    if (json) {
      EXPECT_EQ(s.header.Get("x-content-sha256"), sdk::Base64Encode(sdk::Sha256(s.body)));
      EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
    } else {
      EXPECT_FALSE(s.header.Has("x-content-sha256"));
    }
  }
}

// The file is cut to 15 bytes while the create request is answered, before any part is read. One
// worker sends the parts in turn: part 1 (bytes 0 to 9) is whole, part 2 (10 to 19) runs into the
// new end at byte 15, and part 3 (20 to 24) starts past it. Each failed body read is tried three
// times, and nothing is committed.
TEST_F(UploadManagerTest, AFileThatShrinksDuringTheUploadFailsItsPartsAndIsNotCommitted) {
  const std::string path = dir_.Path("f");
  testing_util::WriteFile(path, "0123456789abcdefghijklmno");
  service_->on_request = [path](const Seen& s, sdk::HttpRequest&) {
    if (s.kind == Kind::kCreate) {
      ASSERT_EQ(::truncate(path.c_str(), 15), 0);
    }
  };
  UploadFileRequest request = Request(path);
  request.PartSize = 10;
  request.NumberOfWorkers = 1;
  auto [response, err] = manager_.UploadFile(ctx_, request);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(std::string(err.message()), HasSubstr("ended at byte 15"));
  EXPECT_TRUE(service_->Of(Kind::kCommit).empty());
  // Part 2 runs into the new end of the file, part 3 starts past it; each is tried 3 times.
  const std::map<int, std::string> read_errors = {{2, "ended at byte 15"}, {3, "ended at byte 20"}};
  std::map<int, int> attempts;
  for (const Seen& s : service_->Of(Kind::kPart)) {
    ++attempts[s.part];
    if (s.part == 1) {
      EXPECT_EQ(s.body, "0123456789");
      EXPECT_EQ(s.body_error, "");
    } else {
      EXPECT_THAT(s.body_error, HasSubstr(read_errors.at(s.part)));
    }
  }
  EXPECT_EQ(attempts, (std::map<int, int>{{1, 1}, {2, 3}, {3, 3}}));
  EXPECT_TRUE(response.MultipartUploadResponse->IsResumable);
}

// The default policy allows 3 attempts. It retries any status outside 200 to 299 (199 and 304
// included) and any error except cancellation, whether it comes as a transport error or as an absl
// CancelledError. The wait after attempt 1 is 1 s and after attempt 2 is 2 s.
TEST(DefaultUploadRetryPolicyTest, RetriesErrorsAndStatusesOutside2xxWithDoublingWaits) {
  sdk::RetryPolicy policy = DefaultUploadRetryPolicy();
  EXPECT_EQ(policy.MaximumNumberAttempts, 3u);
  struct Case {
    int status;  // 0: no response
    absl::Status error;
    bool retry;
  };
  const std::vector<Case> cases = {
      {200, absl::OkStatus(), false},
      {299, absl::OkStatus(), false},
      {304, absl::OkStatus(), true},
      {199, absl::OkStatus(), true},
      {500, absl::InternalError("x"), true},
      {0, absl::UnavailableError("dropped"), true},
      {0, sdk::TransportError(sdk::TransportErrorKind::kTimeout, "slow"), true},
      {0, sdk::TransportError(sdk::TransportErrorKind::kCanceled, "context canceled"), false},
      {0, absl::CancelledError("context canceled"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    PutObjectResponse response;
    // A status of 0 stands for no response at all, so the policy gets a null response and decides
    // on the error alone.
    if (c.status != 0) {
      response.RawResponse = std::make_shared<sdk::HttpResponse>();
      response.RawResponse->status_code = c.status;
    }
    EXPECT_EQ(policy.ShouldRetryOperation(c.status ? &response : nullptr, c.error, 1), c.retry);
  }
  EXPECT_EQ(policy.NextDuration(nullptr, absl::OkStatus(), 1), 1s);
  EXPECT_EQ(policy.NextDuration(nullptr, absl::OkStatus(), 2), 2s);
}

}  // namespace
}  // namespace tolvex::objectstorage::transfer
