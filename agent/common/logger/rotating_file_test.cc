/*
 * Exercises RotatingFile in a fresh temporary directory with a fake clock, checking lazy opening,
 * appending, size-triggered rotation into timestamped gzip backups, pruning by count and by age,
 * permission bits, refused oversized writes, recovery after open failures and concurrent writers.
 * Each test builds its options through Options and calls WaitIdle before inspecting the directory,
 * so background compression and pruning have finished. Backup names are predictable because the
 * fake clock fixes the rotation time. Files lists the directory in sorted order so expected names
 * compare in sequence, and ReadGzip reads compressed backups through zlib.
 */
#include "agent/common/logger/rotating_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2024-01-02T03:04:05.678Z
const base::TimePoint kStart =
    base::TimePoint(std::chrono::seconds(1704164645) + std::chrono::milliseconds(678));

class RotatingFileTest : public ::testing::Test {
 protected:
  // Only path, max_size and clock are set, so max_backups, max_age and compress keep their
  // defaults (3 backups, 31 days, gzip); the pruning and compression tests rely on those defaults.
  RotatingFileOptions Options(int64_t max_size) {
    return RotatingFileOptions{
        .path = (dir_ / "tolvex.log").string(), .max_size = max_size, .clock = &clock_};
  }

  // Sorting makes backups of one base name come oldest first, because the time in their names is
  // zero-padded, and puts every "tolvex-..." name before "tolvex.log" because '-' sorts before
  // '.'.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const fs::path& p) { return testing_util::ReadFile(p); }

  // Reads the whole file through zlib; gzread returns 0 at the end and a negative value on error,
  // and the EXPECT_GE after the loop turns such an error into a test failure instead of a silently
  // short result.
  static std::string ReadGzip(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << p;
    // Returns after the failed expectation so that no read is attempted on a handle that did not
    // open.
    if (gz == nullptr) return "";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_GE(n, 0);
    gzclose(gz);
    return out;
  }

  static void Touch(const fs::path& p, const std::string& content) {
    testing_util::WriteFile(p, content);
  }

  // tmp_ must be declared before dir_, because members are initialised in declaration order and
  // dir_ is taken from tmp_.
  testing_util::TempDir tmp_{"rot"};
  fs::path dir_ = tmp_.path();
  // Until a test advances the clock, every rotation is stamped kStart, which gives backup names
  // ending in 05.678.
  base::FakeClock clock_{kStart};
};

// The first object creates nothing until it is written to; the second object opens the leftover
// file and appends to it, because 4 + 4 bytes stay far under 1000.
TEST_F(RotatingFileTest, OpensLazilyAndAppendsToAnExistingFile) {
  RotatingFile f(Options(1000));
  EXPECT_THAT(Files(), IsEmpty());
  ASSERT_TRUE(f.Write("one\n").ok());
  ASSERT_TRUE(f.Close().ok());

  RotatingFile again(Options(1000));
  ASSERT_TRUE(again.Write("two\n").ok());
  again.WaitIdle();
  EXPECT_EQ(Read(dir_ / "tolvex.log"), "one\ntwo\n");
  EXPECT_THAT(Files(), ElementsAre("tolvex.log"));
}

TEST_F(RotatingFileTest, WriteAfterCloseReopensTheFile) {
  RotatingFile f(Options(1000));
  ASSERT_TRUE(f.Write("a\n").ok());
  ASSERT_TRUE(f.Close().ok());
  ASSERT_TRUE(f.Write("b\n").ok());
  EXPECT_EQ(Read(dir_ / "tolvex.log"), "a\nb\n");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldExceedTheSizeIntoAGzipBackup) {
  RotatingFile f(Options(10));
  // With a limit of 10, 5 + 5 = 10 ends exactly at the limit, so the second write joins the file;
  // 10 + 3 = 13 would pass it, so the first 10 bytes become a backup before "abc" starts a new
  // file.
  ASSERT_TRUE(f.Write("12345").ok());
  ASSERT_TRUE(f.Write("67890").ok());  // exactly at the limit: no rotation yet
  ASSERT_TRUE(f.Write("abc").ok());    // would pass it
  f.WaitIdle();
  // The backup name is the base name, "-", the fake clock's UTC time with '-' separating hours,
  // minutes and seconds, then the original ".log" and finally ".gz".
  EXPECT_THAT(Files(), ElementsAre("tolvex-2024-01-02T03-04-05.678.log.gz", "tolvex.log"));
  EXPECT_EQ(ReadGzip(dir_ / "tolvex-2024-01-02T03-04-05.678.log.gz"), "1234567890");
  EXPECT_EQ(Read(dir_ / "tolvex.log"), "abc");
}

TEST_F(RotatingFileTest, AnExistingFileThatTheFirstWriteWouldOverflowIsRotated) {
  // The leftover file is 13 bytes and the write is 17, so 30 > 20; the size is counted from the
  // existing file rather than from zero, and the old content is rotated out before the new write
  // lands.
  Touch(dir_ / "tolvex.log", "previous run\n");
  RotatingFile f(Options(20));
  ASSERT_TRUE(f.Write("this one is long\n").ok());
  f.WaitIdle();
  EXPECT_THAT(Files(), ElementsAre("tolvex-2024-01-02T03-04-05.678.log.gz", "tolvex.log"));
  EXPECT_EQ(ReadGzip(dir_ / "tolvex-2024-01-02T03-04-05.678.log.gz"), "previous run\n");
  EXPECT_EQ(Read(dir_ / "tolvex.log"), "this one is long\n");
}

TEST_F(RotatingFileTest, KeepsTheThreeNewestBackups) {
  // Every write is exactly 4 bytes against a limit of 4, so each write after the first rotates out
  // its predecessor. Write i is rotated out at kStart + (i + 1) s, which gives five backups
  // stamped 06 to 10; with max_backups 3, those stamped 06 and 07 are removed.
  RotatingFile f(Options(4));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.Write(std::to_string(i) + "abc").ok());
    clock_.Advance(std::chrono::seconds(1));
    f.WaitIdle();
  }
  // Writes 0..4 were rotated out at 05.678 + 1..5 s; the oldest two are gone.
  EXPECT_THAT(Files(), ElementsAre("tolvex-2024-01-02T03-04-08.678.log.gz",
                                   "tolvex-2024-01-02T03-04-09.678.log.gz",
                                   "tolvex-2024-01-02T03-04-10.678.log.gz", "tolvex.log"));
  EXPECT_EQ(ReadGzip(dir_ / "tolvex-2024-01-02T03-04-08.678.log.gz"), "2abc");
  EXPECT_EQ(ReadGzip(dir_ / "tolvex-2024-01-02T03-04-10.678.log.gz"), "4abc");
  EXPECT_EQ(Read(dir_ / "tolvex.log"), "5abc");
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThan31DaysAndCompressesLeftovers) {
  // Left by an earlier run: one backup 32 days old, one 30 days old (still uncompressed),
  // and files that only look similar.
  Touch(dir_ / "tolvex-2023-12-01T03-04-05.678.log.gz", "old");
  Touch(dir_ / "tolvex-2023-12-03T03-04-05.678.log", "recent");
  Touch(dir_ / "tolvex-notatime.log", "x");
  Touch(dir_ / "other-2023-01-01T00-00-00.000.log", "y");
  // Against kStart, 2023-12-01 is 32 days back, past the default 31-day max_age, so that backup is
  // removed. 2023-12-03 is 30 days back and is kept, and because it lacks ".gz" it is compressed.
  // The other two names don't read as timestamped backups of tolvex and are left alone.
  RotatingFile f(Options(1000));
  ASSERT_TRUE(f.Write("now\n").ok());
  f.WaitIdle();
  EXPECT_THAT(Files(), ElementsAre("other-2023-01-01T00-00-00.000.log",
                                   "tolvex-2023-12-03T03-04-05.678.log.gz", "tolvex-notatime.log",
                                   "tolvex.log"));
  EXPECT_EQ(ReadGzip(dir_ / "tolvex-2023-12-03T03-04-05.678.log.gz"), "recent");
}

TEST_F(RotatingFileTest, BackupsAgePastTheLimitAsTheClockMoves) {
  RotatingFile f(Options(3));
  // "aaa" fills the 3-byte limit, so the "bbb" write rotates it into a backup stamped kStart.
  ASSERT_TRUE(f.Write("aaa").ok());
  ASSERT_TRUE(f.Write("bbb").ok());
  f.WaitIdle();
  ASSERT_EQ(Files().size(), 2u);
  // After this step the first backup is 31 days and 1 s old, just past max_age. The "ccc" write
  // rotates "bbb" out at 2024-02-02T03:04:06.678, and the pruning pass that follows removes the
  // "aaa" backup.
  clock_.Advance(std::chrono::hours(24 * 31) + std::chrono::seconds(1));
  ASSERT_TRUE(f.Write("ccc").ok());  // rotates "bbb" and prunes "aaa"
  f.WaitIdle();
  EXPECT_THAT(Files(), ElementsAre("tolvex-2024-02-02T03-04-06.678.log.gz", "tolvex.log"));
  EXPECT_EQ(ReadGzip(dir_ / "tolvex-2024-02-02T03-04-06.678.log.gz"), "bbb");
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingFile f(Options(2));
  // All three writes happen at the same fake instant, so both rotations would get the same name;
  // the second backup is stamped one millisecond later (05.679), and neither overwrites the other.
  for (const char* s : {"aa", "bb", "cc"}) ASSERT_TRUE(f.Write(s).ok());
  f.WaitIdle();
  EXPECT_THAT(Files(), ElementsAre("tolvex-2024-01-02T03-04-05.678.log.gz",
                                   "tolvex-2024-01-02T03-04-05.679.log.gz", "tolvex.log"));
  EXPECT_EQ(ReadGzip(dir_ / "tolvex-2024-01-02T03-04-05.678.log.gz"), "aa");
  EXPECT_EQ(ReadGzip(dir_ / "tolvex-2024-01-02T03-04-05.679.log.gz"), "bb");
}

TEST_F(RotatingFileTest, CreatesDirectoriesWith0744AndTheFileWith0644WhateverTheUmask) {
  mode_t old = ::umask(077);
  RotatingFileOptions o = Options(1000);
  o.path = (dir_ / "a" / "b" / "tolvex.log").string();
  RotatingFile f(o);
  // The write runs under umask 077, which on its own would strip the group and other bits; umask
  // is restored before any assertion can return early, so later tests are unaffected.
  absl::Status s = f.Write("x\n");
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), static_cast<fs::perms>(0744));
  EXPECT_EQ(fs::status(dir_ / "a" / "b").permissions(), static_cast<fs::perms>(0744));
  EXPECT_EQ(fs::status(o.path).permissions(), static_cast<fs::perms>(0644));
}

TEST_F(RotatingFileTest, AWriteLargerThanTheLimitIsRefusedAndLost) {
  RotatingFile f(Options(4));
  ASSERT_TRUE(f.Write("ab").ok());
  // "too long" is 8 bytes, and no rotation can make it fit a 4-byte limit, so it is refused
  // without rotating; "ab" stays in place, and "cd" brings the file to exactly 4.
  absl::Status s = f.Write("too long");
  EXPECT_EQ(s.message(), "write length 8 exceeds maximum file size 4");
  ASSERT_TRUE(f.Write("cd").ok());
  EXPECT_EQ(Read(dir_ / "tolvex.log"), "abcd");
}

TEST_F(RotatingFileTest, AnUnwritableDirectoryFailsEachWriteUntilItIsFixed) {
  // A regular file where a directory is needed makes directory creation fail; each write tries to
  // open again, so once it is gone the third write succeeds and neither lost line appears.
  Touch(dir_ / "blocker", "a regular file where the log directory should be");
  RotatingFileOptions o = Options(1000);
  o.path = (dir_ / "blocker" / "tolvex.log").string();
  RotatingFile f(o);
  absl::Status s = f.Write("lost\n");
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), ::testing::HasSubstr("can't make directories"));
  EXPECT_FALSE(f.Write("lost too\n").ok());

  fs::remove(dir_ / "blocker");
  ASSERT_TRUE(f.Write("kept\n").ok());
  f.WaitIdle();
  EXPECT_EQ(Read(o.path), "kept\n");
}

TEST_F(RotatingFileTest, ConcurrentWritersEachLandWholeInOneFile) {
  RotatingFileOptions o = Options(1000);
  // With no backup-count limit and no compression, every rotated file stays and can be read as
  // plain text, so every line can be counted.
  o.max_backups = 0;
  o.compress = false;
  RotatingFile f(o);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i);
        // Every line is forced to exactly 40 characters, so a torn or merged line shows up as a
        // wrong length. Each write is 41 bytes, and at most 24 of them fit in 1000 bytes (984).
        line.resize(40, '.');
        ASSERT_TRUE(f.Write(line + "\n").ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  f.WaitIdle();

  std::map<std::string, int> seen;
  for (const auto& name : Files()) {
    std::string content = Read(dir_ / name);
    EXPECT_LE(content.size(), 1000u) << name;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.size(), 40u) << line;
      ++seen[line];
    }
  }
  // 4 threads × 200 lines gives 800 distinct lines, and the check that follows requires each of
  // them exactly once across all the files.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
}

}  // namespace
}  // namespace tolvex::logger
