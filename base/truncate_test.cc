/*
 * Tests cutting by characters through every entry point. One table of cases is run through both
 * TruncateRunes and the stream reader, so the two must agree. Custom streambufs check that an
 * endless stream is read only up to the limit and that a throwing one is reported. Real files
 * check the descriptor offset, the endless /dev/zero and path-named errors.
 */
#include "base/truncate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/errors.h"

namespace tolvex::base {
namespace {

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct TruncateCase {
  std::string in;
  size_t n;
  std::string want;
};

// With n = 0 any non-empty text becomes only the marker. Empty input stays empty for any n.
std::vector<TruncateCase> TruncateCases() {
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string han = "\xE6\x97\xA5";       // 3 bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes
  const std::string fffd = "\xEF\xBF\xBD";
  return {
      {"", 0, ""},
      {"", 5, ""},
      {"a", 0, "..."},
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello!", 5, "hello..."},
      {"h" + e_acute + "llo w" + e_acute + "rld", 4, "h" + e_acute + "ll..."},
      {Repeat(han, 4), 3, Repeat(han, 3) + "..."},
      {Repeat(grin, 2), 1, grin + "..."},
      {Repeat(grin, 2), 2, Repeat(grin, 2)},
      // An invalid byte counts as one character; a text that is not cut keeps it.
      {"a\xFF"
       "b",
       3,
       "a\xFF"
       "b"},
      {"a\xFF"
       "bc",
       3, "a" + fffd + "b..."},
      // A multi-byte sequence cut short is one character per byte.
      {"\xE6\x97", 1, fffd + "..."},
      {"\xE6\x97", 2, "\xE6\x97"},
      // The execution message and output limits.
      {Repeat("x", 250), 250, Repeat("x", 250)},
      {Repeat("x", 251), 250, Repeat("x", 250) + "..."},
      {Repeat(e_acute, 1025), 1024, Repeat(e_acute, 1024) + "..."},
      {Repeat(e_acute, 1024), 1024, Repeat(e_acute, 1024)},
  };
}

TEST(TruncateRunesTest, CutsByCharacters) {
  for (const auto& c : TruncateCases()) {
    EXPECT_EQ(TruncateRunes(c.in, c.n), c.want) << testing::PrintToString(c.in) << " " << c.n;
  }
}

TEST(TruncateRunesTest, StreamGivesTheSameCut) {
  for (const auto& c : TruncateCases()) {
    std::istringstream in(c.in);
    auto got = ReadTruncatedRunes(in, c.n);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want) << testing::PrintToString(c.in) << " " << c.n;
  }
}

TEST(TruncateRunesTest, CustomMarker) {
  EXPECT_EQ(TruncateRunes("abcdef", 3, " [cut]"), "abc [cut]");
  EXPECT_EQ(TruncateRunes("abc", 3, " [cut]"), "abc");
}

// An endless stream that counts what it hands out.
class EndlessBuf : public std::streambuf {
 public:
  // Each underflow refills the same 64-byte area and never signals end of file, so only the
  // reader's own limit can stop reading.
  explicit EndlessBuf(char fill) { std::fill(std::begin(buf_), std::end(buf_), fill); }
  size_t served() const { return served_; }

 protected:
  int_type underflow() override {
    setg(buf_, buf_, buf_ + sizeof(buf_));
    served_ += sizeof(buf_);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  char buf_[64];
  size_t served_ = 0;
};

// With n = 1024 the limit is 4097 bytes, which needs 65 refills of 64 bytes, or 4160 served. That
// is within the bound of 4097 plus one block.
TEST(TruncateRunesTest, StreamReadsOnlyWhatTheCutNeeds) {
  EndlessBuf buf('z');
  std::istream in(&buf);
  auto got = ReadTruncatedRunes(in, 1024);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, Repeat("z", 1024) + "...");
  // 4n + 1 bytes, rounded up to the source's own block.
  EXPECT_LE(buf.served(), 4 * 1024 + 1 + 64);
}

class FailingBuf : public std::streambuf {
 protected:
  // An istream with the default exception mask catches this throw and sets badbit. The reader sees
  // bad() and returns an error.
  int_type underflow() override { throw std::runtime_error("disk on fire"); }
};

TEST(TruncateRunesTest, StreamErrorIsReported) {
  FailingBuf buf;
  std::istream in(&buf);
  auto got = ReadTruncatedRunes(in, 10);
  EXPECT_FALSE(got.ok());
}

// The first 5 bytes are skipped by seeking. With n = 10 the limit is 41 bytes, so the offset must
// end at 46. The 10 two-byte characters kept are 20 bytes, and more follow, so the marker is
// added.
TEST(TruncateRunesTest, DescriptorReadsFromItsOffsetAndNoFurtherThanNeeded) {
  char path[] = "/tmp/tolvex_truncate_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content = "skip:" + Repeat("\xC3\xA9", 5000);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);

  auto got = ReadTruncatedRunesFromFd(fd, 10);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, Repeat("\xC3\xA9", 10) + "...");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5 + 4 * 10 + 1);

  // Opening by path starts at offset 0. The content holds 5005 characters, so n = 5000 cuts it,
  // and the result must match cutting the whole string.
  auto whole = ReadTruncatedRunesFromFile(path, 5000);
  ASSERT_TRUE(whole.ok()) << whole.status();
  EXPECT_EQ(*whole, TruncateRunes(content, 5000));
  close(fd);
  unlink(path);
}

TEST(TruncateRunesTest, EndlessFileIsNeverReadWhole) {
  // n = 4 stops reading after 17 bytes. Each NUL byte is valid UTF-8 and counts as one character.
  auto got = ReadTruncatedRunesFromFile("/dev/zero", 4);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, std::string(4, '\0') + "...");
}

TEST(TruncateRunesTest, FileErrorsNameThePath) {
  auto missing = ReadTruncatedRunesFromFile("/nonexistent/tolvex/out", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::string(missing.status().message()),
            "open /nonexistent/tolvex/out: no such file or directory");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);

  // Opening a directory read-only succeeds and the read then fails. The message names the path
  // rather than the descriptor because the file reader re-labels the error.
  auto dir = ReadTruncatedRunesFromFile("/tmp", 10);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(std::string(dir.status().message()), "read /tmp: is a directory");
}

}  // namespace
}  // namespace tolvex::base
