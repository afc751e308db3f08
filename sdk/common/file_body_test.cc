#include "sdk/common/file_body.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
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
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(FileRangeReaderTest, ReadsExactlyItsRange) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("f");
  testing_util::WriteFile(path, "0123456789");
  struct Case {
    int64_t offset, size;
    size_t chunk;
    std::string want;
  } cases[] = {
      {0, 10, 3, "0123456789"}, {0, 10, 64, "0123456789"}, {3, 4, 1, "3456"},
      {9, 1, 8, "9"},           {4, 0, 8, ""},             {10, 0, 8, ""},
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
  ASSERT_EQ(::truncate(path.c_str(), 7), 0);
  absl::StatusOr<std::string> got = Drain(**reader, 64);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_NE(got.status().message().find("ended at byte 7"), std::string::npos)
      << got.status();
}

TEST(FileRangeReaderTest, OpenErrorsAndClosedReads) {
  testing_util::TempDir dir;
  EXPECT_EQ(FileRangeReader::Open(dir.Path("missing"), 0, 1).status().code(),
            absl::StatusCode::kNotFound);
  testing_util::WriteFile(dir.Path("f"), "abc");
  EXPECT_EQ(FileRangeReader::Open(dir.Path("f"), -1, 1).status().code(),
            absl::StatusCode::kInvalidArgument);
  auto reader = FileRangeReader::Open(dir.Path("f"), 0, 3);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->Close().ok());
  char c;
  EXPECT_FALSE((*reader)->Read(&c, 1).ok());
}

TEST(SetFileRangeBodyTest, EveryResendReadsTheRangeAfresh) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("f");
  testing_util::WriteFile(path, "abcdefgh");
  HttpRequest request;
  ASSERT_TRUE(SetFileRangeBody(request, path, 2, 3).ok());
  EXPECT_EQ(request.content_length, 3);
  EXPECT_EQ(*Drain(*request.body, 2), "cde");
  ASSERT_TRUE(request.get_body);
  for (int i = 0; i < 2; ++i) {
    auto again = request.get_body();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*Drain(**again, 1), "cde");
  }
  HttpRequest missing;
  EXPECT_FALSE(SetFileRangeBody(missing, dir.Path("nope"), 0, 1).ok());
  EXPECT_EQ(missing.body, nullptr);
}

}  // namespace
}  // namespace tolvex::sdk
