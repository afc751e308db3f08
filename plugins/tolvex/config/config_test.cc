/*
 * Tests the config.yml decoder, the candidate search, the fallback loader, the process-wide
 * GetConfig and the sample file that ships with the package. Decode feeds a string to
 * DecodeConfig, so most cases need no files. LoadConfigTest writes candidate files under a
 * temporary directory and passes their paths to LoadConfig. The death test calls GetConfig in a
 * child process. GetConfigTest relies on the first load in this process staying cached. The sample
 * tests read the file under TOLVEX_SOURCE_DIR and compare it with the record's member defaults.
 */
#include "plugins/tolvex/config/config.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/common/control/panic.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/tolvex/config/options.h"
#include "sdk/common/region/region.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAreArray;

// Wraps the text in a stream so each case exercises DecodeConfig alone, without the file opening
// of DecodeConfigFile.
absl::Status Decode(const std::string& text, CommandConfig& config) {
  std::istringstream in(text);
  return DecodeConfig(in, "config.yml", config);
}

TEST(DecodeConfigTest, ReadsEveryKey) {
  CommandConfig c;
  absl::Status s = Decode(R"(
logDir: $LOGROOT/tolvex
pollCommandInterval: 5m
commandExecutionMaxWorkers: 4
debug:
  pollOverrideInfo:
    pollCommandOverrideInterval: 10s
    pollCommandOverrideTimeoutInterval: 2m
stateRoot: /tmp/state
pluginTmpDir: /tmp/plugin
metadataAddress: 127.0.0.1:8080
endpointOverrides:
  instance-agent: http://127.0.0.1:9000
  objectstorage: http://127.0.0.1:9001
trustedCAFile: /tmp/ca.pem
sleepScale: 0.25
scriptDownloadStallTimeout: 90s
someFutureKey: [ignored, too]
)",
                          c);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(c.LogDir, "$LOGROOT/tolvex");
  EXPECT_EQ(c.PollCommandInterval, "5m");
  EXPECT_EQ(c.CommandExecutionMaxWorkers, 4);
  ASSERT_TRUE(c.Debug.has_value());
  EXPECT_EQ(c.Debug->PollOverrideInfo.PollCommandOverrideInterval, "10s");
  EXPECT_EQ(c.Debug->PollOverrideInfo.PollCommandOverrideTimeoutInterval, "2m");
  EXPECT_EQ(c.StateRoot, "/tmp/state");
  EXPECT_EQ(c.PluginTmpDir, "/tmp/plugin");
  EXPECT_EQ(c.MetadataAddress, "127.0.0.1:8080");
  // ElementsAre checks order, and std::map keeps keys sorted, so the order here is alphabetical
  // whatever the document order.
  EXPECT_THAT(c.EndpointOverrides, ElementsAre(Pair("instance-agent", "http://127.0.0.1:9000"),
                                               Pair("objectstorage", "http://127.0.0.1:9001")));
  EXPECT_EQ(c.TrustedCAFile, "/tmp/ca.pem");
  EXPECT_EQ(c.SleepScale, 0.25);
  EXPECT_EQ(c.getScriptDownloadStallTimeout(), seconds(90));
  // 5m and the fallback are both 300 s, so this check passes whether or not the text parses.
  EXPECT_EQ(c.getPollCommandInterval(), seconds(300));
  EXPECT_EQ(c.getPollCommandOverrideInterval(), seconds(10));
  // 2m gives 120 s rather than the 360 s fallback, which shows the override window text is parsed.
  EXPECT_EQ(c.getPollCommandOverrideTimeoutInterval(), seconds(120));
  EXPECT_EQ(c.getEndpointOverride("objectstorage"), "http://127.0.0.1:9001");
  // A service with no entry in the map yields the empty string.
  EXPECT_EQ(c.getEndpointOverride("secrets"), "");
}

TEST(DecodeConfigTest, InstallationSettingsDefaultToThoseOfARealInstance) {
  CommandConfig c;
  // Decoding only logDir leaves every other field at its member initializer.
  ASSERT_TRUE(Decode("logDir: /var/log/tolvex\n", c).ok());
  EXPECT_EQ(c.StateRoot, "/var/lib/zrarun");
  EXPECT_EQ(c.PluginTmpDir, "/var/lib/zembra-cloud-agent/tmp");
  EXPECT_EQ(c.MetadataAddress, "169.254.169.254");
  EXPECT_TRUE(c.EndpointOverrides.empty());
  EXPECT_EQ(c.TrustedCAFile, "");
  EXPECT_EQ(c.SleepScale, 1.0);
  EXPECT_EQ(c.getScriptDownloadStallTimeout(), seconds(300));
  EXPECT_FALSE(c.Debug.has_value());
}

TEST(DecodeConfigTest, ValuesThatParse) {
  struct Case {
    std::string yaml;
    std::function<void(const CommandConfig&)> check;
  } cases[] = {
      // Any scalar is a text: the number stays a text and then fails as a duration.
      {"pollCommandInterval: 300\n",
       [](const CommandConfig& c) {
         EXPECT_EQ(c.PollCommandInterval, "300");
         EXPECT_EQ(c.getPollCommandInterval(), seconds(300));
       }},
      {"pollCommandInterval: 90s\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getPollCommandInterval(), seconds(90)); }},
      {"pollCommandInterval: abc\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getPollCommandInterval(), seconds(300)); }},
      {"logDir: 'quoted'\n", [](const CommandConfig& c) { EXPECT_EQ(c.LogDir, "quoted"); }},
      {"logDir:\n", [](const CommandConfig& c) { EXPECT_EQ(c.LogDir, ""); }},
      {"commandExecutionMaxWorkers: 0x0A\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.CommandExecutionMaxWorkers, 10); }},
      {"commandExecutionMaxWorkers: -3\n",
       [](const CommandConfig& c) {
         // The raw field keeps the negative number; only the getter clamps it up to 1.
         EXPECT_EQ(c.CommandExecutionMaxWorkers, -3);
         EXPECT_EQ(c.getCommandExecutionMaxWorkers(), 1);
       }},
      {"commandExecutionMaxWorkers: 25\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getCommandExecutionMaxWorkers(), 10); }},
      {"commandExecutionMaxWorkers: 0\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getCommandExecutionMaxWorkers(), 1); }},
      {"other: 1\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getCommandExecutionMaxWorkers(), 1); }},
      // A debug mapping without pollOverrideInfo: both defaults.
      {"debug: {}\n",
       [](const CommandConfig& c) {
         // An empty mapping engages Debug with empty override texts, while a bare `debug:` (a
         // null) leaves it unset.
         EXPECT_TRUE(c.Debug.has_value());
         EXPECT_EQ(c.getPollCommandOverrideInterval(), seconds(30));
         EXPECT_EQ(c.getPollCommandOverrideTimeoutInterval(), seconds(360));
       }},
      {"debug:\n", [](const CommandConfig& c) { EXPECT_FALSE(c.Debug.has_value()); }},
      {"debug:\n  pollOverrideInfo:\n    pollCommandOverrideInterval: xyz\n",
       [](const CommandConfig& c) {
         // Only the interval is malformed and the window is absent; each falls back to its own
         // default.
         EXPECT_EQ(c.getPollCommandOverrideInterval(), seconds(30));
         EXPECT_EQ(c.getPollCommandOverrideTimeoutInterval(), seconds(360));
       }},
      {"sleepScale: 1\n", [](const CommandConfig& c) { EXPECT_EQ(c.getSleepScale(), 1.0); }},
      {"sleepScale: 5.5\n", [](const CommandConfig& c) { EXPECT_EQ(c.getSleepScale(), 1.0); }},
      {"sleepScale: -1\n", [](const CommandConfig& c) { EXPECT_EQ(c.getSleepScale(), 0.0); }},
      {"sleepScale: .nan\n", [](const CommandConfig& c) { EXPECT_EQ(c.getSleepScale(), 1.0); }},
      {"sleepScale: 1e-3\n",
       [](const CommandConfig& c) { EXPECT_DOUBLE_EQ(c.getSleepScale(), 0.001); }},
      {"scriptDownloadStallTimeout: 1s\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getScriptDownloadStallTimeout(), seconds(1)); }},
      // No limit of zero or below: that would end every download at once.
      {"scriptDownloadStallTimeout: 0\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getScriptDownloadStallTimeout(), seconds(300)); }},
      {"scriptDownloadStallTimeout: -5s\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getScriptDownloadStallTimeout(), seconds(300)); }},
      {"scriptDownloadStallTimeout: soon\n",
       [](const CommandConfig& c) { EXPECT_EQ(c.getScriptDownloadStallTimeout(), seconds(300)); }},
  };
  // Each case decodes into a fresh record, so no case sees values left by the one before it.
  for (const auto& c : cases) {
    CommandConfig config;
    absl::Status s = Decode(c.yaml, config);
    ASSERT_TRUE(s.ok()) << c.yaml << s;
    c.check(config);
  }
}

// Each expected text is only a substring of the message. Empty and comment-only input have no
// document at all and fail with EOF. The quoted '5' is a string, so it is not accepted into the
// integer field, unlike the unquoted hex 0x0A above. The 20-digit number overflows the integer
// field and fails.
TEST(DecodeConfigTest, AttemptsThatFail) {
  struct Case {
    std::string yaml;
    std::string error;  // a part of the error text
  } cases[] = {
      {"", "EOF"},
      {"\n# only a comment\n\n", "EOF"},
      {"logDir: [a, b\n", "yaml: line "},
      {"logDir: a\n  b: c\n", "yaml: line "},
      {"- a\n- b\n", "cannot unmarshal !!seq into config.CommandConfig"},
      {"just some text\n", "cannot unmarshal !!str `just so...` into config.CommandConfig"},
      {"logDir: [a, b]\n", "line 1: cannot unmarshal !!seq into string"},
      {"commandExecutionMaxWorkers: abc\n", "line 1: cannot unmarshal !!str `abc` into int"},
      {"commandExecutionMaxWorkers: '5'\n", "cannot unmarshal !!str `5` into int"},
      {"commandExecutionMaxWorkers: 2.5\n", "cannot unmarshal !!float `2.5` into int"},
      {"commandExecutionMaxWorkers: true\n", "cannot unmarshal !!bool `true` into int"},
      {"commandExecutionMaxWorkers: 99999999999999999999\n", "into int"},
      {"debug: yes\n", "cannot unmarshal !!bool `yes` into config.DebugInfo"},
      {"debug:\n  pollOverrideInfo: 5\n",
       "line 2: cannot unmarshal !!int `5` into config.PollOverrideInfo"},
      {"endpointOverrides: x\n", "cannot unmarshal !!str `x` into map[string]string"},
      {"sleepScale: fast\n", "cannot unmarshal !!str `fast` into float64"},
      {"sleepScale: 0x10\n", "into float64"},
  };
  // Each case starts from a fresh record, so a failure cannot be masked by state from an earlier
  // case.
  for (const auto& c : cases) {
    CommandConfig config;
    absl::Status s = Decode(c.yaml, config);
    EXPECT_FALSE(s.ok()) << c.yaml;
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.error)) << c.yaml;
  }
}

// Decoding continues past a misfit value: both errors come back in one message with their line
// numbers, and the keys after the misfit are still decoded.
TEST(DecodeConfigTest, AMisfitValueLeavesTheOtherFieldsDecoded) {
  CommandConfig c;
  absl::Status s = Decode(
      "logDir: /var/log/a\ncommandExecutionMaxWorkers: many\npollCommandInterval: 90s\n"
      "endpointOverrides:\n  good: http://a\n  bad: [x]\n",
      c);
  EXPECT_EQ(s.message(),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `many` into int\n"
            "  line 6: cannot unmarshal !!seq into string");
  EXPECT_EQ(c.LogDir, "/var/log/a");
  // The misfit value leaves the field at its initializer of 0.
  EXPECT_EQ(c.CommandExecutionMaxWorkers, 0);
  EXPECT_EQ(c.PollCommandInterval, "90s");
  // Only the bad map entry is dropped; the good entry in the same mapping is kept.
  EXPECT_THAT(c.EndpointOverrides, ElementsAre(Pair("good", "http://a")));
}

// The second decode runs over the record filled by the first one.
TEST(DecodeConfigTest, DecodingIntoAFilledRecordKeepsWhatTheNewFileDoesNotSet) {
  CommandConfig c;
  ASSERT_TRUE(Decode("logDir: /a\nendpointOverrides: {x: '1'}\ndebug: {}\n", c).ok());
  ASSERT_TRUE(Decode("pollCommandInterval: 1m\nendpointOverrides: {y: '2'}\n", c).ok());
  EXPECT_EQ(c.LogDir, "/a");
  EXPECT_EQ(c.PollCommandInterval, "1m");
  // Map entries from the two documents are merged, not replaced.
  EXPECT_THAT(c.EndpointOverrides, ElementsAre(Pair("x", "1"), Pair("y", "2")));
  EXPECT_TRUE(c.Debug.has_value());
  // An explicit null empties a field.
  ASSERT_TRUE(Decode("logDir: ~\ndebug: ~\n", c).ok());
  EXPECT_EQ(c.LogDir, "");
  EXPECT_FALSE(c.Debug.has_value());
  // A document that is only null resets everything.
  ASSERT_TRUE(Decode("---\n", c).ok());
  // The reset also clears fields that the second decode set and the map that the two decodes
  // merged.
  EXPECT_EQ(c.PollCommandInterval, "");
  EXPECT_TRUE(c.EndpointOverrides.empty());
}

// Each test gets its own temporary directory. Write creates parent directories so candidates can
// mimic separate locations, and Path names a file without creating it.
class LoadConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    testing_util::WriteFile(p, content);
    return p.string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  testing_util::TempDir tmp_{"cfg"};
  fs::path dir_ = tmp_.path();
};

// The empty file fails with EOF and LoadConfig moves on; it stops at the second file, so the third
// file's 10s is never read.
TEST_F(LoadConfigTest, AnEmptyFirstFileFailsOverToTheNextValidOne) {
  CommandConfig c;
  absl::Status s = LoadConfig(
      {Write("etc/config.yml", ""), Write("cwd/config.yml", "pollCommandInterval: 90s\n"),
       Write("exe/config.yml", "pollCommandInterval: 10s\n")},
      c);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(c.getPollCommandInterval(), seconds(90));
}

// A missing file fails at open, and the next candidate is tried.
TEST_F(LoadConfigTest, AMissingAgentConfigFallsBackToTheDefaultFile) {
  CommandConfig c;
  ASSERT_TRUE(
      LoadConfig({Path("missing.yml"), Write("etc/config.yml", "logDir: /var/log/t\n")}, c).ok());
  EXPECT_EQ(c.LogDir, "/var/log/t");
}

// The first file sets logDir before failing, and the second file succeeds on the same record, so
// the result holds values from both.
TEST_F(LoadConfigTest, AFailedAttemptKeepsWhatItDecoded) {
  CommandConfig c;
  ASSERT_TRUE(LoadConfig({Write("a.yml", "logDir: /from/a\ncommandExecutionMaxWorkers: x\n"),
                          Write("b.yml", "commandExecutionMaxWorkers: 3\n")},
                         c)
                  .ok());
  EXPECT_EQ(c.LogDir, "/from/a");
  EXPECT_EQ(c.CommandExecutionMaxWorkers, 3);
}

// A directory fails to read and unclosed YAML fails to parse; only the third candidate loads.
TEST_F(LoadConfigTest, DirectoriesAndBrokenFilesFailOver) {
  fs::create_directories(dir_ / "adir");
  CommandConfig c;
  ASSERT_TRUE(
      LoadConfig({Path("adir"), Write("bad.yml", "a: [\n"), Write("ok.yml", "logDir: /ok\n")}, c)
          .ok());
  EXPECT_EQ(c.LogDir, "/ok");
}

// The returned error comes from the last candidate only. The log line lists every candidate,
// separated by spaces, inside brackets.
TEST_F(LoadConfigTest, WhenNothingLoadsItLogsTheCandidatesAndReturnsTheLastError) {
  CommandConfig c;
  std::vector<std::string> candidates = {Write("empty.yml", ""), Path("nope1.yml"),
                                         Path("nope2.yml")};
  ::testing::internal::CaptureStderr();
  absl::Status s = LoadConfig(candidates, c);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.message(), "open " + Path("nope2.yml") + ": no such file or directory");
  // The log line may carry a prefix, so only its end is compared.
  EXPECT_THAT(
      err, ::testing::EndsWith(" failed to read any config file from provided config locations: [" +
                               candidates[0] + " " + candidates[1] + " " + candidates[2] + "]\n"));
}

TEST(ConfigCandidatesTest, AgentConfigFirstThenEtcThenWorkingDirThenExecutableDir) {
  // With a null buffer, getcwd allocates the result, hence the free below.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  std::string wd = cwd;
  std::free(cwd);
  // On Linux, /proc/self/exe links to the running executable.
  std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();

  EXPECT_THAT(ConfigCandidates("/opt/my.yml"),
              ElementsAre("/opt/my.yml", "/etc/zembra-cloud-agent/plugins/tolvex/config.yml",
                          wd + "/config.yml", exe_dir + "/config.yml"));
  // An empty agent_config is left out, not listed as an empty path.
  EXPECT_THAT(ConfigCandidates(""), ElementsAre("/etc/zembra-cloud-agent/plugins/tolvex/config.yml",
                                                wd + "/config.yml", exe_dir + "/config.yml"));
}

// Runs first (death tests do), in a child process whose GetConfig has not loaded yet.
TEST(GetConfigDeathTest, NoLoadableFileRaisesAFatalErrorWithTheLastError) {
  // With the threadsafe style, the child re-executes the test program, so GetConfig has not loaded
  // there even if the parent loaded it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh directory, so no leftover config.yml in the working directory can load.
  fs::path dir = fs::path(::testing::TempDir()) / "cfg_death";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Exit code 2 means GetConfig raised the fatal error, 0 means some file loaded, and 3 means
  // chdir failed. The pattern wants the log line (agent_config first, then the /etc path) followed
  // by the last open error.
  EXPECT_EXIT(
      {
        // No config.yml next to the test program or in the working directory either.
        if (::chdir(dir.c_str()) != 0) std::_Exit(3);
        SetOptions(Options{.agent_config = (dir / "missing.yml").string()});
        try {
          GetConfig();
        } catch (const control::FatalError& e) {
          // Printing the message lets the pattern match it after the log line.
          std::fprintf(stderr, "fatal: %s\n", e.what());
          std::_Exit(2);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2),
      "failed to read any config file from provided config locations: \\[.*missing.yml "
      "/etc/zembra-cloud-agent/plugins/tolvex/config.yml .*\\]\n(.|\n)*fatal: open ");
}

// This needs GetConfig not to have loaded in this process yet; the death test loaded only in its
// child.
TEST(GetConfigTest, LoadsOnceFromTheAgentConfigOption) {
  testing_util::TempDir dir("cfg_getconfig");
  const std::string file = dir.Path("config.yml");
  testing_util::WriteFile(file, "commandExecutionMaxWorkers: 7\n");
  SetOptions(Options{.agent_config = file});
  auto first = GetConfig();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->CommandExecutionMaxWorkers, 7);
  testing_util::WriteFile(file, "commandExecutionMaxWorkers: 2\n");
  // Changing the file changes nothing: later calls return the same shared pointer, without reading
  // the file again.
  EXPECT_EQ(GetConfig(), first);
  EXPECT_EQ(GetConfig()->CommandExecutionMaxWorkers, 7);
}

// The sample config.yml that the package installs as /etc/zembra-cloud-agent/plugins/tolvex/.
std::string SampleConfigPath() {
  // When the variable is unset, the empty path makes the sample tests fail their assertion instead
  // of reading some other file.
  const char* source = std::getenv("TOLVEX_SOURCE_DIR");
  return source == nullptr ? "" : std::string(source) + "/packaging/config.yml";
}

// The sample with its commented-out settings ("#key: value", nested ones "#  key: value")
// turned into settings; prose comments ("# text") stay comments.
std::string UncommentSettings(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // A setting is '#' followed by a character that is neither a space nor another '#' (for
    // example "#logDir: x"), or '#' followed by two spaces (a nested key). "# text" and "##" stay
    // comments, and a lone "#" is too short.
    const bool setting = line.size() > 1 && line[0] == '#' &&
                         ((line[1] != ' ' && line[1] != '#') || line.compare(0, 3, "#  ") == 0);
    // Dropping just the '#' keeps the indentation after it, so "#  pollOverrideInfo:" becomes "
    // pollOverrideInfo:" and stays nested.
    out += (setting ? line.substr(1) : line) + "\n";
  }
  return out;
}

// Every service prefix the agent looks up in endpointOverrides.
std::vector<std::string> KnownServicePrefixes() {
  // The endpoint templates' prefixes plus the auth service prefix; the sample has to list exactly
  // these under endpointOverrides.
  std::vector<std::string> prefixes;
  for (const sdk::ServiceEndpointTemplate& t :
       {sdk::kInstanceAgentEndpoint, sdk::kObjectStorageEndpoint, sdk::kSecretsEndpoint,
        sdk::kArtifactsEndpoint, sdk::kGenericArtifactsContentEndpoint, sdk::kIaasEndpoint}) {
    prefixes.emplace_back(t.prefix);
  }
  prefixes.emplace_back(sdk::kAuthServicePrefix);
  return prefixes;
}

// As shipped, the sample's settings are commented out, so every value except logDir is a default.
TEST(SampleConfigTest, LoadsWithTheDefaultsAndItsLogDir) {
  const std::string path = SampleConfigPath();
  ASSERT_FALSE(path.empty()) << "TOLVEX_SOURCE_DIR is not set";
  CommandConfig c;
  absl::Status s = DecodeConfigFile(path, c);
  ASSERT_TRUE(s.ok()) << s;

  EXPECT_EQ(c.LogDir, "/var/log/zembra-cloud-agent/plugins/tolvex");
  EXPECT_EQ(c.getPollCommandInterval(), seconds(300));
  // The raw field is 0 here; the getter raises it to 1.
  EXPECT_EQ(c.getCommandExecutionMaxWorkers(), 1);
  EXPECT_FALSE(c.Debug.has_value());
  // A default-constructed record supplies the member initializers to compare against.
  const CommandConfig defaults;
  EXPECT_EQ(c.StateRoot, defaults.StateRoot);
  EXPECT_EQ(c.PluginTmpDir, defaults.PluginTmpDir);
  EXPECT_EQ(c.MetadataAddress, defaults.MetadataAddress);
  EXPECT_TRUE(c.EndpointOverrides.empty());
  EXPECT_EQ(c.TrustedCAFile, "");
  EXPECT_EQ(c.getSleepScale(), 1.0);
  EXPECT_EQ(c.getScriptDownloadStallTimeout(), seconds(300));
}

// The sample shows every key with its default: uncommenting the settings as they stand
// changes nothing. Decoded over a record of other values, so a key the sample leaves out (or
// shows with a value other than the default) keeps the other value and is caught.
TEST(SampleConfigTest, ShowsEveryKeyWithItsDefault) {
  const std::string path = SampleConfigPath();
  ASSERT_FALSE(path.empty()) << "TOLVEX_SOURCE_DIR is not set";
  const std::string text = testing_util::ReadFile(path);
  ASSERT_FALSE(text.empty()) << path;

  // Every field with a default gets a different value, so only an uncommented sample line can
  // bring it back to the default.
  CommandConfig c;
  c.PollCommandInterval = "1s";
  c.CommandExecutionMaxWorkers = 7;
  c.Debug = DebugInfo{{"1s", "1s"}};
  c.StateRoot = "/other/state";
  c.PluginTmpDir = "/other/tmp";
  c.MetadataAddress = "127.0.0.1:1";
  c.TrustedCAFile = "/other/ca.pem";
  c.SleepScale = 0.5;
  c.ScriptDownloadStallTimeout = "1s";
  absl::Status s = Decode(UncommentSettings(text), c);
  ASSERT_TRUE(s.ok()) << s;

  const CommandConfig defaults;
  EXPECT_EQ(c.LogDir, "/var/log/zembra-cloud-agent/plugins/tolvex");
  EXPECT_EQ(c.getPollCommandInterval(), seconds(300));
  // This checks the raw field, not the getter, so the sample has to write 1 itself.
  EXPECT_EQ(c.CommandExecutionMaxWorkers, 1);
  // The sample's debug mapping, once uncommented, replaces the seeded one with empty override
  // texts.
  ASSERT_TRUE(c.Debug.has_value());
  EXPECT_EQ(c.getPollCommandOverrideInterval(), seconds(30));
  EXPECT_EQ(c.getPollCommandOverrideTimeoutInterval(), seconds(360));
  EXPECT_EQ(c.StateRoot, defaults.StateRoot);
  EXPECT_EQ(c.PluginTmpDir, defaults.PluginTmpDir);
  EXPECT_EQ(c.MetadataAddress, defaults.MetadataAddress);
  EXPECT_EQ(c.TrustedCAFile, "");
  EXPECT_EQ(c.SleepScale, 1.0);
  EXPECT_EQ(c.getScriptDownloadStallTimeout(), seconds(300));
  // Every service prefix, each empty (no override).
  std::vector<std::string> services;
  for (const auto& [service, url] : c.EndpointOverrides) {
    services.push_back(service);
    EXPECT_EQ(url, "") << service;
  }
  // The order is unordered because the map sorts its keys, while the prefixes come in template
  // order.
  EXPECT_THAT(services, UnorderedElementsAreArray(KnownServicePrefixes()));
}

}  // namespace
}  // namespace tolvex::plugin
