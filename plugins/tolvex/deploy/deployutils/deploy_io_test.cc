/*
 * Tests CopyFile and CopyFolder against real files in a temporary directory. They check the copied
 * contents and the 0744 and 0774 modes of what is created. They check the exact text printed on
 * standard output for each error, the name order and the stop at the first error, the skipping of
 * links, pipes and sockets, and the refusal to copy a folder into itself. Standard output is
 * captured around each call because the copies print their errors there as well as returning them.
 */
#include "plugins/tolvex/deploy/deployutils/deploy_io.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin::deployutils {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_util::PermissionsOf;
using testing_util::ReadFile;

// Writes `content` to `path`, making its missing parent directories first.
void WriteFile(const std::string& path, std::string_view content) {
  // Existing parent directories are left as they are, so a fixture can add files below a directory
  // it has already made.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing_util::WriteFile(path, content);
}

class DeployIoTest : public ::testing::Test {
 protected:
  // Maps a relative name to an absolute path inside this test's temporary directory; every path
  // given to the code under test goes through it.
  std::string P(const std::string& rel) const { return tmp_.Path(rel); }
  testing_util::TempDir tmp_{"deployio"};
};

TEST_F(DeployIoTest, CopyFileMakesDirectoriesAndKeepsBaseName) {
  // Big enough to take more than one round of the copy loop's fallback buffer.
  std::string content;
  // Appends decimal numbers and commas until the text reaches 3 MiB (3 << 20 = 3145728 bytes).
  // That is over 24 times the 128 KiB (1 << 17) fallback buffer, so the read/write loop, when it
  // is used, runs many rounds.
  for (int i = 0; content.size() < (3u << 20); ++i) content += std::to_string(i) + ",";
  WriteFile(P("src/app.bin"), content);
  testing::internal::CaptureStdout();
  absl::Status st = CopyFile(P("src/app.bin"), P("dest/a/b"));
  // Success prints nothing; the capture is read before the ASSERT so it is always released.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(ReadFile(P("dest/a/b/app.bin")), content);
  // The exact 0744 holds because CopyFile calls fchmod on a file its O_EXCL open created, and
  // fchmod is not subject to the umask.
  EXPECT_EQ(PermissionsOf(P("dest/a/b/app.bin")), 0744u);
  EXPECT_EQ(PermissionsOf(P("dest/a/b")), 0774u);
  EXPECT_EQ(PermissionsOf(P("dest/a")), 0774u);
}

TEST_F(DeployIoTest, CopyFileRewritesAnExistingFileKeepingItsMode) {
  WriteFile(P("src/conf"), "short");
  WriteFile(P("dest/conf"), "a much longer old content that must not survive");
  // A mode other than 0744 shows whether the rewrite keeps the old one: CopyFile only calls fchmod
  // when its O_EXCL open created the file.
  ASSERT_EQ(chmod(P("dest/conf").c_str(), 0600), 0);
  ASSERT_TRUE(CopyFile(P("src/conf"), P("dest")).ok());
  // The old text is longer, so this also checks O_TRUNC: without it the tail of the old content
  // would remain after "short".
  EXPECT_EQ(ReadFile(P("dest/conf")), "short");
  EXPECT_EQ(PermissionsOf(P("dest/conf")), 0600u);
}

TEST_F(DeployIoTest, CopyFileErrorsArePrintedAndReturned) {
  WriteFile(P("src/conf"), "x");
  // A regular file named blocker makes creating a directory below it fail with ENOTDIR.
  WriteFile(P("blocker"), "a file where a directory should be");
  ASSERT_EQ(mkdir(P("dest").c_str(), 0700), 0);
  // A directory at dest/conf makes the O_EXCL open fail with EEXIST, and the fallback O_TRUNC open
  // then fail with EISDIR.
  ASSERT_EQ(mkdir(P("dest/conf").c_str(), 0700), 0);
  struct Case {
    std::string source, dest_dir, want_stdout, want_error;
  };
  // want_stdout is the whole printed text. A failed open of the source prints only the error. A
  // destination that cannot be created prints the "Error creating" line first, naming the path
  // CopyFile tried to create, while the error itself names the path where mkdir failed.
  const Case cases[] = {
      {P("src/missing"), P("dest"), "open " + P("src/missing") + ": no such file or directory\n",
       "no such file or directory"},
      {P("src/conf"), P("blocker/sub"),
       "Error creating " + P("blocker/sub") + "\nmkdir " + P("blocker") + ": not a directory\n",
       "not a directory"},
      // The destination name is taken by a directory.
      {P("src/conf"), P("dest"),
       "Error creating " + P("dest/conf") + "\nopen " + P("dest/conf") + ": is a directory\n",
       "is a directory"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    absl::Status st = CopyFile(c.source, c.dest_dir);
    // Stdout is compared exactly, so an extra or missing line fails; the source path names the
    // failing case.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want_stdout) << c.source;
    EXPECT_THAT(st.message(), HasSubstr(c.want_error));
  }
}

// Entries are checked with lstat, so symlinks to a file and to a directory are both skipped rather
// than followed; otherwise outside.txt would appear in dest as "link".
TEST_F(DeployIoTest, CopyFolderCopiesContentsAndSkipsSpecialEntries) {
  WriteFile(P("src/a.txt"), "a");
  WriteFile(P("src/sub/deeper/c.txt"), "c");
  WriteFile(P("outside.txt"), "not to be copied");
  ASSERT_EQ(symlink(P("outside.txt").c_str(), P("src/link").c_str()), 0);
  ASSERT_EQ(symlink(P("src/sub").c_str(), P("src/dirlink").c_str()), 0);
  // A named pipe would block a reader for ever: it must be skipped, not opened.
  ASSERT_EQ(mkfifo(P("src/pipe").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The zeroed addr supplies the terminating zero of sun_path, which is why the path must be
  // strictly shorter than the array.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = P("src/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  testing::internal::CaptureStdout();
  absl::Status st = CopyFolder(P("src"), P("dest"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  close(sock);
  ASSERT_TRUE(st.ok()) << st;

  std::vector<std::string> copied;
  // Lists everything under dest, directories included, without following links; the list is sorted
  // so the check does not depend on directory order.
  for (const auto& e : fs::recursive_directory_iterator(P("dest"))) {
    copied.push_back(fs::relative(e.path(), P("dest")).string());
  }
  std::sort(copied.begin(), copied.end());
  EXPECT_THAT(copied, ::testing::ElementsAre("a.txt", "sub", "sub/deeper", "sub/deeper/c.txt"));
  EXPECT_EQ(ReadFile(P("dest/sub/deeper/c.txt")), "c");
  EXPECT_EQ(PermissionsOf(P("dest/sub")), 0774u);
  EXPECT_EQ(PermissionsOf(P("dest/sub/deeper")), 0774u);
  EXPECT_EQ(PermissionsOf(P("dest/a.txt")), 0744u);
}

TEST_F(DeployIoTest, CopyFolderGoesInNameOrderAndStopsAtTheFirstError) {
  // Files are created in the order c, a, b so that creation order differs from name order.
  // CopyFolder sorts the names, so a is copied, b fails and c is never reached.
  for (const char* name : {"c", "a", "b"}) WriteFile(P("src/") + name, name);
  // "b" cannot be written: its name is taken by a directory in the destination.
  ASSERT_EQ(mkdir(P("dest").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(P("dest/b").c_str(), 0700), 0);
  testing::internal::CaptureStdout();
  absl::Status st = CopyFolder(P("src"), P("dest"));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(st.message(), HasSubstr("is a directory"));
  // Exactly two lines: "Error creating" with the destination path, then the error text, which the
  // test expects to equal the returned message.
  EXPECT_EQ(printed, "Error creating " + P("dest/b") + "\n" + std::string(st.message()) + "\n");
  EXPECT_EQ(ReadFile(P("dest/a")), "a");
  EXPECT_FALSE(fs::exists(P("dest/c"))) << "the copy goes on after its first error";
}

TEST_F(DeployIoTest, CopyFolderRefusesItsOwnSubfolderAndMissingSource) {
  WriteFile(P("src/a"), "a");
  testing::internal::CaptureStdout();
  // src/inner does not exist yet: CopyFolder creates it first, then realpath resolves it below src
  // and the copy is refused. In the next call, src/. resolves to src itself, the equal case.
  absl::Status into_itself = CopyFolder(P("src"), P("src/inner"));
  absl::Status same = CopyFolder(P("src"), P("src/."));
  absl::Status missing = CopyFolder(P("nothing"), P("dest"));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(into_itself.message(), HasSubstr("into itself"));
  EXPECT_THAT(same.message(), HasSubstr("into itself"));
  EXPECT_THAT(missing.message(), HasSubstr("no such file or directory"));
  // The refusal comes before any entry is read, so nothing lands in the newly made inner folder.
  EXPECT_FALSE(fs::exists(P("src/inner/a")));
  EXPECT_THAT(printed, HasSubstr("into itself"));
  EXPECT_THAT(printed, HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace tolvex::plugin::deployutils
