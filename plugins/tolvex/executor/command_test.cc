/*
 * Tests LookPath, NewCommand and MergeEnv against real files in temporary directories. ScriptDir
 * writes tiny shell scripts with chosen permission bits, so a test can make a candidate executable
 * or not, and each ScriptDir owns its own directory. The LookPath tests cover search order, the
 * exact error texts callers match on, and the refusal of programs found through relative entries.
 * The relative-entry test changes the process's working directory and restores it before asserting
 * anything.
 */
#include "plugins/tolvex/executor/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::executor {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A temporary directory of small scripts.
class ScriptDir {
 public:
  const std::string& path() const { return dir_.path(); }
  // Writes a script with the given permission bits.
  std::string File(const std::string& name, mode_t mode) const {
    std::string p = dir_.Path(name);
    // Only a shebang: the scripts are never run, they just have to exist with the right mode bits.
    testing_util::WriteFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  testing_util::TempDir dir_{"tolvex-cmd-test"};
};

TEST(LookPathTest, FindsTheFirstExecutableOnThePath) {
  ScriptDir a, b;
  b.File("tool", 0755);
  // a comes first on the path, but its tool has no execute bit, so the result must come from b.
  a.File("tool", 0644);  // not executable: skipped
  auto found = LookPath("tool", a.path() + ":" + b.path());
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(*found, b.path() + "/tool");
}

TEST(LookPathTest, ErrorsReadAsBefore) {
  ScriptDir dir;
  dir.File("plain", 0644);
  ::mkdir((dir.path() + "/adir").c_str(), 0755);
  struct Case {
    std::string file;
    std::string search_path;
    std::string error;
  } cases[] = {
      {"bash", "/nonexistent:/also-missing", "exec: \"bash\": executable file not found in $PATH"},
      {"bash", "", "exec: \"bash\": executable file not found in $PATH"},
      {"/nonexistent/bash", "/usr/bin", "exec: \"/nonexistent/bash\": no such file or directory"},
      {dir.path() + "/plain", "", "exec: \"" + dir.path() + "/plain\": permission denied"},
      {dir.path() + "/adir", "", "exec: \"" + dir.path() + "/adir\": is a directory"},
  };
  // Only the message is compared, not the status code.
  for (const auto& c : cases) {
    auto found = LookPath(c.file, c.search_path);
    ASSERT_FALSE(found.ok()) << c.file;
    EXPECT_EQ(found.status().message(), c.error);
  }
}

TEST(LookPathTest, RefusesAProgramFoundThroughARelativeEntry) {
  ScriptDir dir;
  dir.File("tool", 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The leading empty entry means the current directory, which now holds an executable tool.
  auto found = LookPath("tool", ":/nonexistent");
  // The working directory is restored before any ASSERT, so a failure cannot leave later tests
  // running elsewhere.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.status().message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

TEST(NewCommandTest, ResolvesNowAndKeepsTheNameAsFirstArgument) {
  ScriptDir dir;
  std::string tool = dir.File("tool", 0755);
  Command cmd = NewCommand("tool", {"-c", "x"}, dir.path());
  EXPECT_TRUE(cmd.lookup_error.ok());
  EXPECT_EQ(cmd.path, tool);
  EXPECT_THAT(cmd.args, ElementsAre("tool", "-c", "x"));

  // A failed lookup keeps the bare name as path and stores the error instead of failing.
  Command missing = NewCommand("tool", {}, "/nonexistent");
  EXPECT_EQ(missing.path, "tool");
  EXPECT_EQ(missing.lookup_error.message(), "exec: \"tool\": executable file not found in $PATH");

  // A name with a slash is taken as it is; a missing file shows when the process starts.
  Command absolute = NewCommand("/nonexistent/tool", {});
  // The two-argument overload would search the real PATH, but a slash skips the lookup, so no
  // error is recorded.
  EXPECT_TRUE(absolute.lookup_error.ok());
  EXPECT_EQ(absolute.path, "/nonexistent/tool");
}

TEST(MergeEnvTest, LaterEntriesWinAtTheirOwnPosition) {
  struct Case {
    std::vector<std::string> base, extra, want;
  } cases[] = {
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"A=1", "B=2"}, {"A=3"}, {"B=2", "A=3"}},
      {{"A=1", "A=2", "B=x"}, {"C=", "B=y", "B=z"}, {"A=2", "C=", "B=z"}},
      // Values may hold "="; only the first one ends the name.
      {{"A=x=y"}, {"A==z"}, {"A==z"}},
      // A name that starts with "=" is compared up to its second "=".
      {{"=C:=a", "=D:=b"}, {"=C:=c"}, {"=D:=b", "=C:=c"}},
      // Entries without "=" are kept as they are.
      {{"junk", "A=1"}, {"junk"}, {"junk", "A=1", "junk"}},
  };
  // Third case traced: walking backwards keeps B=z, skips B=y, keeps C=, skips B=x, keeps A=2,
  // skips A=1; reversed, that gives A=2, C=, B=z.
  for (const auto& c : cases) {
    EXPECT_THAT(MergeEnv(c.base, c.extra), ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace tolvex::executor
