// Deployments end to end: the tolvex binary in cli mode runs commands whose content is a
// deployment manifest against the local cloud double, which serves the generic artifacts
// (content and metadata, signed), the vault secrets and a pre-authenticated URL for the stage
// log. One test runs a whole deployment (an archive artifact, a vault variable, a file copy,
// three steps of which the second fails and has onFailure steps) and checks what the service,
// the disk and the uploaded log show, and that the secret's value is nowhere. Another sends
// hostile and broken deployments one after another to one agent: each ends as it should,
// nothing lands outside the deployment's directory, and the agent keeps running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "sdk/common/strings.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr int kWaitSeconds = 120;
constexpr char kSecretValue[] = "pw-7Qz!never-in-a-log";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command line made by the test itself (archive fixtures); fails the test on a
// non-zero status.
void Shell(const std::string& line) {
  const int status = std::system(line.c_str());
  EXPECT_EQ(status, 0) << line;
}

// Every regular file under `root` whose bytes hold `needle`.
std::vector<std::string> FilesHolding(const std::string& root, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (ReadFile(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

json CommandStep(const std::string& name, const std::string& command) {
  return {{"stepType", "Command"}, {"name", name}, {"command", command}};
}

class DeployE2ETest : public e2e::LocalCloudTest {
 protected:
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("deploy_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
    e2e::AgentConfigOptions options;
    options.sleepScale = 0.01;
    options.commandExecutionMaxWorkers = 2;
    absl::StatusOr<std::string> config = home_->WriteConfig(*cloud_, options);
    ASSERT_TRUE(config.ok()) << config.status();
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent = e2e::AgentProcess::Start(*home_);
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = *std::move(agent);
  }
  void TearDown() override {
    if (agent_ != nullptr) {
      EXPECT_EQ(agent_->Terminate(), 0) << home_->Log();
      agent_.reset();
    }
    e2e::ExpireCommands(*cloud_, submitted_);
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  json Admin(std::string_view method, const std::string& path, const json* body = nullptr) {
    return e2e::ExpectAdmin(*cloud_, method, path, body);
  }
  // Adds the file as a generic artifact; answers its repository id.
  std::string AddArtifact(const std::string& file, const std::string& artifactPath,
                          const std::string& digest = "real") {
    const std::string bytes = ReadFile(file);
    absl::StatusOr<std::string> answer =
        cloud_->AdminBytes("PUT",
                           "/artifacts?artifactPath=" + sdk::QueryEscape(artifactPath) +
                               "&version=1.0&digest=" + digest,
                           &bytes);
    EXPECT_TRUE(answer.ok()) << answer.status();
    json view = json::parse(answer.value_or("{}"), nullptr, false);
    return view.value("repositoryId", "");
  }
  std::string AddSecret(const json& body) {
    return Admin("POST", "/secrets", &body).value("secretId", "");
  }
  // Submits the manifest (its objectStoragePar a new write PAR when `logPar`); answers the
  // local cloud's view of the submission.
  json Deploy(const json& manifest, bool logPar = false) {
    json body = {{"manifest", manifest}, {"timeoutSeconds", 300}};
    if (logPar) body["logPar"] = true;
    json view = Admin("POST", "/deployments", &body);
    if (view.contains("command")) submitted_.push_back(view["command"]["id"]);
    return view;
  }
  std::string Submit(const std::string& text) {
    json body = {{"text", text}, {"timeoutSeconds", 60}};
    json view = Admin("POST", "/commands", &body);
    submitted_.push_back(view.value("id", ""));
    return submitted_.back();
  }
  json WaitEnd(const std::string& id) {
    for (int waited = 0;; waited += e2e::LocalCloud::kMaxWaitSeconds) {
      absl::StatusOr<json> answer = cloud_->WaitCommand(id, {{"state", "terminal"}});
      EXPECT_TRUE(answer.ok()) << answer.status();
      if (!answer.ok()) return json();
      if (answer->value("matched", false)) return (*answer)["command"];
      if (waited >= kWaitSeconds) {
        ADD_FAILURE() << id << " did not end\n" << home_->Log();
        return json();
      }
    }
  }
  // The final update's state, exit code and message (decoded).
  static std::tuple<std::string, int64_t, json> Outcome(const json& view) {
    json last;
    for (const json& u : view.value("updates", json::array())) {
      if (u["body"]["lifecycleState"] != "IN_PROGRESS") last = u["body"];
    }
    if (last.is_null()) return {"", -1, json()};
    const json& out = last["outputContent"];
    return {last.value("lifecycleState", ""), out.value("exitCode", -1),
            json::parse(out.value("message", ""), nullptr, false)};
  }
  std::string WdRoot() const { return home_->state_root() + "/commands/wd"; }
  std::string Tmp(const std::string& name) const { return home_->dir() + "/" + name; }

  std::optional<e2e::AgentHome> home_;
  std::unique_ptr<e2e::AgentProcess> agent_;
  std::vector<std::string> submitted_;
};

TEST_F(DeployE2ETest, FailedSecondStepReachesTheServiceWithItsExitCode) {
  // The artifact: a tar.gz with a directory and two files.
  const std::string src = Tmp("artifact-src");
  std::filesystem::create_directories(src + "/app/conf");
  {
    std::ofstream(src + "/app/run.sh") << "echo app-ran\n";
    std::ofstream(src + "/app/conf/a.conf") << "level=3\n";
  }
  Shell("tar -C '" + src + "' -czf '" + Tmp("app.tar.gz") + "' app");
  const std::string repository = AddArtifact(Tmp("app.tar.gz"), "app.tar.gz");
  const std::string secretId = AddSecret({{"value", kSecretValue}});
  const std::string copyTo = Tmp("copied-conf");

  json failing = CommandStep("migrate", "echo migrating; exit 3");
  failing["onFailure"] = {{{"name", "rollback"}, {"command", "echo rolled-back > rollback.txt"}}};
  json manifest = {
      {"pipelineId", "zrid1.devopspipeline.zr1.phx.e2e"},
      {"stageId", "zrid1.devopsstage.zr1.phx.e2e"},
      {"deploymentId", "zrid1.devopsdeployment.zr1.phx.e2eone"},
      {"artifacts",
       {{"items",
         {{{"artifactType", "GENERIC_FILE"},
           {"displayName", "app"},
           {"artifactSource",
            {{"artifactSourceType", "GENERIC_ARTIFACT"},
             {"repositoryId", repository},
             {"artifactPath", "app.tar.gz"},
             {"version", "1.0"}}}}}}}},
      {"deploymentSpec",
       {{"version", "1.0"},
        {"component", "e2e"},
        {"env", {{"vaultVariables", {{"DB_PASSWORD", secretId}}}}},
        {"files", {{{"source", "app/conf"}, {"destination", copyTo}}}},
        {"steps",
         {CommandStep("install",
                      "bash app/run.sh; printf %s \"$DB_PASSWORD\" | sha256sum | cut -c1-64 > "
                      "secret.sha256"),
          failing, CommandStep("never", "echo three > three.txt")}}}}};
  json submitted = Deploy(manifest, true);
  ASSERT_TRUE(submitted.contains("command")) << submitted.dump();
  json view = WaitEnd(submitted["command"]["id"]);
  auto [state, exitCode, message] = Outcome(view);
  EXPECT_EQ(state, "FAILED") << view.dump();
  EXPECT_EQ(exitCode, 3);
  EXPECT_THAT(message.dump(), HasSubstr("exit status 3"));

  const std::string dir = WdRoot() + "/zrid1.devopsdeployment.zr1.phx.e2eone";
  // Expanded beside the downloaded archive, with the expansion's modes.
  EXPECT_EQ(ReadFile(dir + "/app/run.sh"), "echo app-ran\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/app/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/app.tar.gz"));
  // The copy, the step that ran with the secret, the onFailure step; the third never ran.
  EXPECT_EQ(ReadFile(copyTo + "/a.conf"), "level=3\n");
  EXPECT_EQ(ReadFile(dir + "/rollback.txt"), "rolled-back\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/three.txt"));
  Shell("printf %s '" + std::string(kSecretValue) + "' | sha256sum | cut -c1-64 > '" +
        Tmp("want.sha256") + "'");
  EXPECT_EQ(ReadFile(dir + "/secret.sha256"), ReadFile(Tmp("want.sha256")));
  // latestDeployment points at the deployment.
  EXPECT_EQ(std::filesystem::read_symlink(WdRoot() + "/latestDeployment"), dir);

  // The stage log, as JSON lines with the steps' output between them, reached the URL.
  const json logObject = submitted["logObject"];
  absl::StatusOr<std::string> log = cloud_->AdminBytes(
      "GET", "/objects/" + sdk::PathEscape(logObject["namespace"].get<std::string>()) + "/" +
                 sdk::PathEscape(logObject["bucket"].get<std::string>()) + "/" +
                 logObject["object"].get<std::string>());
  ASSERT_TRUE(log.ok()) << log.status();
  std::vector<std::string> msgs;
  std::istringstream lines(*log);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) {
      EXPECT_TRUE(j.contains("level") && j.contains("time")) << line;
      msgs.push_back(j["msg"]);
    }
  }
  EXPECT_THAT(msgs, ::testing::Contains("Download artifact(s) succeeded"));
  EXPECT_THAT(msgs, ::testing::Contains("Step FileCopy succeeded"));
  EXPECT_THAT(msgs,
              ::testing::Contains("Step migrate failed, now executing onFailure action steps"));
  EXPECT_THAT(*log, HasSubstr("app-ran\n"));
  EXPECT_THAT(*log, HasSubstr("migrating\n"));
  // The stage directory keeps only its log.
  std::vector<std::string> left;
  for (const auto& e :
       std::filesystem::directory_iterator(dir + "/zrid1.devopsstage.zr1.phx.e2e")) {
    left.push_back(e.path().filename());
  }
  EXPECT_THAT(left, ::testing::ElementsAre("stdout"));

  // The secret's value is nowhere: not under the state root, not in the agent's logs, not in
  // what the service was told.
  EXPECT_THAT(FilesHolding(home_->dir(), kSecretValue), ::testing::IsEmpty());
  EXPECT_THAT(view.dump(), Not(HasSubstr(kSecretValue)));
  EXPECT_THAT(*log, Not(HasSubstr(kSecretValue)));
}

TEST_F(DeployE2ETest, HostileAndBrokenDeploymentsEndAsTheyShould) {
  // Archive fixtures: an entry climbing out of the destination, an absolute path.
  Shell(
      "python3 -c \"import io,sys,tarfile\n"
      "for out, name in (('" +
      Tmp("climb.tar.gz") + "', '../outside.txt'), ('" + Tmp("absolute.tar.gz") + "', '" +
      Tmp("absolute-target.txt") +
      "')):\n"
      "    t = tarfile.open(out, 'w:gz')\n"
      "    i = tarfile.TarInfo(name); i.size = 3\n"
      "    t.addfile(i, io.BytesIO(b'bad'))\n"
      "    t.close()\"");
  std::ofstream(Tmp("plain.txt")) << "just text\n";
  const std::string climbRepo = AddArtifact(Tmp("climb.tar.gz"), "climb.tar.gz");
  AddArtifact(Tmp("absolute.tar.gz"), "absolute.tar.gz");
  AddArtifact(Tmp("plain.txt"), "wrong.txt", "wrong");
  AddArtifact(Tmp("plain.txt"), "upper.txt", "upper");
  const std::string plainSecret = AddSecret({{"content", kSecretValue}, {"contentType", "PLAIN"}});

  auto artifact = [&](const std::string& path, const std::string& repository) {
    return json{{"items",
                 {{{"artifactType", "GENERIC_FILE"},
                   {"artifactSource",
                    {{"artifactSourceType", "GENERIC_ARTIFACT"},
                     {"repositoryId", repository},
                     {"artifactPath", path},
                     {"version", "1.0"}}}}}}};
  };
  auto manifest = [](const std::string& name, json spec, json artifacts = nullptr) {
    json m = {{"stageId", "zrid1.devopsstage.zr1.phx.s"},
              {"deploymentId", "zrid1.devopsdeployment.zr1.phx." + name},
              {"deploymentSpec", std::move(spec)}};
    if (!artifacts.is_null()) m["artifacts"] = std::move(artifacts);
    return m;
  };
  const json echoStep = json::array({CommandStep("s", "echo ok")});
  struct Case {
    std::string name;
    json manifest;
    std::string state;
    int64_t exitCode;
    std::string err;  // in the message; empty: none expected
  };
  const std::vector<Case> cases = {
      {"entry ../outside.txt",
       manifest("climb", {{"steps", echoStep}}, artifact("climb.tar.gz", climbRepo)), "FAILED", 1,
       "untar/gz"},
      {"absolute entry",
       manifest("absolute", {{"steps", echoStep}}, artifact("absolute.tar.gz", climbRepo)),
       "FAILED", 1, "untar/gz"},
      {"digest mismatch",
       manifest("wrong", {{"steps", echoStep}}, artifact("wrong.txt", climbRepo)), "FAILED", 1,
       "the Sha256 of downloaded artifact does not match the expected value"},
      {"upper-case digest",
       manifest("upper", {{"steps", echoStep}}, artifact("upper.txt", climbRepo)), "FAILED", 1,
       "the Sha256 of downloaded artifact does not match the expected value"},
      {"repository id with three fields",
       manifest("threefields", {{"steps", echoStep}},
                artifact("wrong.txt", "zrid1.artifactrepository.zr1")),
       "FAILED", 1, "invalid repository id"},
      {"unknown shell",
       manifest(
           "zsh",
           {{"steps",
             {{{"stepType", "Command"}, {"name", "z"}, {"shell", "zsh"}, {"command", "echo"}}}}}),
       "FAILED", 1, "step value for shell \\\"zsh\\\" is invalid"},
      {"a secret of type PLAIN",
       manifest("plain",
                {{"env", {{"vaultVariables", {{"V", plainSecret}}}}}, {"steps", echoStep}}),
       "FAILED", 1, "failed getting details for vault varaible: V from secret: " + plainSecret},
      {"null steps", manifest("nullsteps", {{"steps", nullptr}}), "SUCCEEDED", 0, ""},
      {"megabytes of output",
       manifest(
           "loud",
           {{"steps", {CommandStep("loud", "head -c 8000000 /dev/zero | tr '\\\\0' x; echo")}}}),
       "SUCCEEDED", 0, ""},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    json submitted = Deploy(c.manifest);
    ids.push_back(submitted.contains("command") ? submitted["command"].value("id", "") : "");
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto [state, exitCode, message] = Outcome(WaitEnd(ids[i]));
    EXPECT_EQ(state, cases[i].state) << message.dump();
    EXPECT_EQ(exitCode, cases[i].exitCode) << message.dump();
    if (!cases[i].err.empty()) {
      EXPECT_THAT(message.dump(), HasSubstr(cases[i].err));
    }
  }
  // A manifest with a member of the wrong type is no manifest: bash gets it, and fails.
  const std::string notManifest =
      Submit(R"({"deploymentId":"zrid1.devopsdeployment.zr1.phx.typo","stageId":5})");
  auto [state, exitCode, message] = Outcome(WaitEnd(notManifest));
  EXPECT_EQ(state, "FAILED");
  EXPECT_EQ(exitCode, 127) << message.dump();
  EXPECT_FALSE(std::filesystem::exists(WdRoot() + "/zrid1.devopsdeployment.zr1.phx.typo"));

  // Nothing landed outside the deployments' directories, and the agent still runs commands.
  EXPECT_FALSE(std::filesystem::exists(WdRoot() + "/outside.txt"));
  EXPECT_FALSE(std::filesystem::exists(Tmp("absolute-target.txt")));
  auto [aliveState, aliveCode, aliveMessage] = Outcome(WaitEnd(Submit("echo alive")));
  EXPECT_EQ(aliveState, "SUCCEEDED") << aliveMessage.dump();
  EXPECT_THAT(FilesHolding(home_->dir(), kSecretValue), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tolvex
