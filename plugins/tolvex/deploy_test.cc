/*
 * Tests executeCodeDeployManifest end to end on the ExecutionTest fixture. Each run parses a
 * manifest from JSON, executes it under a context with a time limit, and the tests read back the
 * working directory, the stage log's JSON lines, the returned result and the returned status.
 * FakeDeploymentClients serves secrets from a fake transport and refuses artifact clients, so
 * these manifests carry no artifacts. The tests cover step order and onFailure steps, shells, time
 * limits, variables, file copies, and vault variables whose value must stay out of logs and
 * errors. They also cover refused manifests and the stage log upload, and they run the pure
 * helpers deploymentStepScript and stepTimeLimit directly.
 */
#include "plugins/tolvex/deploy.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "agent/zri/secrets/secrets_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/tolvex/deploy/deploy_clients.h"
#include "plugins/tolvex/execution_test_util.h"
#include "sdk/common/crypto.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCommand[] = "zrid1.cmd.zr1.phx.deploy";
// The deployment id names the working directory commands/wd/<deploymentId>, and the stage id names
// the stage directory beneath it.
constexpr char kDeployment[] = "zrid1.devopsdeployment.zr1.phx.d1";
constexpr char kStage[] = "zrid1.devopsstage.zr1.phx.s1";
// A marker string: the tests search every log and error text for it to show that the secret's
// value never leaks.
constexpr char kSecretValue[] = "s3cr3t-value-never-logged";

// Secrets from a fake transport; the artifact clients are never asked for in these tests
// (manifests here carry no generic artifacts).
class FakeDeploymentClients final : public DeploymentClients {
 public:
  // One secrets client is built on the fake transport and handed out on every request.
  explicit FakeDeploymentClients(std::shared_ptr<sdk::fakes::TestProvider> provider) {
    auto client = secrets::SecretsClient::Create(provider, {.dispatcher = transport});
    // A constructor cannot stop the test with ASSERT, so a failure is only reported and secrets_
    // stays null.
    EXPECT_TRUE(client.ok()) << client.status();
    if (client.ok()) secrets_ = std::move(*client);
  }
  absl::StatusOr<std::shared_ptr<secrets::SecretsClient>> newSecretsClient() override {
    // Counts how often the run asks for a secrets client.
    ++secretsClientsMade;
    return secrets_;
  }
  absl::StatusOr<std::shared_ptr<genericartifact::GenericArtifactsContentClient>>
  newGenericArtifactsContentClient(const sdk::Region&) override {
    return absl::UnimplementedError("no artifact clients in this test");
  }
  absl::StatusOr<std::shared_ptr<genericartifact::ArtifactsClient>> newArtifactsClient(
      const sdk::Region&) override {
    return absl::UnimplementedError("no artifact clients in this test");
  }
  sdk::Region StringToRegion(std::string_view text) override { return sdk::StringToRegion(text); }

  std::shared_ptr<sdk::FakeTransport> transport = std::make_shared<sdk::FakeTransport>();
  int secretsClientsMade = 0;

 private:
  std::shared_ptr<secrets::SecretsClient> secrets_;
};

std::string ReadAll(const std::string& path) {
  // The file is read in binary mode so the bytes come back unchanged; a missing file yields an
  // empty string, which the marks checks rely on.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "msg" members of a stage log's JSON lines, in order (other lines: the steps' output).
std::vector<std::string> LogMessages(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream lines(ReadAll(path));
  for (std::string line; std::getline(lines, line);) {
    // Exceptions are off, so a line that is not JSON (a step's own output) gives a discarded value
    // and fails is_object.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) out.push_back(j["msg"].get<std::string>());
  }
  return out;
}

class DeployTest : public fakes::ExecutionTest {
 public:
  void SetUp() override {
    // The base setup must run first; the fake clients and the command header are put in place
    // before any run.
    fakes::ExecutionTest::SetUp();
    deps_.deploymentClientsPtr = &clients_;
    PutHeader(kCommand);
  }

  // A manifest with the given spec (JSON) and no artifacts.
  static clouddeploy::DeploymentManifest Manifest(const nlohmann::json& spec,
                                                  const std::string& deploymentId = kDeployment,
                                                  const std::string& stageId = kStage) {
    // The deployment spec is embedded under "deploymentSpec", so every manifest built here has
    // one.
    nlohmann::json doc = {{"pipelineId", "zrid1.devopspipeline.zr1.phx.p1"},
                          {"stageId", stageId},
                          {"deploymentId", deploymentId},
                          {"deploymentSpec", spec}};
    auto manifest = clouddeploy::ParseDeploymentManifest(doc.dump());
    EXPECT_TRUE(manifest.ok()) << manifest.status();
    // On a parse failure an empty manifest is returned, so the test reports the error and carries
    // on.
    return manifest.ok() ? *manifest : clouddeploy::DeploymentManifest{};
  }

  std::pair<std::optional<executor::ExecResult>, absl::Status> Run(
      const clouddeploy::DeploymentManifest& manifest,
      base::Duration limit = std::chrono::minutes(5)) {
    // The time limit runs on the deps' clock, and Cancel afterwards releases the context whatever
    // the outcome.
    base::ContextPtr ctx =
        base::Context::WithTimeout(base::Context::Background(deps_.clock()), limit);
    DeploymentRun run{deps_, kCommand, nullptr};
    auto outcome = executeCodeDeployManifest(run, ctx, manifest);
    ctx->Cancel();
    return outcome;
  }

  // All paths are under the fixture's root, matching where the run creates the working and stage
  // directories.
  std::string WorkingDir() const { return Path(std::string("commands/wd/") + kDeployment); }
  std::string StageDir() const { return WorkingDir() + "/" + kStage; }
  std::string StageLog() const { return StageDir() + "/stdout"; }

  FakeDeploymentClients clients_{provider_};
};

nlohmann::json Step(const std::string& name, const std::string& command) {
  // The JSON of a Command step with the given name and shell command.
  return {{"stepType", "Command"}, {"name", name}, {"command", command}};
}

TEST_F(DeployTest, SecondStepFailsItsOnFailureStepsRunAndTheThirdNever) {
  // The second step appends its mark and exits 1, which starts its onFailure steps.
  nlohmann::json failing = Step("two", "echo two >> marks; exit 1");
  // "undo-fails" exits 7, yet "after" still runs, and the result keeps the failed step's exit code
  // of 1.
  failing["onFailure"] = {{{"name", "undo"}, {"command", "echo undo >> marks"}},
                          {{"name", "undo-fails"}, {"command", "exit 7"}},
                          {{"name", "after"}, {"command", "echo after >> marks"}}};
  auto [result, err] = Run(Manifest({{"steps",
                                      {Step("one", "echo one >> marks; echo from-one"), failing,
                                       Step("three", "echo three >> marks")}}}));

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ExitCode, 1);  // the second step's, not an onFailure step's
  EXPECT_EQ(result->CombinedOutputFilePath, StageLog());
  EXPECT_THAT(std::string(err.message()), HasSubstr("exit status 1"));
  // Steps run in the deployment's working directory; the third never ran.
  EXPECT_EQ(ReadAll(WorkingDir() + "/marks"), "one\ntwo\nundo\nafter\n");

  const std::vector<std::string> msgs = LogMessages(StageLog());
  // Compares whole messages, not substrings.
  auto has = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
  };
  EXPECT_TRUE(has("executing step 1 of 3, name:one"));
  EXPECT_TRUE(has("Step one succeeded"));
  EXPECT_TRUE(has("Step two failed, now executing onFailure action steps"));
  EXPECT_TRUE(has("Executing onFailure step name undo-fails"));
  EXPECT_TRUE(has("OnFailure action for Step two failed"));
  EXPECT_TRUE(has("Step two failed"));
  EXPECT_TRUE(has("could not execute deployment execute steps"));
  EXPECT_FALSE(has("executing step 3 of 3, name:three"));
  // The onFailure steps reuse the failed step's position: one script path, rewritten.
  EXPECT_TRUE(has("The command to be run is echo undo >> marks\n"));
  // The steps' output lands in the stage log beside the JSON lines.
  EXPECT_THAT(ReadAll(StageLog()), HasSubstr("from-one\n"));
  // The stage directory is cleared down to its log (the step scripts are gone).
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(StageDir())) {
    // Only the stage log may remain once the run ends.
    left.push_back(e.path().filename());
  }
  EXPECT_THAT(left, ::testing::ElementsAre("stdout"));
  // latestDeployment points at this deployment.
  EXPECT_EQ(std::filesystem::read_symlink(Path("commands/wd/latestDeployment")), WorkingDir());
}

TEST_F(DeployTest, OutcomesOfSpecsWithoutFailingCommands) {
  struct Case {
    std::string name;
    nlohmann::json spec;
    std::optional<int64_t> exitCode;  // nullopt: no process result
    std::string err;                  // substring; empty: no error
    std::string mark;                 // what the steps left in "marks"
  };
  // Runs without a failing step return exit code 0 and the command's own output file. An invalid
  // shell at spec or step level returns no result, a step time limit of 0 ends with 124 and a
  // deadline error, and a user variable replaces a built-in one of the same name.
  const std::vector<Case> cases = {
      {"empty steps: exit code 0 and the command's own output file",
       {{"steps", nlohmann::json::array()}},
       0,
       "",
       ""},
      {"no steps member", nlohmann::json::object(), 0, "", ""},
      {"null entries and unknown step kinds are skipped",
       {{"steps",
         {nullptr,
          {{"stepType", "Pipeline"}, {"name", "p"}, {"command", "echo no >> marks"}},
          Step("s", "echo yes >> marks")}}},
       0,
       "",
       "yes\n"},
      {"a step without a command counts as succeeded",
       {{"steps", {{{"stepType", "Command"}, {"name", "empty"}}, Step("s", "echo ran >> marks")}}},
       0,
       "",
       "ran\n"},
      {"spec shell other than bash or /bin/sh",
       {{"shell", "zsh"}, {"steps", {Step("s", "echo no >> marks")}}},
       std::nullopt,
       "deployment spec value for shell \"zsh\" is invalid",
       ""},
      {"step shell other than bash or /bin/sh: nothing runs",
       {{"steps",
         {{{"stepType", "Command"},
           {"name", "z"},
           {"shell", "zsh"},
           {"command", "echo no >> marks"}}}}},
       std::nullopt,
       "step value for shell \"zsh\" is invalid",
       ""},
      {"/bin/sh from the deploymentSpec",
       {{"shell", "/bin/sh"},
        {"steps",
         {Step("s", R"(if [ -n "$BASH_VERSION" ]; then echo bash; else echo sh; fi >> marks)")}}},
       0,
       "",
       "sh\n"},
      {"bash by default",
       {{"steps",
         {Step("s", R"(if [ -n "$BASH_VERSION" ]; then echo bash; else echo sh; fi >> marks)")}}},
       0,
       "",
       "bash\n"},
      {"a present time limit of 0 ends the step at once",
       {{"timeoutInSeconds", 30},
        {"steps",
         {{{"stepType", "Command"},
           {"name", "t"},
           {"timeoutInSeconds", 0},
           {"command", "sleep 30; echo late >> marks"}}}}},
       124,
       "context deadline exceeded",
       ""},
      {"variables: built-in, then plain (replacing a built-in), in every step's environment",
       {{"env", {{"variables", {{"ZRI_DEVOPS_STAGE_ID", "mine"}, {"GREETING", "a b&c"}}}}},
        {"steps",
         {Step("s",
               R"(echo "$ZRI_DEVOPS_DEPLOYMENT_ID|$ZRI_DEVOPS_STAGE_ID|$GREETING" >> marks)")}}},
       0,
       "",
       std::string(kDeployment) + "|mine|a b&c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the working directories between cases keeps marks from one case out of the next.
    std::filesystem::remove_all(Path("commands/wd"));
    auto [result, err] = Run(Manifest(c.spec));
    // A result is expected exactly when the case lists an exit code.
    ASSERT_EQ(result.has_value(), c.exitCode.has_value());
    if (result) {
      EXPECT_EQ(result->ExitCode, *c.exitCode);
    }
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << err;
      // Without an error the result points at the command's own output file, not the stage log as
      // in the failing run.
      EXPECT_EQ(result->CombinedOutputFilePath, OutputPath(kCommand));
    } else {
      EXPECT_THAT(std::string(err.message()), HasSubstr(c.err));
    }
    EXPECT_EQ(ReadAll(WorkingDir() + "/marks"), c.mark);
  }
}

TEST_F(DeployTest, FileCopiesOutOfTheWorkingDirectory) {
  testing_util::TempDir dest("tolvex-deploy-dest");
  // The sources are created in the working directory, since copy sources are taken relative to it.
  std::filesystem::create_directories(WorkingDir() + "/app/conf");
  testing_util::WriteFile(WorkingDir() + "/app/run.sh", "run");
  testing_util::WriteFile(WorkingDir() + "/app/conf/a.conf", "conf");
  testing_util::WriteFile(WorkingDir() + "/single.txt", "one file");
  auto [result, err] =
      Run(Manifest({{"files",
                     {{{"source", "app"}, {"destination", dest.Path("opt")}},
                      {{"source", "single.txt"}, {"destination", dest.Path("etc")}}}},
                    {"steps", {Step("s", "true")}}}));
  ASSERT_TRUE(err.ok()) << err;
  // A folder's contents (not the folder) land in the destination; a file under its name.
  EXPECT_EQ(ReadAll(dest.Path("opt/run.sh")), "run");
  EXPECT_EQ(ReadAll(dest.Path("opt/conf/a.conf")), "conf");
  EXPECT_EQ(ReadAll(dest.Path("etc/single.txt")), "one file");

  // A missing source and an empty destination fail the run; every entry is still attempted.
  auto [failed, copyErr] =
      Run(Manifest({{"files",
                     {{{"source", "missing"}, {"destination", dest.Path("x")}},
                      {{"source", "single.txt"}, {"destination", ""}},
                      {{"source", "single.txt"}, {"destination", dest.Path("late")}}}},
                    {"steps", {Step("s", "echo ran >> marks")}}}));
  EXPECT_EQ(copyErr.message(), "when copying file destination cannot be empty");
  EXPECT_EQ(ReadAll(dest.Path("late/single.txt")), "one file");
  // A failed copy stops the run before any step.
  EXPECT_FALSE(std::filesystem::exists(WorkingDir() + "/marks"));  // no step ran
  const std::vector<std::string> msgs = LogMessages(StageLog());
  // The missing source only shows up as a "failed to read stat" message in the stage log.
  EXPECT_THAT(msgs, ::testing::Contains(HasSubstr("failed to read stat")));
  EXPECT_THAT(msgs, ::testing::Contains("Step FileCopy failed"));
}

TEST_F(DeployTest, VaultVariables) {
  struct Case {
    std::string name;
    sdk::HttpResponse reply;
    std::string err;  // substring; empty: the step sees the value
  };
  // Only BASE64 content that decodes is accepted; another content type, undecodable content and an
  // unreadable secret each fail with their own message.
  const std::vector<Case> cases = {
      {"BASE64 content is decoded into the variable",
       sdk::FakeTransport::Response(200,
                                    nlohmann::json{{"secretBundleContent",
                                                    {{"contentType", "BASE64"},
                                                     {"content", sdk::Base64Encode(kSecretValue)}}}}
                                        .dump()),
       ""},
      {"content of another type",
       sdk::FakeTransport::Response(
           200, nlohmann::json{{"secretBundleContent",
                                {{"contentType", "PLAIN"}, {"content", kSecretValue}}}}
                    .dump()),
       "failed getting details for vault varaible: DB_PASSWORD from secret: "
       "zrid1.vaultsecret.zr1.phx.sec"},
      {"content that is not base64",
       sdk::FakeTransport::Response(
           200, nlohmann::json{{"secretBundleContent",
                                {{"contentType", "BASE64"}, {"content", "not base64!"}}}}
                    .dump()),
       "illegal base64 data"},
      {"the secret cannot be read",
       sdk::FakeTransport::Response(404, R"({"code":"NotFound","message":"no such secret"})"),
       "failed to initialize vault variable: DB_PASSWORD from secret: "
       "zrid1.vaultsecret.zr1.phx.sec. Error:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("commands/wd"));
    // One reply is queued per case, so each run's secret lookup gets its own answer.
    clients_.transport->Push(c.reply);
    auto [result, err] = Run(
        Manifest({{"env", {{"vaultVariables", {{"DB_PASSWORD", "zrid1.vaultsecret.zr1.phx.sec"}}}}},
                  {"steps",
                   {Step("s", R"x(test "$(printf %s "$DB_PASSWORD" | sha256sum)" = ")x" +
                                  absl::BytesToHexString(sdk::Sha256(kSecretValue)) +
                                  R"x(  -" && echo same >> marks)x")}}}));
    if (c.err.empty()) {
      ASSERT_TRUE(err.ok()) << err;
      EXPECT_EQ(ReadAll(WorkingDir() + "/marks"), "same\n");
    } else {
      EXPECT_FALSE(result.has_value());
      EXPECT_THAT(std::string(err.message()), HasSubstr(c.err));
      // Vault variables are resolved before the stage log is opened, so a failure leaves no stage
      // log.
      EXPECT_FALSE(std::filesystem::exists(StageLog()));  // ended before the log opened
    }
    // The value never reaches a log or the error.
    EXPECT_THAT(log_.Text(), Not(HasSubstr(kSecretValue)));
    EXPECT_THAT(ReadAll(StageLog()), Not(HasSubstr(kSecretValue)));
    EXPECT_THAT(std::string(err.message()), Not(HasSubstr(kSecretValue)));
  }
  const std::vector<sdk::RecordedRequest> requests = clients_.transport->Requests();
  // Exactly one secret request per case, so no case retried.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_THAT(
      requests[0].url,
      ::testing::EndsWith("/20190301/secretbundles/zrid1.vaultsecret.zr1.phx.sec?stage=CURRENT"));
}

TEST_F(DeployTest, ManifestsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    clouddeploy::DeploymentManifest manifest;
    std::string err;
  };
  // Built directly because Manifest always adds a deploymentSpec.
  clouddeploy::DeploymentManifest noSpec;
  noSpec.DeploymentId = kDeployment;
  noSpec.StageId = kStage;
  // Both ids must be plain directory names: "..", a slash, climbing segments and an empty stage id
  // are each refused.
  const std::vector<Case> cases = {
      {"no deploymentSpec", noSpec, "has no deploymentSpec"},
      {"deploymentId climbing out", Manifest({}, "../../etc"), "is not a plain directory name"},
      {"deploymentId with a slash", Manifest({}, "a/b"), "is not a plain directory name"},
      {"stageId ..", Manifest({}, kDeployment, ".."), "is not a plain directory name"},
      {"no stageId", Manifest({}, kDeployment, ""), "is not a plain directory name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, err] = Run(c.manifest);
    EXPECT_FALSE(result.has_value());
    EXPECT_THAT(std::string(err.message()), HasSubstr(c.err));
    // A refused manifest creates neither the working directory nor anything that ".." would reach.
    EXPECT_FALSE(std::filesystem::exists(Path("commands/wd/etc")));
    EXPECT_FALSE(std::filesystem::exists(WorkingDir()));
  }
}

TEST_F(DeployTest, StageLogUploadedToThePreAuthenticatedUrl) {
  // Every upload is answered 200 with an etag.
  preauthTransport_->SetHandler([](sdk::HttpRequest&) {
    return sdk::FakeTransport::Response(200, "", {{"etag", "e"}});
  });
  clouddeploy::DeploymentManifest manifest = Manifest({{"steps", {Step("s", "echo out")}}});
  // The URL holds a token that must not reach the log.
  manifest.ObjectStoragePar = "https://objects.localhost/p/secret-token/n/ns/b/logs/o/stage.log";
  auto [result, err] = Run(manifest);
  ASSERT_TRUE(err.ok()) << err;
  const std::vector<sdk::RecordedRequest> puts = preauthTransport_->Requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  // The upload body is the whole stage log, step output included.
  EXPECT_EQ(puts[0].body, ReadAll(StageLog()));
  EXPECT_THAT(puts[0].body, HasSubstr("out\n"));

  // Without a URL the upload fails; the run's own outcome stands.
  auto [again, againErr] = Run(Manifest({{"steps", {Step("s", "echo out")}}}));
  EXPECT_TRUE(againErr.ok()) << againErr;
  EXPECT_THAT(log_.Text(),
              HasSubstr(std::string("failed uploading deployment: ") + kDeployment + " logs"));
  // The earlier run's URL, token included, never appears in the log.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("secret-token")));
}

TEST(DeploymentStepScriptTest, SudoOnlyForAnotherPlainUser) {
  struct Case {
    std::string user;
    std::optional<std::string> script;  // nullopt: refused
  };
  // An empty user and "zrarun" leave the command unchanged apart from a trailing newline; other
  // users get a non-interactive sudo prefix that keeps the environment. Names with spaces, ";",
  // "$(", a leading "-" or a lone "#" are refused.
  const std::vector<Case> cases = {
      {"", "make install\n"},
      {"zrarun", "make install\n"},
      {"opc", "/usr/bin/sudo -n -u opc -E make install\n"},
      {"svc.app-1_x", "/usr/bin/sudo -n -u svc.app-1_x -E make install\n"},
      {"machine$", "/usr/bin/sudo -n -u machine$ -E make install\n"},
      {"#1000", "/usr/bin/sudo -n -u #1000 -E make install\n"},
      {"root; rm -rf /", std::nullopt},
      {"-s", std::nullopt},
      {"a b", std::nullopt},
      {"$(id)", std::nullopt},
      {"#", std::nullopt},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> got = deploymentStepScript(c.user, "make install");
    if (c.script) {
      ASSERT_TRUE(got.ok()) << c.user << ": " << got.status();
      EXPECT_EQ(*got, *c.script);
    } else {
      EXPECT_FALSE(got.ok()) << c.user;
    }
  }
}

TEST(StepTimeLimitTest, StepThenSpecThenDefault) {
  using std::chrono::seconds;
  // The step's value wins, even 0; the spec's value applies only when the step has none and it is
  // above 0; otherwise the default is 60 seconds, and negative values become 0.
  EXPECT_EQ(stepTimeLimit(std::nullopt, std::nullopt), seconds(60));
  EXPECT_EQ(stepTimeLimit(std::nullopt, 30), seconds(30));
  EXPECT_EQ(stepTimeLimit(std::nullopt, 0), seconds(60));  // a spec's 0 means none
  EXPECT_EQ(stepTimeLimit(0, 30), seconds(0));             // a step's 0 means zero
  EXPECT_EQ(stepTimeLimit(5, 30), seconds(5));
  EXPECT_EQ(stepTimeLimit(-3, std::nullopt), seconds(0));
  EXPECT_EQ(stepTimeLimit(std::nullopt, -3), seconds(0));
}

}  // namespace
}  // namespace tolvex::plugin
