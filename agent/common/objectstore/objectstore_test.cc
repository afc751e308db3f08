/*
 * Drives the uploads against a fake transport that records every request and answers through a
 * handler or queued responses. The fake clock makes every "took" read 0s. The fixture's Serve
 * answers creation with an accessUri and everything else with 200, unless a `special` callback
 * returns an answer first, and Requests filters the record by method. The tests cover split
 * boundaries, creation failures, whole uploads with commit or cancel, the part-size and
 * parallelism fallbacks, a file that shrinks mid-upload, URL redaction in errors and logs, and
 * cancelling the run.
 */
#include "agent/common/objectstore/objectstore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/common/testing/fake_transport.h"
#include "testing_util/files.h"
#include "testing_util/in_flight.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::objectstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHost[] = "https://store.example:8443";
// A pre-authenticated URL: the path carries the credential.
const std::string kParUrl =
    std::string(kHost) + "/p/SECRET-TOKEN/n/ns/b/bk/o/out.txt?sig=SECRET-SIG";
// Ends with '/', so part i is addressed as kBaseUrl + "i".
constexpr char kAccessUri[] = "/p/SECRET-UPLOAD/n/ns/b/bk/u/out.txt/id/up-1/";
const std::string kBaseUrl = std::string(kHost) + kAccessUri;
constexpr int64_t kMiB = int64_t{1} << 20;

// OK maps to the empty string, so result lists can be compared with "" for success.
std::string Text(const absl::Status& s) { return s.ok() ? "" : std::string(s.message()); }
std::vector<std::string> Texts(const std::vector<absl::Status>& list) {
  std::vector<std::string> out;
  for (const absl::Status& s : list) out.push_back(Text(s));
  return out;
}

// Deterministic letters, with neighbouring bytes different, so a part sent from the wrong range
// shows up as a body mismatch.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

bool IsCreation(const sdk::HttpRequest& r) {
  // The tests read headers both as "zvk-multipart" and "Zvk-Multipart", so lookups here do not
  // depend on letter case.
  return r.method == "PUT" && r.header.Get("zvk-multipart") == "true";
}

sdk::HttpResponse CreatedAnswer() {
  return sdk::FakeTransport::Response(
      200, std::string(R"({"namespace":"ns","bucket":"bk","object":"out.txt","uploadId":"up-1",)") +
               R"("accessUri":")" + kAccessUri + R"("})");
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  // Debug logging is on because the log assertions in NoFullUrlInErrorsOrLogs read TDEBUG lines.
  ObjectStoreTest() : ctx_(base::Context::Background(clock_)) { logger::SetDebug(true); }
  ~ObjectStoreTest() override { logger::SetDebug(false); }

  std::string WriteFile(const std::string& content) {
    // Every call writes the same path, so tests that call it again overwrite the earlier file.
    std::string path = dir_.Path("out.txt");
    testing_util::WriteFile(path, content);
    return path;
  }
  // Answers creation with an accessUri, parts and commit/cancel with 200, except where
  // `special` gives an answer.
  void Serve(std::function<std::optional<absl::StatusOr<sdk::HttpResponse>>(sdk::HttpRequest&)>
                 special = nullptr) {
    // `special` is captured by value; when it returns nullopt, the default answers apply.
    transport_.SetHandler([special](sdk::HttpRequest& r) -> absl::StatusOr<sdk::HttpResponse> {
      if (special) {
        if (auto answer = special(r)) return *std::move(answer);
      }
      if (IsCreation(r)) return CreatedAnswer();
      // Parts get an empty 200 answer, while commit and cancel get "done".
      return sdk::FakeTransport::Response(200, r.method == "PUT" ? "" : "done");
    });
  }
  std::vector<sdk::RecordedRequest> Requests(const std::string& method) const {
    std::vector<sdk::RecordedRequest> out;
    for (auto& r : transport_.Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  base::FakeClock clock_;
  base::ContextPtr ctx_;
  sdk::FakeTransport transport_;
  testing_util::TempDir dir_{"objectstore"};
};

// ---------------------------------------------------------------------------------------------
// Splitting

TEST_F(ObjectStoreTest, SplitsAtTheExactBoundaries) {
  // Only the cases with more than one part send the creation request answered here.
  Serve();
  struct Case {
    int64_t file_size;
    int64_t part_size;
    size_t want_parts;
    int64_t want_last_size;
  };
  const int64_t part = kDefaultPartSize;
  // Covers an empty file (one part of 0 bytes), one byte past a part (last part of 1 byte),
  // exactly 10000 parts (still allowed) and 10 MiB + 5 bytes in 1 MiB parts (11 parts, last of 5
  // bytes).
  const std::vector<Case> cases = {
      {0, part, 1, 0},
      {1, part, 1, 1},
      {part, part, 1, part},
      {part + 1, part, 2, 1},
      {kMaxParts * part, part, 10000, part},
      {10 * kMiB + 5, kMiB, 11, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    // transport_ is shared across cases, so requests are counted relative to this point.
    const size_t before = transport_.Requests().size();
    HeaderMap extra = {{"x-extra", "1"}};
    absl::StatusOr<objectParts> split =
        makeObjectPartsByUrl(ctx_, transport_, std::make_shared<const std::string>("/f"),
                             c.file_size, kParUrl, extra, c.part_size);
    ASSERT_TRUE(split.ok()) << split.status();
    ASSERT_EQ(split->parts.size(), c.want_parts);
    EXPECT_EQ(split->parts.back().size, c.want_last_size);
    const std::vector<sdk::RecordedRequest> sent = transport_.Requests();
    if (c.want_parts == 1) {
      EXPECT_EQ(sent.size(), before);  // nothing is sent for one part
      EXPECT_FALSE(split->baseUrl.has_value());
      EXPECT_EQ(split->parts[0].url, kParUrl);
      EXPECT_EQ(split->parts[0].offset, 0);
      EXPECT_EQ(split->parts[0].zvkMeta, std::optional<HeaderMap>(extra));
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    const sdk::RecordedRequest& create = sent.back();
    EXPECT_EQ(create.method, "PUT");
    EXPECT_EQ(create.url, kParUrl);
    EXPECT_EQ(create.header.Get("Zvk-Multipart"), "true");
    EXPECT_EQ(create.header.Get("X-Extra"), "1");
    EXPECT_EQ(create.body, "");
    EXPECT_EQ(split->baseUrl, std::optional<std::string>(kBaseUrl));
    for (size_t i = 0; i < split->parts.size(); ++i) {
      const objectPartByUrl& p = split->parts[i];
      ASSERT_EQ(p.url, kBaseUrl + std::to_string(i + 1));
      ASSERT_EQ(p.offset, static_cast<int64_t>(i) * c.part_size);
      ASSERT_FALSE(p.zvkMeta.has_value());
      ASSERT_EQ(*p.filePath, "/f");
      // Every part but the last has the full part size.
      if (i + 1 < split->parts.size()) {
        ASSERT_EQ(p.size, c.part_size);
      }
    }
  }
}

TEST_F(ObjectStoreTest, RefusesMoreThanTenThousandParts) {
  Serve();
  // 10001 parts are refused before any request is made.
  absl::StatusOr<objectParts> split = makeObjectPartsByUrl(
      ctx_, transport_, std::make_shared<const std::string>("/f"), kMaxParts * kDefaultPartSize + 1,
      kParUrl, std::nullopt, kDefaultPartSize);
  EXPECT_EQ(Text(split.status()),
            "objectstore does not support more than 10000 parts of size 33554432 bytes ");
  EXPECT_TRUE(transport_.Requests().empty());
}

TEST_F(ObjectStoreTest, CreationFailures) {
  struct Case {
    std::string name;
    absl::StatusOr<sdk::HttpResponse> answer;
    std::string want;
  };
  const std::string host = kHost;
  std::vector<Case> cases = {
      {"status", sdk::FakeTransport::Response(403, "no such bucket"),
       "failed to create multipart upload to " + host +
           ": status 403 Forbidden; took: 0s; message no such bucket"},
      {"no accessUri", sdk::FakeTransport::Response(200, R"({"uploadId":"u"})"),
       "failed to create multipart upload to " + host + ": the answer has no accessUri path"},
      {"accessUri not a path", sdk::FakeTransport::Response(200, R"({"accessUri":"evil.host/x"})"),
       "failed to create multipart upload to " + host + ": the answer has no accessUri path"},
      {"transport", sdk::TransportError(sdk::TransportErrorKind::kConnect, "connection refused"),
       "connection refused"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport per case, so the single pushed answer goes to the creation request.
    sdk::FakeTransport transport;
    transport.Push(c.answer);
    absl::StatusOr<objectParts> split =
        makeObjectPartsByUrl(ctx_, transport, std::make_shared<const std::string>("/f"), 2 * kMiB,
                             kParUrl, std::nullopt, kMiB);
    EXPECT_EQ(Text(split.status()), c.want);
    // Bodies must be closed even when creation fails.
    EXPECT_TRUE(transport.AllBodiesClosed());
  }
  // A body that is not JSON fails the decoding.
  sdk::FakeTransport transport;
  transport.Push(sdk::FakeTransport::Response(200, "<html>"));
  EXPECT_FALSE(makeObjectPartsByUrl(ctx_, transport, std::make_shared<const std::string>("/f"),
                                    2 * kMiB, kParUrl, std::nullopt, kMiB)
                   .ok());
}

// ---------------------------------------------------------------------------------------------
// Whole uploads

TEST_F(ObjectStoreTest, MultipartUploadSendsEachRangeAndCommits) {
  // 10 bytes in 3-byte parts make 4 parts of 3, 3, 3 and 1 bytes.
  const std::string content = Pattern(10);
  const std::string path = WriteFile(content);
  Serve();
  std::vector<absl::Status> result =
      ZriUploadFileByUrl(ctx_, transport_, path, kParUrl, HeaderMap{{"x-extra", "1"}}, 3, 4);
  EXPECT_THAT(Texts(result), ElementsAre(""));

  std::vector<sdk::RecordedRequest> puts = Requests("PUT");
  ASSERT_EQ(puts.size(), 5u);  // creation and 4 parts
  // Parts run in parallel, so they are sorted by URL. kParUrl ("…SECRET-TOKEN…") sorts before
  // kBaseUrl ("…SECRET-UPLOAD…"), which puts the creation request first.
  std::sort(puts.begin(), puts.end(), [](const auto& a, const auto& b) { return a.url < b.url; });
  EXPECT_EQ(puts[0].url, kParUrl);
  EXPECT_EQ(puts[0].header.Get("X-Extra"), "1");
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const sdk::RecordedRequest& p = puts[i];
    const size_t offset = static_cast<size_t>(i - 1) * 3;
    EXPECT_EQ(p.url, kBaseUrl + std::to_string(i));
    EXPECT_EQ(p.body, content.substr(offset, 3));
    EXPECT_EQ(p.content_length, static_cast<int64_t>(p.body.size()));
    // Extra headers go only to the creation request, never to the parts.
    EXPECT_FALSE(p.header.Has("X-Extra"));
  }
  std::vector<sdk::RecordedRequest> posts = Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, kBaseUrl);
  EXPECT_EQ(posts[0].body, "");
  EXPECT_TRUE(Requests("DELETE").empty());
  EXPECT_TRUE(transport_.AllBodiesClosed());
}

TEST_F(ObjectStoreTest, SinglePartUploadIsOnePutWithTheHeaders) {
  // Both an empty file and 100 bytes fit in one 32 MiB part.
  for (const std::string& content : {std::string(), Pattern(100)}) {
    SCOPED_TRACE(content.size());
    sdk::FakeTransport transport;
    transport.SetHandler([](sdk::HttpRequest&) { return sdk::FakeTransport::Response(200); });
    const std::string path = WriteFile(content);
    std::vector<absl::Status> result =
        ZriUploadFileByUrl(ctx_, transport, path, kParUrl, HeaderMap{{"x-extra", "1"}}, 0, 0);
    EXPECT_THAT(Texts(result), ElementsAre(""));
    std::vector<sdk::RecordedRequest> sent = transport.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].url, kParUrl);
    EXPECT_EQ(sent[0].body, content);
    EXPECT_EQ(sent[0].content_length, static_cast<int64_t>(content.size()));
    EXPECT_EQ(sent[0].header.Get("X-Extra"), "1");
    EXPECT_FALSE(sent[0].header.Has("Zvk-Multipart"));
  }
}

// Part size 0 and anything over 50 GiB fall back to 32 MiB (one part here); 1 MiB is used as
// given (two parts).
TEST_F(ObjectStoreTest, PartSizeOutsideItsRangeMeansThirtyTwoMiB) {
  // 1 MiB + 1 bytes fit in one part at 32 MiB. At 1 MiB they need two parts plus the creation, so
  // three PUTs.
  const std::string path = WriteFile(Pattern(kMiB + 1));
  struct Case {
    int64_t part_size;
    size_t want_puts;
  };
  // Zero, negative and 60 GiB (above the 50 GiB limit) all fall back to one part; only 1 MiB
  // splits.
  for (const Case& c : std::vector<Case>{{0, 1}, {-5, 1}, {int64_t{60} << 30, 1}, {kMiB, 3}}) {
    SCOPED_TRACE(c.part_size);
    sdk::FakeTransport transport;
    transport.SetHandler([](sdk::HttpRequest& r) {
      return IsCreation(r) ? CreatedAnswer() : sdk::FakeTransport::Response(200);
    });
    std::vector<absl::Status> result =
        ZriUploadFileByUrl(ctx_, transport, path, kParUrl, std::nullopt, c.part_size, 4);
    EXPECT_THAT(Texts(result), ElementsAre(""));
    size_t puts = 0;
    for (const auto& r : transport.Requests()) puts += r.method == "PUT";
    EXPECT_EQ(puts, c.want_puts);
  }
}

TEST_F(ObjectStoreTest, AFailedPartCancelsTheUpload) {
  const std::string host = kHost;
  struct Case {
    std::string name;
    int delete_status;
    std::vector<std::string> want;
  };
  const std::string part_err =
      "failed to upload part to " + host + ": status 403 Forbidden; took: 0s; message denied";
  const std::vector<Case> cases = {
      {"cancel succeeds", 204, {part_err, ""}},
      {"cancel fails",
       500,
       {part_err, "failed to cancel MultiPart Upload: status 500 Internal Server Error, took: 0s"}},
  };
  // 40 bytes in 10-byte parts make 4 parts; the handler refuses part 2.
  const std::string path = WriteFile(Pattern(40));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::FakeTransport transport;
    transport.SetHandler([&](sdk::HttpRequest& r) {
      if (IsCreation(r)) return CreatedAnswer();
      if (r.method == "DELETE") return sdk::FakeTransport::Response(c.delete_status, "gone");
      if (r.url.String() == kBaseUrl + "2") return sdk::FakeTransport::Response(403, "denied");
      return sdk::FakeTransport::Response(200);
    });
    std::vector<absl::Status> result =
        ZriUploadFileByUrl(ctx_, transport, path, kParUrl, std::nullopt, 10, 4);
    EXPECT_THAT(Texts(result), ::testing::ElementsAreArray(c.want));
    // The part error keeps the HTTP code of the refusal.
    EXPECT_EQ(base::HttpStatusOf(result[0]), 403);
    int deletes = 0;
    for (const auto& r : transport.Requests()) {
      // A failed part must never lead to a commit.
      EXPECT_NE(r.method, "POST");
      if (r.method == "DELETE") {
        ++deletes;
        EXPECT_EQ(r.url, kBaseUrl);
      }
    }
    EXPECT_EQ(deletes, 1);
    EXPECT_TRUE(transport.AllBodiesClosed());
  }
}

// Creation fails, so no base URL exists: there are no parts, no DELETE and only one entry.
TEST_F(ObjectStoreTest, CreationFailureSendsNoPartsAndCancelsNothing) {
  const std::string path = WriteFile(Pattern(40));
  Serve([](sdk::HttpRequest& r) -> std::optional<absl::StatusOr<sdk::HttpResponse>> {
    if (IsCreation(r)) return sdk::FakeTransport::Response(500, "busy");
    return std::nullopt;
  });
  std::vector<absl::Status> result =
      ZriUploadFileByUrl(ctx_, transport_, path, kParUrl, std::nullopt, 10, 4);
  EXPECT_THAT(Texts(result),
              ElementsAre("failed to create multipart upload to " + std::string(kHost) +
                          ": status 500 Internal Server Error; took: 0s; message busy"));
  EXPECT_EQ(transport_.Requests().size(), 1u);
}

TEST_F(ObjectStoreTest, CommitFailureIsTheLastEntry) {
  const std::string path = WriteFile(Pattern(40));
  // All four parts succeed and the POST fails, so the commit error is the only entry.
  Serve([](sdk::HttpRequest& r) -> std::optional<absl::StatusOr<sdk::HttpResponse>> {
    if (r.method == "POST") return sdk::FakeTransport::Response(500, "later");
    return std::nullopt;
  });
  std::vector<absl::Status> result =
      ZriUploadFileByUrl(ctx_, transport_, path, kParUrl, std::nullopt, 10, 4);
  EXPECT_THAT(Texts(result),
              ElementsAre("failed to commit MultiPart Upload: status 500 Internal Server Error, "
                          "took: 0s"));
  EXPECT_EQ(Requests("PUT").size(), 5u);
  EXPECT_TRUE(Requests("DELETE").empty());
}

// The file is cut short after it was measured (while the upload is being created): the last
// part cannot be read in full, so it fails instead of sending a short body, and the upload is
// cancelled.
TEST_F(ObjectStoreTest, AFileThatShrinksFailsItsPartAndCancels) {
  // The file measures 40 bytes at stat time and is truncated to 35 during creation, so part 4
  // (offset 30, 10 bytes) cannot be read in full. Parallelism 1 runs the parts one after another.
  const std::string path = WriteFile(Pattern(40));
  Serve([&](sdk::HttpRequest& r) -> std::optional<absl::StatusOr<sdk::HttpResponse>> {
    if (IsCreation(r)) {
      EXPECT_EQ(::truncate(path.c_str(), 35), 0);
    }
    return std::nullopt;
  });
  std::vector<absl::Status> result =
      ZriUploadFileByUrl(ctx_, transport_, path, kParUrl, std::nullopt, 10, 1);
  // The part error comes first, then the OK outcome of the cancel.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_FALSE(result[0].ok());
  EXPECT_TRUE(result[1].ok());
  EXPECT_TRUE(Requests("POST").empty());
  EXPECT_EQ(Requests("DELETE").size(), 1u);
  for (const auto& r : Requests("PUT")) {
    // Part 4 fails while its body is being set, so it is never recorded as a request.
    EXPECT_NE(r.url, kBaseUrl + "4");  // never sent short
  }
}

TEST_F(ObjectStoreTest, AMissingFileGivesTheStatError) {
  Serve();
  const std::string path = dir_.Path("absent.txt");
  std::vector<absl::Status> result =
      ZriUploadFileByUrl(ctx_, transport_, path, kParUrl, std::nullopt, 0, 0);
  // The text comes from base::ErrnoError for the failed stat.
  EXPECT_THAT(Texts(result), ElementsAre("stat " + path + ": no such file or directory"));
  EXPECT_TRUE(transport_.Requests().empty());
}

TEST_F(ObjectStoreTest, RefusesFilesOverTenTiB) {
  Serve();
  const std::string path = WriteFile("");
  // Makes a sparse file one byte over the limit, and skips the test where the file system refuses
  // it.
  if (::truncate(path.c_str(), kMaxObjectSize + 1) != 0) {
    GTEST_SKIP() << "the file system cannot hold a sparse file of 10 TiB";
  }
  std::vector<absl::Status> result =
      ZriUploadFileByUrl(ctx_, transport_, path, kParUrl, std::nullopt, 0, 0);
  EXPECT_THAT(Texts(result),
              ElementsAre("objectstore does not allow uploads of objects greater than 10TiB"));
  EXPECT_TRUE(transport_.Requests().empty());
}

TEST_F(ObjectStoreTest, AtMostParallelismPartsInFlight) {
  const std::string path = WriteFile(Pattern(100));
  // 0 and -1 both mean 4. 100 bytes in 10-byte parts give 10 parts, enough to reach any of these
  // peaks.
  for (int64_t parallelism : {int64_t{0}, int64_t{-1}, int64_t{4}, int64_t{2}}) {
    SCOPED_TRACE(parallelism);
    const int want = parallelism > 0 ? static_cast<int>(parallelism) : 4;
    testing_util::InFlight flight(want);
    sdk::FakeTransport transport;
    transport.SetHandler([&](sdk::HttpRequest& r) {
      if (IsCreation(r)) return CreatedAnswer();
      if (r.method != "PUT") return sdk::FakeTransport::Response(200);
      flight.Enter();
      flight.Leave();
      return sdk::FakeTransport::Response(200);
    });
    std::vector<absl::Status> result =
        ZriUploadFileByUrl(ctx_, transport, path, kParUrl, std::nullopt, 10, parallelism);
    EXPECT_THAT(Texts(result), ElementsAre(""));
    // The peak of concurrent part handlers must equal `want` exactly: no more parts at once, and
    // no fewer.
    EXPECT_EQ(flight.peak(), want);
  }
}

// Neither errors nor log lines show more of a pre-authenticated URL than scheme://host.
TEST_F(ObjectStoreTest, NoFullUrlInErrorsOrLogs) {
  const std::string path = WriteFile(Pattern(40));
  testing_util::LogCapture log;
  std::vector<absl::Status> all;
  // First a clean run, then one in which part 3 is refused.
  for (int fail_part : {0, 3}) {
    sdk::FakeTransport transport;
    transport.SetHandler([&](sdk::HttpRequest& r) {
      if (IsCreation(r)) return CreatedAnswer();
      if (r.method == "PUT" && fail_part != 0 && r.url.String() == kBaseUrl + "3") {
        return sdk::FakeTransport::Response(403, "denied");
      }
      return sdk::FakeTransport::Response(200);
    });
    for (const absl::Status& s :
         ZriUploadFileByUrl(ctx_, transport, path, kParUrl, std::nullopt, 10, 2)) {
      all.push_back(s);
    }
  }
  // The single queued 403 answers the creation request of the next upload.
  sdk::FakeTransport refusing;
  refusing.Push(sdk::FakeTransport::Response(403, "denied"));
  all.push_back(ZriUploadFileByUrl(ctx_, refusing, path, kParUrl, std::nullopt, 10, 2)[0]);
  all.push_back(
      ZriUploadFileByUrl(ctx_, refusing, path, "https://h/SECRET%zz", std::nullopt, 10, 2)[0]);

  EXPECT_TRUE(log.Has("Successfully uploaded part to " + std::string(kHost) + ", took: 0s"));
  EXPECT_TRUE(log.Has("Completed object upload: took 0s"));
  // No log line may contain the credential parts of either URL.
  for (const std::string& line : log.Messages()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
  for (const absl::Status& s : all) EXPECT_THAT(Text(s), Not(HasSubstr("SECRET")));
  // Makes sure the refusals were actually reported, so the checks above are not vacuous.
  EXPECT_THAT(Texts(all), ::testing::Contains(HasSubstr("403 Forbidden")));
}

// A cancelled run ends the parts in flight (the transport sees their context end) and commits
// nothing.
TEST_F(ObjectStoreTest, CancellingTheRunEndsThePartsAndCommitsNothing) {
  const std::string path = WriteFile(Pattern(40));
  // A cancellable child context for the whole run.
  base::ContextPtr run = base::Context::WithCancel(ctx_);
  sdk::FakeTransport transport;
  transport.SetHandler([&](sdk::HttpRequest& r) -> absl::StatusOr<sdk::HttpResponse> {
    if (IsCreation(r)) return CreatedAnswer();
    if (r.method == "PUT") {
      // The first part cancels the run, then blocks until its own request context ends, which
      // shows that the cancellation reaches requests in flight.
      run->Cancel();
      r.context->Wait();
      return sdk::TransportError(sdk::TransportErrorKind::kCanceled, "request canceled");
    }
    // Any later non-PUT request is answered 499 once its context is done.
    return sdk::FakeTransport::Response(r.context->Done() ? 499 : 200);
  });
  std::vector<absl::Status> result =
      ZriUploadFileByUrl(run, transport, path, kParUrl, std::nullopt, 10, 2);
  ASSERT_FALSE(result.empty());
  EXPECT_FALSE(result[0].ok());
  // Whatever else happened, a cancelled run must never commit.
  for (const auto& r : transport.Requests()) EXPECT_NE(r.method, "POST");
}

}  // namespace
}  // namespace tolvex::objectstore
