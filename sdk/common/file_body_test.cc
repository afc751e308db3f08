/*
 * Tests FileRangeReader and SetFileRangeBody against small temporary files. Drain reads a body to
 * its end in fixed-size chunks. The cases check exact range bounds, a file that shrinks after
 * opening, open errors and reads after close. They also check that each resend, and each request
 * marshalled from one record, reads the full range from a fresh reader.
 */
#include "sdk/common/file_body.h"

#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "gtest/gtest.h"
#include "sdk/common/marshal.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::sdk {
namespace {

// Reads a body to its end in reads of `chunk` bytes.
absl::StatusOr<std::string> Drain(BodyReader& reader, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  while (true) {
    absl::StatusOr<size_t> n = reader.Read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    // A 0-byte read is the end of the body, so the bytes gathered so far are the result.
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(FileRangeReaderTest, ReadsExactlyItsRange) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("f");
  testing_util::WriteFile(path, "0123456789");
  // Chunks smaller than, equal to and larger than the range check that reads stop at the range's
  // end; the zero-size cases, one of them at the file's end (offset 10), read nothing.
  struct Case {
    int64_t offset, size;
    size_t chunk;
    std::string want;
  } cases[] = {
      {0, 10, 3, "0123456789"},
      {0, 10, 64, "0123456789"},
      {3, 4, 1, "3456"},
      {9, 1, 8, "9"},
      {4, 0, 8, ""},
      {10, 0, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size << " by " << c.chunk);
    auto reader = FileRangeReader::Open(path, c.offset, c.size);
    ASSERT_TRUE(reader.ok()) << reader.status();
    absl::StatusOr<std::string> got = Drain(**reader, c.chunk);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FileRangeReaderTest, AFileThatShrankFailsTheReadInsteadOfSendingShort) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("f");
  testing_util::WriteFile(path, "0123456789");
  auto reader = FileRangeReader::Open(path, 4, 6);
  ASSERT_TRUE(reader.ok());
  // Cuts the file to 7 bytes after opening: the range 4+6 ends at byte 10, so the reader gets
  // bytes 4 to 6 and must then fail with kDataLoss rather than report the end of the body.
  ASSERT_EQ(::truncate(path.c_str(), 7), 0);
  absl::StatusOr<std::string> got = Drain(**reader, 64);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_NE(got.status().message().find("ended at byte 7"), std::string::npos) << got.status();
}

TEST(FileRangeReaderTest, OpenErrorsAndClosedReads) {
  testing_util::TempDir dir;
  // The test expects a missing file's open error to carry kNotFound.
  EXPECT_EQ(FileRangeReader::Open(dir.Path("missing"), 0, 1).status().code(),
            absl::StatusCode::kNotFound);
  testing_util::WriteFile(dir.Path("f"), "abc");
  EXPECT_EQ(FileRangeReader::Open(dir.Path("f"), -1, 1).status().code(),
            absl::StatusCode::kInvalidArgument);
  auto reader = FileRangeReader::Open(dir.Path("f"), 0, 3);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->Close().ok());
  char c;
  // Close dropped the descriptor, so this read must fail rather than report the end of the body.
  EXPECT_FALSE((*reader)->Read(&c, 1).ok());
}

TEST(SetFileRangeBodyTest, EveryResendReadsTheRangeAfresh) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("f");
  testing_util::WriteFile(path, "abcdefgh");
  HttpRequest request;
  ASSERT_TRUE(SetFileRangeBody(request, path, 2, 3).ok());
  EXPECT_EQ(request.content_length, 3);
  // Draining request.body consumes it; the loop then checks that get_body still yields the whole
  // range on every call.
  EXPECT_EQ(*Drain(*request.body, 2), "cde");
  ASSERT_TRUE(request.get_body);
  for (int i = 0; i < 2; ++i) {
    auto again = request.get_body();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*Drain(**again, 1), "cde");
  }
  HttpRequest missing;
  EXPECT_FALSE(SetFileRangeBody(missing, dir.Path("nope"), 0, 1).ok());
  // A failed open leaves the request's body unset.
  EXPECT_EQ(missing.body, nullptr);
}

// A record with Content-Length marshalled as a header and a mandatory binary body, used with
// HTTPRequestMarshaller below.
struct RangeUpload {
  std::optional<int64_t> ContentLength;
  std::shared_ptr<BodyReader> Body;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(RangeUpload, ContentLength, .contributesTo = "header", .name = "Content-Length"),
        ZFIELD(RangeUpload, Body, .contributesTo = "body", .mandatory = "true",
               .encoding = "binary"),
    };
    return t;
  }
};

// Every attempt of a retried operation marshals the same record again: each request must carry
// the whole range, whatever an earlier request read of its own body.
TEST(SetFileRangeBodyTest, EachRequestMarshalledFromARecordReadsTheWholeRange) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("f");
  testing_util::WriteFile(path, "abcdefgh");
  auto reader = FileRangeReader::Open(path, 1, 5);
  ASSERT_TRUE(reader.ok());
  RangeUpload record{5, *reader};
  base::FakeClock clock;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    HttpRequest r = MakeDefaultHTTPRequest("PUT", "/o", clock);
    ASSERT_TRUE(HTTPRequestMarshaller(record, r).ok());
    // Each request gets its own reader rather than the record's, so draining it leaves record.Body
    // unread.
    EXPECT_NE(r.body, record.Body);
    EXPECT_EQ(r.content_length, 5);
    EXPECT_EQ(*Drain(*r.body, 2), "bcdef");
    ASSERT_TRUE(r.get_body);
    // get_body must also start at the range's first byte, even after r.body has been drained.
    EXPECT_EQ(*Drain(**r.get_body(), 3), "bcdef");
  }
  // The record's own reader is never consumed.
  EXPECT_EQ(*Drain(*record.Body, 8), "bcdef");

  // A file gone by the next attempt fails that attempt's request, with the open error.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  HttpRequest gone = MakeDefaultHTTPRequest("PUT", "/o", clock);
  // The test expects marshalling to open the file again and fail with the open error, rather than
  // reuse the record's descriptor, which is still open.
  absl::Status st = HTTPRequestMarshaller(record, gone);
  EXPECT_EQ(st.code(), absl::StatusCode::kNotFound) << st;
}

}  // namespace
}  // namespace tolvex::sdk
