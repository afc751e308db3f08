/*
 * Tests the layout's path formulas, key and name validation, and how MkdirAll handles modes and
 * obstacles, using the default root, a configured root and temporary directories.
 */
#include "plugins/tolvex/store/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::store {
namespace {

// Each path formula under the default root, and AbsDeploymentKeyPath agreeing with
// AbsObjectFilePath.
TEST(StateLayout, DefaultRootPaths) {
  const StateLayout l;
  EXPECT_EQ(l.StateRoot(), "/var/lib/zrarun");
  EXPECT_EQ(l.DatabasePath(), "/var/lib/zrarun/db/tolvex.db");
  EXPECT_EQ(l.ContentDir(), "/var/lib/zrarun/commands/content");
  EXPECT_EQ(l.WorkingDirRoot(), "/var/lib/zrarun/commands/wd");
  EXPECT_EQ(*l.AbsCommandWD("zrid1.cmd.a"), "/var/lib/zrarun/commands/wd/zrid1.cmd.a");
  EXPECT_EQ(*l.AbsScriptFilePath("zrid1.cmd.a"),
            "/var/lib/zrarun/commands/wd/zrid1.cmd.a/script.sh");
  EXPECT_EQ(*l.AbsCombinedOutputFilePath("zrid1.cmd.a"),
            "/var/lib/zrarun/commands/wd/zrid1.cmd.a/stdout");
  EXPECT_EQ(*l.AbsObjectFilePath("dep1", "app.tar.gz"),
            "/var/lib/zrarun/commands/wd/dep1/app.tar.gz");
  EXPECT_EQ(*l.AbsDeploymentKeyPath("dep1", "app.tar.gz"),
            *l.AbsObjectFilePath("dep1", "app.tar.gz"));
  // A stage key is the deployment joined with the stage.
  EXPECT_EQ(*l.AbsDeploymentPhaseStepScript("dep1/stage2", "step3"),
            "/var/lib/zrarun/commands/wd/dep1/stage2/phases/step3/script.sh");
}

// A trailing slash on the root must not produce a doubled slash in derived paths.
TEST(StateLayout, ConfiguredRootTrailingSlash) {
  const StateLayout l("/tmp/x/");
  EXPECT_EQ(l.DatabasePath(), "/tmp/x/db/tolvex.db");
  EXPECT_EQ(*l.AbsCommandWD("c"), "/tmp/x/commands/wd/c");
}

TEST(StateLayout, KeysThatWouldLeaveTheirDirectoryAreRefused) {
  const StateLayout l("/s");
  const std::string bad_keys[] = {
      "", ".", "..", "../etc", "a/../../b", "/etc/passwd", "a//b", "a/", std::string("a\0b", 3)};
  for (const auto& k : bad_keys) {
    EXPECT_EQ(ValidateKey(k).code(), absl::StatusCode::kInvalidArgument) << k;
    EXPECT_FALSE(l.AbsCommandWD(k).ok()) << k;
    EXPECT_FALSE(l.AbsScriptFilePath(k).ok()) << k;
    EXPECT_FALSE(l.AbsObjectFilePath(k, "f").ok()) << k;
    // Here the bad key is the step key, so PhaseStepScriptKey's second validation is exercised.
    EXPECT_FALSE(l.AbsDeploymentPhaseStepScript("d", k).ok()) << k;
  }
  for (const char* name : {"", ".", "..", "a/b", "/x"}) {
    EXPECT_EQ(ValidateFileName(name).code(), absl::StatusCode::kInvalidArgument) << name;
    EXPECT_FALSE(l.AbsObjectFilePath("d", name).ok()) << name;
  }
  EXPECT_EQ(ValidateKey("../x").message(), "invalid key \"../x\"");
  // Dots inside a segment are ordinary characters (zrids are full of them).
  EXPECT_TRUE(ValidateKey("zrid1.a..b/...").ok());
}

TEST(MkdirAll, NewDirectoriesGetExactlyTheModeWhateverTheUmask) {
  testing_util::TempDir dir;
  // The mask is restored before any ASSERT can return early and leave umask 0 in effect.
  const mode_t saved = ::umask(0);
  const absl::Status made = MkdirAll(dir.Path("a/b/c"), 0700);
  // An existing directory is left as it is; only what MkdirAll makes gets its mode.
  ASSERT_EQ(::mkdir(dir.Path("open").c_str(), 0777), 0);
  const absl::Status existing = MkdirAll(dir.Path("open/x"), 0700);
  ::umask(saved);

  ASSERT_TRUE(made.ok()) << made;
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(testing_util::PermissionsOf(dir.Path(rel)), 0700u) << rel;
  }
  ASSERT_TRUE(existing.ok()) << existing;
  EXPECT_EQ(testing_util::PermissionsOf(dir.Path("open")), 0777u);
  EXPECT_EQ(testing_util::PermissionsOf(dir.Path("open/x")), 0700u);
  // A second call on an existing directory with another mode leaves it 0700.
  EXPECT_TRUE(MkdirAll(dir.Path("a/b/c"), 0755).ok());
  EXPECT_EQ(testing_util::PermissionsOf(dir.Path("a/b/c")), 0700u);
}

// The error names the first component that is not a directory, f, rather than the path asked for.
TEST(MkdirAll, AFileInTheWayIsAnError) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir.Path("f"), "x");
  const absl::Status st = MkdirAll(dir.Path("f/sub"), 0700);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "mkdir " + dir.Path("f") + ": not a directory");
}

}  // namespace
}  // namespace tolvex::store
