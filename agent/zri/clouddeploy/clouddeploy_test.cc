#include "agent/zri/clouddeploy/clouddeploy.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::clouddeploy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A manifest as the deployment service writes it, with one of everything.
constexpr std::string_view kFullManifest = R"({
  "pipelineId": "zrid1.devopspipeline.1",
  "stageId": "zrid1.devopsstage.2",
  "deploymentId": "zrid1.devopsdeployment.3",
  "artifacts": {"items": [
    {"artifactType": "GENERIC_FILE", "displayName": "app",
     "artifactSource": {"artifactSourceType": "GENERIC_ARTIFACT",
                        "repositoryId": "zrid1.artifactrepository.oc1.fra.r",
                        "artifactPath": "app/app.tar.gz", "version": "1.2"}},
    {"artifactType": "GENERIC_FILE",
     "artifactSource": {"artifactSourceType": "OBJECT_STORAGE", "bucketName": "b",
                        "namespaceName": "ns", "objectNames": ["one", "two"]}}
  ]},
  "deploymentSpec": {
    "version": "1.0", "component": "web", "runAs": "deployer", "shell": "/bin/sh",
    "timeoutInSeconds": 30,
    "env": {"variables": {"A": "1", "B": "two"},
            "vaultVariables": {"PASSWORD": "zrid1.vaultsecret.oc1.fra.s"}},
    "files": [{"source": "app", "destination": "/opt/app"}],
    "steps": [
      {"stepType": "Command", "name": "install", "command": "make install", "runAs": "root",
       "timeoutInSeconds": 0, "shell": "bash",
       "onFailure": [{"name": "undo", "command": "make uninstall", "timeoutInSeconds": 5}]},
      null,
      {"stepType": "Reboot", "name": "restart", "delay": 10}
    ]
  },
  "objectStoragePar": "https://objectstorage.example.com/p/SECRETTOKEN/n/ns/b/logs/o/"
})";

// On failure the status is recorded as a test failure and a default manifest comes back, so the
// test keeps going and its later checks show what is missing.
DeploymentManifest MustParse(std::string_view text) {
  absl::StatusOr<DeploymentManifest> m = ParseDeploymentManifest(text);
  EXPECT_TRUE(m.ok()) << m.status();
  return m.ok() ? *std::move(m) : DeploymentManifest{};
}

// Same pattern for writing: a failure is recorded and an empty string comes back.
std::string MustWrite(const DeploymentManifest& m) {
  absl::StatusOr<std::string> text = ToJson(m);
  EXPECT_TRUE(text.ok()) << text.status();
  return text.ok() ? *text : "";
}

// Null when the entry is empty or not a command step, since dynamic_cast on a null or mismatched
// pointer yields null. The callers rely on that with ASSERT_NE.
const DeploymentCommandStep* AsCommand(const std::shared_ptr<DeploymentStep>& step) {
  return dynamic_cast<const DeploymentCommandStep*>(step.get());
}

// ----------------------------------------------------------------------------------- parsing

TEST(ParseManifestTest, ReadsEveryMemberOfAFullManifest) {
  DeploymentManifest m = MustParse(kFullManifest);
  EXPECT_EQ(m.PipelineId, "zrid1.devopspipeline.1");
  EXPECT_EQ(m.StageId, "zrid1.devopsstage.2");
  EXPECT_EQ(m.DeploymentId, "zrid1.devopsdeployment.3");
  EXPECT_EQ(m.ObjectStoragePar, "https://objectstorage.example.com/p/SECRETTOKEN/n/ns/b/logs/o/");

  ASSERT_TRUE(m.Artifacts && m.Artifacts->Items);
  ASSERT_EQ(m.Artifacts->Items->size(), 2u);
  const DeploymentArtifact& first = (*m.Artifacts->Items)[0];
  EXPECT_EQ(first.ArtifactType, "GENERIC_FILE");
  EXPECT_EQ(first.DisplayName, "app");
  // The first item's source resolves to the generic artifact class because its discriminator is
  // exactly GENERIC_ARTIFACT.
  auto* generic = dynamic_cast<const DeploymentGenericArtifactSource*>(first.ArtifactSource.get());
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->Kind(), ArtifactSourceKind::kGenericArtifact);
  EXPECT_EQ(generic->RepositoryId, "zrid1.artifactrepository.oc1.fra.r");
  EXPECT_EQ(generic->ArtifactPath, "app/app.tar.gz");
  EXPECT_EQ(generic->Version, "1.2");
  const DeploymentArtifact& second = (*m.Artifacts->Items)[1];
  // The second item has no displayName, which reads as nullopt, not as an empty string.
  EXPECT_FALSE(second.DisplayName.has_value());
  auto* objects =
      dynamic_cast<const DeploymentObjectStorageArtifactSource*>(second.ArtifactSource.get());
  ASSERT_NE(objects, nullptr);
  EXPECT_EQ(objects->BucketName, "b");
  EXPECT_EQ(objects->NamespaceName, "ns");
  EXPECT_EQ(objects->ObjectNames, (std::vector<std::string>{"one", "two"}));

  ASSERT_TRUE(m.DeploymentSpec);
  const DeploymentSpec& plan = *m.DeploymentSpec;
  EXPECT_EQ(plan.Version, "1.0");
  EXPECT_EQ(plan.Component, "web");
  EXPECT_EQ(plan.RunAs, "deployer");
  EXPECT_EQ(plan.Shell, "/bin/sh");
  EXPECT_EQ(plan.TimeoutInSeconds, 30);
  ASSERT_TRUE(plan.Env);
  EXPECT_EQ(plan.Env->Variables, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}}));
  EXPECT_EQ(plan.Env->VaultVariables,
            (std::map<std::string, std::string>{{"PASSWORD", "zrid1.vaultsecret.oc1.fra.s"}}));
  ASSERT_TRUE(plan.Files);
  ASSERT_EQ(plan.Files->size(), 1u);
  EXPECT_EQ((*plan.Files)[0].Source, "app");
  EXPECT_EQ((*plan.Files)[0].Destination, "/opt/app");

  ASSERT_TRUE(plan.Steps);
  ASSERT_EQ(plan.Steps->size(), 3u);
  const DeploymentCommandStep* install = AsCommand((*plan.Steps)[0]);
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->Kind(), StepKind::kCommand);
  EXPECT_EQ(install->GetName(), "install");
  EXPECT_EQ(install->Command, "make install");
  EXPECT_EQ(install->RunAs, "root");
  EXPECT_EQ(install->Shell, "bash");
  // A timeout of 0 stays a present 0, distinct from an absent timeout.
  EXPECT_EQ(install->TimeoutInSeconds, 0);
  ASSERT_TRUE(install->OnFailure);
  ASSERT_EQ(install->OnFailure->size(), 1u);
  EXPECT_EQ((*install->OnFailure)[0].Name, "undo");
  EXPECT_EQ((*install->OnFailure)[0].Command, "make uninstall");
  EXPECT_EQ((*install->OnFailure)[0].TimeoutInSeconds, 5);
  EXPECT_EQ((*plan.Steps)[1], nullptr);  // the JSON null entry
  const std::shared_ptr<DeploymentStep>& reboot = (*plan.Steps)[2];
  ASSERT_NE(reboot, nullptr);
  // Reboot has no class of its own, so it resolves to the generic kind and keeps its stepType and
  // name.
  EXPECT_EQ(reboot->Kind(), StepKind::kGeneric);
  EXPECT_EQ(reboot->StepType(), "Reboot");
  EXPECT_EQ(reboot->GetName(), "restart");
}

TEST(ParseManifestTest, EmptyDeploymentIdIsPresentButEmpty) {
  // What decides whether content is a deployment: "" is present (and empty), absent is absent.
  DeploymentManifest empty_id = MustParse(R"({"deploymentId": ""})");
  ASSERT_TRUE(empty_id.DeploymentId.has_value());
  EXPECT_EQ(*empty_id.DeploymentId, "");

  // With only deploymentId given, every other top-level member stays absent.
  DeploymentManifest only_id = MustParse(R"({"deploymentId": "d1"})");
  EXPECT_EQ(only_id.DeploymentId, "d1");
  EXPECT_FALSE(only_id.PipelineId.has_value());
  EXPECT_FALSE(only_id.StageId.has_value());
  EXPECT_FALSE(only_id.Artifacts.has_value());
  EXPECT_FALSE(only_id.DeploymentSpec.has_value());
  EXPECT_FALSE(only_id.ObjectStoragePar.has_value());

  // A JSON null member and a missing member both read as absent.
  EXPECT_FALSE(MustParse(R"({"deploymentId": null})").DeploymentId.has_value());
  EXPECT_FALSE(MustParse("{}").DeploymentId.has_value());
  // A script that happens to be JSON null is no manifest member at all.
  EXPECT_FALSE(MustParse("null").DeploymentId.has_value());
}

// Unknown members at the top level, in the spec, in artifact items and in the artifact collection
// are all dropped without error.
TEST(ParseManifestTest, IgnoresMembersTheModelDoesNotDefine) {
  DeploymentManifest m = MustParse(R"({"deploymentId": "d", "future": {"x": [1, 2]},
      "deploymentSpec": {"steps": [], "extra": true},
      "artifacts": {"items": [{"artifactType": "T", "checksum": 7}], "more": "x"}})");
  EXPECT_EQ(m.DeploymentId, "d");
  ASSERT_TRUE(m.DeploymentSpec && m.DeploymentSpec->Steps);
  EXPECT_TRUE(m.DeploymentSpec->Steps->empty());  // present and empty, not absent
  ASSERT_TRUE(m.Artifacts && m.Artifacts->Items);
  EXPECT_EQ((*m.Artifacts->Items)[0].ArtifactType, "T");
}

TEST(ParseManifestTest, ArtifactSourceResolvesByExactDiscriminator) {
  struct Case {
    std::string source;                      // the artifactSource member's JSON
    std::optional<ArtifactSourceKind> kind;  // nullopt: no source
    std::string type;                        // the discriminator the record reports
  };
  // Only the exact strings GENERIC_ARTIFACT and OBJECT_STORAGE give typed sources. Lowercase,
  // other values and a missing discriminator give kUnrecognised, which reports the received type,
  // or an empty one when it was missing. A JSON null gives no source at all.
  const Case cases[] = {
      {R"({"artifactSourceType": "GENERIC_ARTIFACT", "repositoryId": "r"})",
       ArtifactSourceKind::kGenericArtifact, "GENERIC_ARTIFACT"},
      {R"({"artifactSourceType": "OBJECT_STORAGE", "bucketName": "b"})",
       ArtifactSourceKind::kObjectStorage, "OBJECT_STORAGE"},
      // Compared exactly: another case is another kind.
      {R"({"artifactSourceType": "generic_artifact", "repositoryId": "r"})",
       ArtifactSourceKind::kUnrecognised, "generic_artifact"},
      {R"({"artifactSourceType": "HELM_CHART", "chart": "c"})", ArtifactSourceKind::kUnrecognised,
       "HELM_CHART"},
      {R"({"repositoryId": "r"})", ArtifactSourceKind::kUnrecognised, ""},
      {"null", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Wraps each source in a one-item artifact list, so only the source varies between cases.
    DeploymentManifest m =
        MustParse(R"({"artifacts": {"items": [{"artifactSource": )" + c.source + "}]}}");
    ASSERT_TRUE(m.Artifacts && m.Artifacts->Items && m.Artifacts->Items->size() == 1);
    const auto& source = (*m.Artifacts->Items)[0].ArtifactSource;
    if (!c.kind) {
      EXPECT_EQ(source, nullptr);
      continue;
    }
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Kind(), *c.kind);
    EXPECT_EQ(source->ArtifactSourceType(), c.type);
  }
  // Absent altogether: no source either.
  DeploymentManifest m = MustParse(R"({"artifacts": {"items": [{"artifactType": "T"}]}})");
  // A missing artifactSource gives a null pointer, the same as JSON null.
  EXPECT_EQ((*m.Artifacts->Items)[0].ArtifactSource, nullptr);
}

TEST(ParseManifestTest, UnrecognisedSourceKeepsTheObjectAsReceived) {
  DeploymentManifest m = MustParse(
      R"({"artifacts": {"items": [{"artifactSource":
          {"artifactSourceType": "HELM_CHART", "chart": "c", "tags": ["a"]}}]}})");
  auto* source = dynamic_cast<const UnrecognisedDeploymentArtifactSource*>(
      (*m.Artifacts->Items)[0].ArtifactSource.get());
  ASSERT_NE(source, nullptr);
  // Compared as parsed JSON, so whitespace does not matter. Unknown members and arrays must
  // survive whole.
  EXPECT_EQ(source->RawJson,
            nlohmann::json::parse(R"({"artifactSourceType": "HELM_CHART", "chart": "c",
                                      "tags": ["a"]})"));
}

TEST(ParseManifestTest, StepsResolveByStepType) {
  struct Case {
    std::string step;
    std::optional<StepKind> kind;  // nullopt: empty entry
    std::string type;
    std::optional<std::string> name;
  };
  // Only exactly "Command" gives a command step. Lowercase, other types and a missing stepType
  // fall to the generic kind, which still reports its stepType (empty when missing) and its name
  // (nullopt when missing).
  const Case cases[] = {
      {R"({"stepType": "Command", "name": "a", "command": "true"})", StepKind::kCommand, "Command",
       "a"},
      {R"({"stepType": "command", "name": "b", "command": "true"})", StepKind::kGeneric, "command",
       "b"},
      {R"({"stepType": "Deploy", "name": "c", "target": {"x": 1}})", StepKind::kGeneric, "Deploy",
       "c"},
      {R"({"name": "d", "command": "true"})", StepKind::kGeneric, "", "d"},
      {R"({"stepType": "Deploy"})", StepKind::kGeneric, "Deploy", std::nullopt},
      {"null", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Wraps each step in a one-entry steps list.
    DeploymentManifest m = MustParse(R"({"deploymentSpec": {"steps": [)" + c.step + "]}}");
    ASSERT_TRUE(m.DeploymentSpec && m.DeploymentSpec->Steps);
    ASSERT_EQ(m.DeploymentSpec->Steps->size(), 1u);
    const std::shared_ptr<DeploymentStep>& step = (*m.DeploymentSpec->Steps)[0];
    if (!c.kind) {
      EXPECT_EQ(step, nullptr);
      continue;
    }
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->Kind(), *c.kind);
    EXPECT_EQ(step->StepType(), c.type);
    EXPECT_EQ(step->GetName(), c.name);
  }
}

TEST(ParseManifestTest, GenericStepKeepsItsRawJson) {
  DeploymentManifest m = MustParse(
      R"({"deploymentSpec": {"steps": [{"stepType": "Deploy", "name": "c", "target": [1]}]}})");
  auto* step = dynamic_cast<const GenericDeploymentStep*>((*m.DeploymentSpec->Steps)[0].get());
  ASSERT_NE(step, nullptr);
  // The generic step keeps the whole object, discriminator included, for writing back.
  EXPECT_EQ(step->RawJson,
            nlohmann::json::parse(R"({"stepType": "Deploy", "name": "c", "target": [1]})"));
}

TEST(ParseManifestTest, AbsentAndNullStepListsAreAbsent) {
  // Absent and null steps both give nullopt, unlike [] which is present and empty.
  EXPECT_FALSE(MustParse(R"({"deploymentSpec": {}})").DeploymentSpec->Steps.has_value());
  EXPECT_FALSE(
      MustParse(R"({"deploymentSpec": {"steps": null}})").DeploymentSpec->Steps.has_value());
}

TEST(ParseManifestTest, OnFailureEntriesAreCommandStepsWithoutStepType) {
  DeploymentManifest m = MustParse(R"({"deploymentSpec": {"steps": [
      {"stepType": "Command", "name": "s", "command": "false", "onFailure": [
         {"name": "f1", "command": "echo one", "runAs": "u", "shell": "/bin/sh"},
         {"stepType": "Whatever", "name": "f2", "command": "echo two",
          "onFailure": [{"name": "nested", "command": "echo nested"}]}]}]}})");
  const DeploymentCommandStep* step = AsCommand((*m.DeploymentSpec->Steps)[0]);
  ASSERT_NE(step, nullptr);
  ASSERT_TRUE(step->OnFailure);
  ASSERT_EQ(step->OnFailure->size(), 2u);
  // The first entry has no stepType and is still read as a command step with all its members.
  const DeploymentCommandStep& f1 = (*step->OnFailure)[0];
  EXPECT_EQ(f1.Name, "f1");
  EXPECT_EQ(f1.Command, "echo one");
  EXPECT_EQ(f1.RunAs, "u");
  EXPECT_EQ(f1.Shell, "/bin/sh");
  // An entry's own stepType plays no part: it is a command step whatever it says.
  const DeploymentCommandStep& f2 = (*step->OnFailure)[1];
  EXPECT_EQ(f2.Command, "echo two");
  // Nested onFailure is kept (for writing back), though never run.
  ASSERT_TRUE(f2.OnFailure);
  EXPECT_EQ((*f2.OnFailure)[0].Name, "nested");
}

TEST(ParseManifestTest, TimeoutZeroDiffersFromAbsent) {
  struct Case {
    std::string value;  // "" leaves the member out
    std::optional<int64_t> want;
  };
  // Each value is tried for both the spec's timeout and a step's timeout. The int64 extremes must
  // come back exactly, and negative values are kept as they are.
  const Case cases[] = {
      {"0", 0},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"45", 45},
      {"-1", -1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // An empty value leaves the member out altogether. Otherwise it becomes a member with a
    // trailing comma, spliced in ahead of the spec's steps and the step's command.
    std::string member = c.value.empty() ? "" : R"("timeoutInSeconds": )" + c.value + ",";
    DeploymentManifest m = MustParse(R"({"deploymentSpec": {)" + member + R"( "steps": [
        {"stepType": "Command", )" + member +
                                     R"( "command": "x"}]}})");
    EXPECT_EQ(m.DeploymentSpec->TimeoutInSeconds, c.want);
    EXPECT_EQ(AsCommand((*m.DeploymentSpec->Steps)[0])->TimeoutInSeconds, c.want);
  }
}

TEST(ParseManifestTest, RefusesDocumentsThatDoNotFitTheModel) {
  // Each fails the whole document, wherever the misfit sits.
  const std::string cases[] = {
      "",
      "{",
      R"({"deploymentId": "d"} trailing)",
      "[]",
      R"("text")",
      R"({"deploymentId": 5})",
      R"({"deploymentId": ["d"]})",
      R"({"objectStoragePar": {}})",
      R"({"artifacts": []})",
      R"({"artifacts": {"items": {}}})",
      R"({"artifacts": {"items": ["x"]}})",
      R"({"artifacts": {"items": [{"displayName": 1}]}})",
      R"({"artifacts": {"items": [{"artifactSource": "x"}]}})",
      R"({"artifacts": {"items": [{"artifactSource": {"artifactSourceType": true}}]}})",
      R"({"artifacts": {"items": [{"artifactSource":
          {"artifactSourceType": "GENERIC_ARTIFACT", "version": 2}}]}})",
      R"({"artifacts": {"items": [{"artifactSource":
          {"artifactSourceType": "OBJECT_STORAGE", "objectNames": [1]}}]}})",
      R"({"artifacts": {"items": [{"artifactSource":
          {"artifactSourceType": "OBJECT_STORAGE", "objectNames": "o"}}]}})",
      R"({"deploymentSpec": "x"})",
      R"({"deploymentSpec": {"steps": {}}})",
      R"({"deploymentSpec": {"steps": ["x"]}})",
      R"({"deploymentSpec": {"steps": [{"stepType": 1}]}})",
      R"({"deploymentSpec": {"steps": [{"stepType": "Other", "name": 1}]}})",
      // A later entry fails the document even when the earlier ones were fine.
      R"({"deploymentSpec": {"steps": [{"stepType": "Command", "command": "ok"},
                                       {"stepType": "Command", "command": 1}]}})",
      R"({"deploymentSpec": {"steps": [{"stepType": "Command", "onFailure": {}}]}})",
      R"({"deploymentSpec": {"steps": [{"stepType": "Command", "onFailure": ["x"]}]}})",
      R"({"deploymentSpec": {"steps": [{"stepType": "Command",
          "onFailure": [{"command": false}]}]}})",
      R"({"deploymentSpec": {"steps": [{"stepType": "Command", "timeoutInSeconds": 1.5}]}})",
      R"({"deploymentSpec": {"timeoutInSeconds": 1.0}})",
      R"({"deploymentSpec": {"timeoutInSeconds": "30"}})",
      R"({"deploymentSpec": {"timeoutInSeconds": 9223372036854775808}})",
      R"({"deploymentSpec": {"timeoutInSeconds": -9223372036854775809}})",
      R"({"deploymentSpec": {"timeoutInSeconds": 1e3}})",
      R"({"deploymentSpec": {"runAs": 0}})",
      R"({"deploymentSpec": {"shell": ["bash"]}})",
      R"({"deploymentSpec": {"env": []}})",
      R"({"deploymentSpec": {"env": {"variables": {"A": 1}}}})",
      R"({"deploymentSpec": {"env": {"vaultVariables": ["s"]}}})",
      R"({"deploymentSpec": {"files": {}}})",
      R"({"deploymentSpec": {"files": [{"source": "a", "destination": 3}]}})",
  };
  // Each document must fail on its own. The cases cover empty or broken text, trailing text,
  // non-object tops and wrong member types at every level. They also cover timeouts that are not
  // integers (1.5, 1.0, 1e3, a string) and timeouts one past the int64 range on either side.
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    absl::StatusOr<DeploymentManifest> m = ParseDeploymentManifest(text);
    EXPECT_FALSE(m.ok());
  }
}

TEST(ParseManifestTest, ParseErrorsDoNotQuoteTheDocument) {
  // The content may carry secrets in its commands; errors name the position, not the text.
  absl::StatusOr<DeploymentManifest> m =
      ParseDeploymentManifest(R"({"deploymentSpec": {"steps": [{"command": "pw=SECRET" ]}})");
  ASSERT_FALSE(m.ok());
  // The command holds a marker string, and the error message must not contain it.
  EXPECT_THAT(m.status().message(), Not(HasSubstr("SECRET")));
}

// ----------------------------------------------------------------------------------- files

class ParseManifestFileTest : public ::testing::Test {
 protected:
  // The file name includes the process id, so concurrent runs sharing TempDir do not collide. Each
  // path is recorded so TearDown can remove it.
  std::string Write(std::string_view name, std::string_view content) {
    std::string path = ::testing::TempDir() + "/clouddeploy_" + std::to_string(::getpid()) + "_" +
                       std::string(name);
    // Binary mode writes the content byte for byte. The temporary stream closes at the end of the
    // statement, so the file is complete before it is parsed.
    std::ofstream(path, std::ios::binary) << content;
    written_.push_back(path);
    return path;
  }
  void TearDown() override {
    // unlink's result is ignored, so a file that is already gone does not fail the test.
    for (const std::string& p : written_) ::unlink(p.c_str());
  }

 private:
  std::vector<std::string> written_;
};

TEST_F(ParseManifestFileTest, ParsesTheFileLikeTheText) {
  std::string path = Write("full.json", kFullManifest);
  absl::StatusOr<DeploymentManifest> from_file = ParseDeploymentManifestFile(path);
  ASSERT_TRUE(from_file.ok()) << from_file.status();
  // Comparing the written JSON of both results checks every member at once.
  EXPECT_EQ(MustWrite(*from_file), MustWrite(MustParse(kFullManifest)));
}

TEST_F(ParseManifestFileTest, FailsOnUnreadableOrInvalidFiles) {
  std::string missing = ::testing::TempDir() + "/clouddeploy_no_such_file.json";
  absl::StatusOr<DeploymentManifest> m = ParseDeploymentManifestFile(missing);
  ASSERT_FALSE(m.ok());
  // The error for a missing file names its path.
  EXPECT_THAT(m.status().message(), HasSubstr(missing));

  // A directory, a shell script, an empty file and a file with a second JSON value after the first
  // must all fail.
  EXPECT_FALSE(ParseDeploymentManifestFile(::testing::TempDir()).ok());  // a directory
  EXPECT_FALSE(ParseDeploymentManifestFile(Write("script.sh", "#!/bin/bash\necho hi\n")).ok());
  EXPECT_FALSE(ParseDeploymentManifestFile(Write("empty.json", "")).ok());
  EXPECT_FALSE(
      ParseDeploymentManifestFile(Write("trailing.json", R"({"deploymentId": "d"} {})")).ok());
}

// ----------------------------------------------------------------------------------- writing

TEST(WriteManifestTest, WritesMembersInModelOrderWithAbsentAsNull) {
  // The input gives members in scrambled order at every level. The output below follows model
  // order regardless.
  DeploymentManifest m = MustParse(R"({
    "objectStoragePar": "https://h/p/x",
    "deploymentSpec": {
      "shell": "bash", "steps": [
        {"shell": "/bin/sh", "onFailure": [{"command": "undo"}], "timeoutInSeconds": 0,
         "name": "n", "command": "a && b > c", "stepType": "Command"},
        null],
      "files": [{"destination": "/d", "source": "s"}]},
    "artifacts": {"items": [
      {"artifactSource": {"version": "v", "artifactPath": "p", "repositoryId": "r",
                          "artifactSourceType": "GENERIC_ARTIFACT"}},
      {"artifactSource": {"objectNames": ["o"], "artifactSourceType": "OBJECT_STORAGE"}}]},
    "deploymentId": "d"})");
  EXPECT_EQ(
      MustWrite(m),
      R"({"pipelineId":null,"stageId":null,"deploymentId":"d","artifacts":{"items":[)"
      R"({"artifactType":null,"displayName":null,"artifactSource":{)"
      R"("artifactSourceType":"GENERIC_ARTIFACT","repositoryId":"r","artifactPath":"p",)"
      R"("version":"v"}},)"
      R"({"artifactType":null,"displayName":null,"artifactSource":{)"
      R"("artifactSourceType":"OBJECT_STORAGE","bucketName":null,"namespaceName":null,)"
      R"("objectNames":["o"]}}]},)"
      R"("deploymentSpec":{"version":null,"component":null,"steps":[)"
      R"({"stepType":"Command","command":"a \u0026\u0026 b \u003e c","name":"n","runAs":null,)"
      R"("timeoutInSeconds":0,"onFailure":[{"stepType":"Command","command":"undo","name":null,)"
      R"("runAs":null,"timeoutInSeconds":null,"onFailure":null,"shell":null}],"shell":"/bin/sh"},)"
      R"(null],"runAs":null,"env":null,"files":[{"source":"s","destination":"/d"}],)"
      R"("timeoutInSeconds":null,"shell":"bash"},)"
      R"("objectStoragePar":"https://h/p/x"})");
}

TEST(WriteManifestTest, EveryModelWritesOnItsOwn) {
  DeploymentManifest m = MustParse(kFullManifest);
  // ToJson works on sub-records too: the env writes just its two maps.
  absl::StatusOr<std::string> env = ToJson(*m.DeploymentSpec->Env);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, R"({"variables":{"A":"1","B":"two"},)"
                  R"("vaultVariables":{"PASSWORD":"zrid1.vaultsecret.oc1.fra.s"}})");
  // The generic step writes back its raw JSON. It is compared as parsed JSON because member order
  // is not pinned here.
  absl::StatusOr<std::string> step = ToJson(*(*m.DeploymentSpec->Steps)[2]);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(nlohmann::json::parse(*step),
            nlohmann::json::parse(R"({"stepType": "Reboot", "name": "restart", "delay": 10})"));
}

TEST(WriteManifestTest, RoundTripKeepsEverything) {
  // Writing, parsing and writing again must give identical text. The documents cover the full
  // manifest, an empty object, an empty-string id, empty lists and maps, and an unrecognised
  // lowercase source.
  const std::string_view documents[] = {
      kFullManifest,
      "{}",
      R"({"deploymentId": ""})",
      R"({"deploymentSpec": {"steps": [], "files": [], "env": {"variables": {}}}})",
      R"({"artifacts": {"items": [{"artifactSource":
          {"artifactSourceType": "generic_artifact", "repositoryId": "r"}}]}})",
  };
  for (std::string_view doc : documents) {
    SCOPED_TRACE(doc);
    std::string once = MustWrite(MustParse(doc));
    DeploymentManifest again = MustParse(once);
    EXPECT_EQ(MustWrite(again), once);
  }
  // What the writer keeps survives as values, not only as text: spot-check the unusual ones.
  DeploymentManifest again = MustParse(MustWrite(MustParse(kFullManifest)));
  // Checks the values that are easiest to lose on a round trip: a zero timeout, a nested
  // onFailure, a null step, a generic step's type and name, and an absent display name.
  const auto& steps = *again.DeploymentSpec->Steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(AsCommand(steps[0])->TimeoutInSeconds, 0);
  EXPECT_EQ((*AsCommand(steps[0])->OnFailure)[0].Name, "undo");
  EXPECT_EQ(steps[1], nullptr);
  EXPECT_EQ(steps[2]->StepType(), "Reboot");
  EXPECT_EQ(steps[2]->GetName(), "restart");
  EXPECT_FALSE(again.Artifacts->Items->at(1).DisplayName.has_value());
  EXPECT_EQ(again.ObjectStoragePar,
            "https://objectstorage.example.com/p/SECRETTOKEN/n/ns/b/logs/o/");
}

// ----------------------------------------------------------------------------------- text

TEST(ManifestStringTest, ShowsThePreAuthenticatedUrlAsSchemeAndHostOnly) {
  // String() reduces the pre-authenticated URL to scheme and host, so the token segment of its
  // path never appears, while the model field keeps the whole URL.
  DeploymentManifest m = MustParse(kFullManifest);
  std::string text = m.String();
  EXPECT_THAT(text, HasSubstr("https://objectstorage.example.com"));
  EXPECT_THAT(text, Not(HasSubstr("SECRETTOKEN")));
  // The rest of the manifest is there, nested records and variants included.
  EXPECT_THAT(text, HasSubstr("zrid1.devopsdeployment.3"));
  // Strings from the spec, the steps and the artifact source show that nested records and variants
  // are included in the text.
  EXPECT_THAT(text, HasSubstr("make install"));
  EXPECT_THAT(text, HasSubstr("app/app.tar.gz"));
  EXPECT_THAT(text, HasSubstr("Reboot"));
  // The model itself keeps the URL whole.
  EXPECT_EQ(m.ObjectStoragePar, "https://objectstorage.example.com/p/SECRETTOKEN/n/ns/b/logs/o/");
}

}  // namespace
}  // namespace tolvex::clouddeploy
