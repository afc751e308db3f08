/*
 * Tests both cleanup functions on real temporary directories with controlled modification times.
 * MakeDeployDirs builds deployment directories whose creation order and name order both differ
 * from their time order, so a test passes only if cleanup sorts by mtime. The CleanUpDeployLogDirs
 * tests check which entries survive, where latestDeployment points, and the messages LogCapture
 * records. The cleanUpDownloadedArtifacts tests check that only stdout remains and that a missing
 * stage directory is logged.
 */
#include "plugins/tolvex/deploy/deployutils/deploy_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin::deployutils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Writes `content` to `path`, making its missing parent directories first.
void WriteFile(const std::string& path, std::string_view content) {
  // create_directories succeeds when the parents already exist, so several files can share nested
  // directories.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing_util::WriteFile(path, content);
}

void SetMtime(const std::string& path, time_t secs) {
  // Access and modification times are both set to `secs` with zero nanoseconds, so only the
  // seconds decide the order.
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  // directory_iterator gives no defined order, so the names are sorted before comparison with
  // sorted expectations.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CleanUpDeployLogDirsTest : public ::testing::Test {
 protected:
  std::string Root() const { return tmp_.path(); }
  std::string In(const std::string& name) const { return tmp_.Path(name); }
  // Makes `n` deployment directories and returns their names, earliest time first. They are
  // made in a shuffled order and named in reverse time order, so that neither the listing
  // order nor the name order is the time order.
  std::vector<std::string> MakeDeployDirs(int n) {
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The fixed seed 7 makes the shuffled creation order the same on every run.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<std::string> by_time(n);
    for (int i : order) {
      // Names count down as time goes up. With n = 25, index 0 (earliest) gets suffix 125 and
      // index 24 (newest) gets 101; all suffixes have three digits, so name order is the reverse
      // of time order.
      std::string name = "zrid1.devopsdeployment.zr1.phx." + std::to_string(100 + n - i);
      EXPECT_TRUE(fs::create_directory(In(name)));
      WriteFile(In(name) + "/artifact.tgz", "x");
      // Set after the artifact is written, since writing into the directory would update its mtime
      // again.
      SetMtime(In(name), 1700000000 + i);
      // Stored by time index, not by creation step, so the result is in time order whatever the
      // shuffle gave.
      by_time[i] = name;
    }
    return by_time;
  }
  std::string LinkTarget() const { return fs::read_symlink(In("latestDeployment")).string(); }

  testing_util::TempDir tmp_{"cleanup"};
  testing_util::LogCapture log_;
};

TEST_F(CleanUpDeployLogDirsTest, DeletesTheEarliestBeyondKeepInOrder) {
  std::vector<std::string> dirs = MakeDeployDirs(25);
  // The current deployment is the newest (its artifact was just downloaded).
  const std::string current = dirs.back();
  // 25 directories with keep 20: by_time[0] to by_time[4] must be deleted and the current one
  // kept.
  ASSERT_TRUE(CleanUpDeployLogDirs(Root(), In(current), kDeployDirsKept, nullptr).ok());

  std::vector<std::string> want_msgs = {"symlink: " + In("latestDeployment") +
                                        " to the latest deploy directory: " + In(current) +
                                        " create successful"};
  // The link message comes first because the link is pointed before any deletion; deletions follow
  // earliest first.
  for (int i = 0; i < 5; ++i) want_msgs.push_back("deploy directory: " + dirs[i] + " deleted");
  EXPECT_THAT(log_.Messages(), ElementsAreArray(want_msgs));
  // The 20 kept directories plus the link itself are all the root should hold.
  std::vector<std::string> left(dirs.begin() + 5, dirs.end());
  left.push_back("latestDeployment");
  std::sort(left.begin(), left.end());
  EXPECT_THAT(Names(Root()), ElementsAreArray(left));
  EXPECT_EQ(LinkTarget(), In(current));
}

TEST_F(CleanUpDeployLogDirsTest, KeepOrFewerDeletesNothing) {
  std::vector<std::string> dirs = MakeDeployDirs(20);
  // Not deployment directories: a plain file with the marker (older than all), another name.
  WriteFile(In("old.devopsdeployment.file"), "x");
  SetMtime(In("old.devopsdeployment.file"), 1600000000);
  ASSERT_TRUE(fs::create_directory(In("other-dir")));
  SetMtime(In("other-dir"), 1600000000);
  // Exactly 20 real deployment directories with keep 20, so the older marked file and other-dir
  // must not tip the count over.
  ASSERT_TRUE(CleanUpDeployLogDirs(Root(), In(dirs.back()), 20, nullptr).ok());
  EXPECT_EQ(log_.Messages().back(), "Not enough deploy directories found for clean up");
  // 20 directories, the marked file, other-dir and latestDeployment.
  EXPECT_EQ(Names(Root()).size(), 20u + 3u);
  EXPECT_TRUE(fs::exists(In("old.devopsdeployment.file")));
}

TEST_F(CleanUpDeployLogDirsTest, ALinkToADirectoryCountsAndOnlyTheLinkGoes) {
  std::vector<std::string> dirs = MakeDeployDirs(20);
  // A deployment directory kept elsewhere and linked in; its time (the target's) is the oldest.
  std::string elsewhere = In("../") + fs::path(Root()).filename().string() + "-elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  WriteFile(elsewhere + "/keep.txt", "k");
  SetMtime(elsewhere, 1600000000);
  ASSERT_EQ(symlink(elsewhere.c_str(), In("linked.devopsdeployment.x").c_str()), 0);
  // A link to nothing is no directory.
  ASSERT_EQ(symlink(In("nowhere").c_str(), In("dangling.devopsdeployment.y").c_str()), 0);

  // The dangling link is not counted, so 21 directories against keep 20 means exactly one
  // deletion. It falls on the linked entry, dated oldest by its target's mtime.
  ASSERT_TRUE(CleanUpDeployLogDirs(Root(), In(dirs.back()), 20, nullptr).ok());
  EXPECT_TRUE(log_.Has("deploy directory: linked.devopsdeployment.x deleted"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(In("linked.devopsdeployment.x"))));
  EXPECT_EQ(testing_util::ReadFile(elsewhere + "/keep.txt"), "k") << "the link's target stays";
  // The dangling link fails stat, so it is neither counted nor deleted.
  EXPECT_TRUE(fs::is_symlink(In("dangling.devopsdeployment.y")));
  for (const std::string& d : dirs) EXPECT_TRUE(fs::exists(In(d))) << d;
  fs::remove_all(elsewhere);
}

TEST_F(CleanUpDeployLogDirsTest, LatestDeploymentReplacesWhateverItWas) {
  std::vector<std::string> dirs = MakeDeployDirs(2);
  struct Case {
    std::string label;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"plain file", [](const std::string& p) { WriteFile(p, "x"); }},
      {"directory with content", [](const std::string& p) { WriteFile(p + "/inner/f", "x"); }},
      {"link elsewhere", [](const std::string& p) { ASSERT_EQ(symlink("/tmp", p.c_str()), 0); }},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(symlink("/nowhere", p.c_str()), 0); }},
      {"nothing", [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty slot, since the previous pass left a link there.
    fs::remove_all(In("latestDeployment"));
    c.make(In("latestDeployment"));
    log_.Clear();
    // A relative working directory is linked by its absolute path.
    std::string relative = fs::relative(In(dirs[0]), fs::current_path()).string();
    ASSERT_TRUE(CleanUpDeployLogDirs(Root(), relative, 20, nullptr).ok());
    // read_symlink returns the stored text, so this checks that the stored path is absolute and
    // normalized, not merely that it resolves.
    EXPECT_EQ(LinkTarget(), In(dirs[0]));
    EXPECT_TRUE(log_.Has("create successful"));
  }
  EXPECT_TRUE(fs::exists("/tmp")) << "a replaced link's target is left alone";
}

TEST_F(CleanUpDeployLogDirsTest, TheRunningDeploymentIsNeverDeleted) {
  std::vector<std::string> dirs = MakeDeployDirs(4);
  // The clock was set back: the running deployment's directory looks the oldest.
  SetMtime(In(dirs[3]), 1500000000);
  // Keep 2 of 4. By time alone, dirs[3] and dirs[0] would be deleted; with the running deployment
  // forced last, dirs[0] and dirs[1] go.
  ASSERT_TRUE(CleanUpDeployLogDirs(Root(), In(dirs[3]), 2, nullptr).ok());
  EXPECT_TRUE(fs::exists(In(dirs[3])));
  EXPECT_TRUE(fs::exists(In(dirs[2])));
  EXPECT_FALSE(fs::exists(In(dirs[0])));
  EXPECT_FALSE(fs::exists(In(dirs[1])));
}

TEST_F(CleanUpDeployLogDirsTest, ListingFailureIsReturnedAndWritten) {
  // The root cannot be listed, so the function returns before pointing any link, and exactly one
  // message is written.
  absl::Status st = CleanUpDeployLogDirs(In("missing"), In("missing/d"), 20, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(log_.Messages(), ElementsAre("failed to fetch deploy directories open " +
                                           In("missing") + ": no such file or directory"));
}

TEST_F(CleanUpDeployLogDirsTest, MessagesAlsoGoToTheStageLog) {
  std::vector<std::string> dirs = MakeDeployDirs(3);
  base::FakeClock clock;
  // The stage logger lives inside dirs[2], the current and newest directory, which keep 2 of 3
  // leaves in place while dirs[0] is removed.
  auto log =
      DeploymentLogger::Open(In(dirs[2]) + "/stage", In(dirs[2]) + "/stage/stdout", "k", clock);
  ASSERT_TRUE(log.ok()) << log.status();
  ASSERT_TRUE(CleanUpDeployLogDirs(Root(), In(dirs[2]), 2, log->get()).ok());
  std::string text = testing_util::ReadFile(In(dirs[2]) + "/stage/stdout");
  // The stage log holds JSON records, so the message is matched inside its "msg" field.
  EXPECT_THAT(text, HasSubstr(R"("msg":"deploy directory: )" + dirs[0] + R"( deleted")"));
  EXPECT_THAT(text, HasSubstr("create successful"));
}

TEST(CleanUpDownloadedArtifactsTest, LeavesOnlyStdout) {
  testing_util::TempDir tmp("stage");
  std::string stage = tmp.Path("stage");
  WriteFile(stage + "/stdout", "the log");
  WriteFile(stage + "/phases/step-0/script.sh", "echo");
  WriteFile(stage + "/artifact.tgz", "x");
  WriteFile(stage + "/expanded/deep/file", "x");
  ASSERT_EQ(symlink("/tmp", (stage + "/link").c_str()), 0);
  testing_util::LogCapture log;
  cleanUpDownloadedArtifacts(stage, nullptr);
  EXPECT_THAT(Names(stage), ElementsAre("stdout"));
  EXPECT_EQ(testing_util::ReadFile(stage + "/stdout"), "the log");
  // Nothing was logged, since every removal succeeded.
  EXPECT_THAT(log.Messages(), IsEmpty());
  EXPECT_TRUE(fs::exists("/tmp"));
}

TEST(CleanUpDownloadedArtifactsTest, MissingStageDirIsLogged) {
  testing_util::TempDir tmp("stage");
  testing_util::LogCapture log;
  cleanUpDownloadedArtifacts(tmp.Path("missing"), nullptr);
  // The open error comes first, then the summary line that a failed listing also writes.
  EXPECT_THAT(log.Messages(), ElementsAre("failed to open deployment folder open " +
                                              tmp.Path("missing") + ": no such file or directory",
                                          "Clean up downloaded artifact(s) failed"));
}

}  // namespace
}  // namespace tolvex::plugin::deployutils
