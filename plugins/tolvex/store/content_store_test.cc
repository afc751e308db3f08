// The file half of the store, shared by every engine: paths, modes, in-place writes, streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "plugins/tolvex/store/memory_store.h"
#include "plugins/tolvex/store/test_util.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::store {
namespace {

using testing_util::LogCapture;
using testing_util::PermissionsOf;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// Each test gets a fresh temporary state root. The store is a MemoryStore over it, and Abs maps a
// store-relative path to its absolute place under <root>/commands.
class ContentTest : public ::testing::Test {
 protected:
  std::string Abs(const std::string& rel) { return dir_.path() + "/commands/" + rel; }

  TempDir dir_;
  // Declared after dir_, so dir_ is constructed first and its path exists when the layout is
  // built.
  MemoryStore store_{StateLayout(dir_.path())};
};

// Checks the script's path, its 0700 mode and its new 0700 directory. Then it checks that a
// rewrite through the stream path reuses the same file.
TEST_F(ContentTest, ScriptIsWrittenInPlaceWithMode0700) {
  ASSERT_TRUE(store_.WriteScript("zrid1.cmd.a", "echo first version\n").ok());
  const std::string path = Abs("wd/zrid1.cmd.a/script.sh");
  EXPECT_EQ(*store_.Layout().AbsScriptFilePath("zrid1.cmd.a"), path);
  EXPECT_EQ(PermissionsOf(path), 0700);
  // Missing directories are made private to the agent's user.
  EXPECT_EQ(PermissionsOf(Abs("wd/zrid1.cmd.a")), 0700);

  // A second fetch replaces the script: truncated, same file (in place, not renamed over).
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::istringstream shorter("echo 2\n");
  ASSERT_TRUE(store_.WriteScriptStream("zrid1.cmd.a", shorter).ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Equal inode numbers show the file was truncated and rewritten, not recreated or renamed over.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The shorter second script leaves no tail of the first.
  EXPECT_EQ(ReadFile(path), "echo 2\n");
  EXPECT_EQ(PermissionsOf(path), 0700);
}

TEST_F(ContentTest, StreamLargerThanOneChunkIsCopiedWhole) {
  std::string big;
  // Numbers and newlines until past 300 KiB, so the copy spans several 64 KiB chunks and ends in a
  // partial one.
  for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + "\n";
  std::istringstream in(big);
  ASSERT_TRUE(store_.WriteScriptStream("c", in).ok());
  EXPECT_EQ(ReadFile(Abs("wd/c/script.sh")), big);
}

// A stream already in the bad state must fail even though it holds data.
TEST_F(ContentTest, FailingStreamIsAnError) {
  std::istringstream in("partial");
  in.setstate(std::ios::badbit);
  EXPECT_FALSE(store_.WriteScriptStream("c", in).ok());
}

// Command content is never run, so it stays 0600. A missing entry reads back as the empty string.
TEST_F(ContentTest, ContentInfoIsAPrivatePlainFile) {
  ASSERT_TRUE(store_.CommandContentPut("zrid1.cmd.a", R"({"instanceAgentCommandId":"x"})").ok());
  EXPECT_EQ(PermissionsOf(Abs("content/zrid1.cmd.a")), 0600);
  EXPECT_EQ(store_.CommandContentGet("zrid1.cmd.a"), R"({"instanceAgentCommandId":"x"})");
  EXPECT_EQ(store_.CommandContentGet("zrid1.cmd.missing"), "");
}

// Output is read from disk on each call. A missing file reads as empty while the stream form
// fails, and each flush by the writer shows in the next read.
TEST_F(ContentTest, CombinedOutputIsReadAsItIsNow) {
  EXPECT_EQ(store_.ReadCombinedOutput("c", 1 << 20), "");
  EXPECT_FALSE(store_.ReadCombinedOutputStream("c").ok());

  const std::string path = *store_.Layout().AbsCombinedOutputFilePath("c");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Written with a plain ofstream outside the store, as a running command's output would be.
  std::ofstream out(path, std::ios::binary);
  out << "line 1\n" << std::flush;
  EXPECT_EQ(store_.ReadCombinedOutput("c", 1 << 20), "line 1\n");
  out << "line 2\n" << std::flush;
  EXPECT_EQ(store_.ReadCombinedOutput("c", 1 << 20), "line 1\nline 2\n");
  // Bounded read: only the start of a large output is read.
  EXPECT_EQ(store_.ReadCombinedOutput("c", 4), "line");

  auto stream = store_.ReadCombinedOutputStream("c");
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(**stream), {}), "line 1\nline 2\n");
}

// WriteString and ReadString take raw store keys. A missing key reads as empty, while ReadStream
// reports an error.
TEST_F(ContentTest, GenericKeys) {
  ASSERT_TRUE(store_.WriteString("wd/k/notes.txt", "hello").ok());
  EXPECT_EQ(store_.ReadString("wd/k/notes.txt"), "hello");
  EXPECT_EQ(store_.ReadString("wd/k/absent"), "");
  auto s = store_.ReadStream("wd/k/notes.txt");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(**s), {}), "hello");
  EXPECT_FALSE(store_.ReadStream("wd/k/absent").ok());
}

// A deployment object lands in wd/<deployment>/<name> with the executable mode 0700. The expected
// log text must match the store's message character for character.
TEST_F(ContentTest, DownloadedObjectIsExecutableAndLogged) {
  LogCapture log;
  std::istringstream in("artifact bytes");
  ASSERT_TRUE(store_.WriteObjectStream("dep1", "app.bin", in).ok());
  const std::string path = Abs("wd/dep1/app.bin");
  EXPECT_EQ(ReadFile(path), "artifact bytes");
  EXPECT_EQ(PermissionsOf(path), 0700);
  EXPECT_NE(log.Text().find("downloadded app.bin to " + path), std::string::npos) << log.Text();
}

// The stage key dep1/stage1 spans two directories and the step script goes under phases/<step>.
// The layout's path must agree with where the file was written.
TEST_F(ContentTest, PhaseStepScript) {
  ASSERT_TRUE(store_.WriteDeploymentPhaseStepScript("dep1/stage1", "step1", "echo hi\n").ok());
  const std::string path = Abs("wd/dep1/stage1/phases/step1/script.sh");
  EXPECT_EQ(ReadFile(path), "echo hi\n");
  EXPECT_EQ(PermissionsOf(path), 0700);
  EXPECT_EQ(*store_.Layout().AbsDeploymentPhaseStepScript("dep1/stage1", "step1"), path);
}

// A regular file at .../phases makes MkdirAll fail with not a directory. The log line must name
// the script by its relative store key.
TEST_F(ContentTest, PhaseStepScriptFailureIsLoggedWithItsKey) {
  // A plain file where the phases directory has to go.
  std::filesystem::create_directories(Abs("wd/dep1/stage1"));
  std::ofstream(Abs("wd/dep1/stage1/phases")) << "x";
  LogCapture log;
  EXPECT_FALSE(store_.WriteDeploymentPhaseStepScript("dep1/stage1", "step1", "echo\n").ok());
  EXPECT_NE(log.Text().find("faield writing to wd/dep1/stage1/phases/step1/script.sh"),
            std::string::npos)
      << log.Text();
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores. The mask is process-wide, so
  // it applies to every thread while the object lives.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// With umask 0, every path the store creates must still come out 0700 or 0600. That holds only
// because the modes come from explicit chmods, not from the mask.
TEST_F(ContentTest, ModesDoNotDependOnTheUmask) {
  // Under umask 0 every local user could otherwise replace a script before root runs it.
  ScopedUmask open(0);
  std::istringstream object("artifact");
  std::istringstream script("echo streamed\n");
  ASSERT_TRUE(store_.CommandContentPut("c1", R"({"sourceUri":"https://x/p/secret"})").ok());
  ASSERT_TRUE(store_.WriteScript("c1", "echo\n").ok());
  ASSERT_TRUE(store_.WriteScriptStream("c2", script).ok());
  ASSERT_TRUE(store_.WriteObjectStream("dep1", "app.bin", object).ok());
  ASSERT_TRUE(store_.WriteDeploymentPhaseStepScript("dep1/stage1", "s1/s2", "echo\n").ok());
  ASSERT_TRUE(store_.WriteString("wd/k/notes.txt", "x").ok());

  // Directories, scripts and objects expect 0700, while content and plain keys expect 0600. The
  // s1/s2 step key makes two nested directories.
  const std::vector<std::pair<std::string, mode_t>> want = {
      {"", 0700},  // the commands root itself
      {"content", 0700},
      {"content/c1", 0600},
      {"wd", 0700},
      {"wd/c1", 0700},
      {"wd/c1/script.sh", 0700},
      {"wd/c2/script.sh", 0700},
      {"wd/dep1", 0700},
      {"wd/dep1/app.bin", 0700},
      {"wd/dep1/stage1/phases", 0700},
      {"wd/dep1/stage1/phases/s1", 0700},
      {"wd/dep1/stage1/phases/s1/s2", 0700},
      {"wd/dep1/stage1/phases/s1/s2/script.sh", 0700},
      {"wd/k/notes.txt", 0600},
  };
  for (const auto& [rel, mode] : want) {
    EXPECT_EQ(PermissionsOf(Abs(rel)), mode) << rel;
  }
}

// A pre-existing 0666 file is narrowed to 0600 when rewritten. A rewrite whose stream fails leaves
// the script 0600: the open drops it to 0600 and Finish skips the 0700 after the error.
TEST_F(ContentTest, RewriteMakesAnExistingFilePrivateAndAFailedOneNotExecutable) {
  std::filesystem::create_directories(Abs("content"));
  WriteFile(Abs("content/c"), "old");
  ASSERT_EQ(::chmod(Abs("content/c").c_str(), 0666), 0);
  ASSERT_TRUE(store_.CommandContentPut("c", "{}").ok());
  EXPECT_EQ(PermissionsOf(Abs("content/c")), 0600);

  ASSERT_TRUE(store_.WriteScript("c", "echo 1\n").ok());
  ASSERT_EQ(PermissionsOf(Abs("wd/c/script.sh")), 0700);
  std::istringstream broken("echo 2\n");
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(store_.WriteScriptStream("c", broken).ok());
  EXPECT_EQ(PermissionsOf(Abs("wd/c/script.sh")), 0600);
}

// Keys and names with dot-dot segments or a leading slash are refused as InvalidArgument before
// anything is created. ReadString returns empty rather than reaching the database file beside
// commands.
TEST_F(ContentTest, KeysFromOutsideCannotEscapeTheirDirectory) {
  std::istringstream in("x");
  EXPECT_EQ(store_.WriteScript("../../etc", "x").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store_.CommandContentPut("../escape", "{}").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store_.WriteObjectStream("dep", "../../../evil", in).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store_.WriteDeploymentPhaseStepScript("dep", "../../x", "x").code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store_.WriteString("/etc/x", "x").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store_.ReadString("../db/tolvex.db"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/etc"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape"));
}

// A symlink sits where the script goes and points outside the store. The O_NOFOLLOW open fails, so
// the write errors and the target keeps its contents.
TEST_F(ContentTest, LinkInPlaceOfAFileIsNotFollowed) {
  const std::string target = dir_.path() + "/outside";
  std::ofstream(target) << "keep";
  std::filesystem::create_directories(Abs("wd/c"));
  std::filesystem::create_symlink(target, Abs("wd/c/script.sh"));
  EXPECT_FALSE(store_.WriteScript("c", "overwrite").ok());
  EXPECT_EQ(ReadFile(target), "keep");
}

}  // namespace
}  // namespace tolvex::store
