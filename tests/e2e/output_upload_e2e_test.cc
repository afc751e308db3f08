// Command output delivered to object storage end to end: the tolvex binary in cli mode runs
// commands whose output goes to a pre-authenticated URL (of an object, or of a bucket whose
// object name the agent appends), or to a namespace/bucket/object tuple through the signed
// API; the local cloud double keeps the objects, and each test checks the stored bytes by
// SHA-256 against what the command wrote, and what the command service was told. Faults are
// the local cloud's rules (a part refused, a part failing once). The agent runs with a sleep
// scale of 1/100 and two workers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "sdk/common/http.h"
#include "sdk/common/strings.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int kCommandTimeoutSeconds = 300;
constexpr int kWaitSeconds = 240;

// Writes `size` pseudo-random bytes (a fixed xorshift stream seeded by `seed`, so that no two
// parts of a file are alike and a part sent at the wrong offset changes the digest) and
// answers their SHA-256 in lower-case hex.
std::string WriteFixture(const std::string& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string block(1 * kMiB, '\0');
  uint64_t x = seed | 1;
  for (int64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size()));
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, std::min<size_t>(8, n - i));
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(md, block.data(), n);
    left -= static_cast<int64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  EXPECT_TRUE(out.good()) << path;
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

class OutputUploadE2ETest : public e2e::LocalCloudTest {
 protected:
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("output_upload_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
    e2e::AgentConfigOptions options;
    options.sleepScale = 0.01;
    options.commandExecutionMaxWorkers = 2;
    absl::StatusOr<std::string> config = home_->WriteConfig(*cloud_, options);
    ASSERT_TRUE(config.ok()) << config.status();
    since_ = e2e::ExpectLastSeq(*cloud_);
  }
  void TearDown() override {
    agent_.reset();
    e2e::ExpireCommands(*cloud_, submitted_);
    cloud_->Admin("DELETE", "/faults").IgnoreError();
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  void StartAgent() {
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent = e2e::AgentProcess::Start(*home_);
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = *std::move(agent);
  }
  void StopAgent() {
    ASSERT_NE(agent_, nullptr);
    EXPECT_EQ(agent_->Terminate(), 0) << home_->Log();
    agent_.reset();
  }

  json Admin(std::string_view method, const std::string& path, const json* body = nullptr) {
    return e2e::ExpectAdmin(*cloud_, method, path, body);
  }
  std::string ns() const { return cloud_->Address("namespace"); }
  void Bucket(const std::string& bucket) {
    json body = {{"namespace", ns()}, {"bucket", bucket}};
    Admin("POST", "/buckets", &body);
  }
  void Fault(json rule) {
    rule["service"] = "objectstorage";
    Admin("POST", "/faults", &rule);
  }
  // A command that writes the file at `path` to its output, with the output choice `output`
  // (the members outputPar / outputTuple of the local cloud's submit body).
  std::string SubmitCat(const std::string& path, json output) {
    json body = std::move(output);
    body["text"] = "cat '" + path + "'\n";
    body["timeoutSeconds"] = kCommandTimeoutSeconds;
    json view = Admin("POST", "/commands", &body);
    if (!view.contains("id")) {
      ADD_FAILURE() << "submit refused: " << body.dump();
      return "";
    }
    submitted_.push_back(view["id"].get<std::string>());
    return submitted_.back();
  }
  // The command's view once the service has its final state.
  json WaitEnd(const std::string& id) {
    absl::StatusOr<json> answer = cloud_->WaitCommand(id, {{"state", "terminal"}}, kWaitSeconds);
    EXPECT_TRUE(answer.ok()) << answer.status();
    if (!answer.ok()) return json();
    EXPECT_TRUE(answer->value("matched", false)) << id << "\n" << home_->Log();
    return (*answer)["command"];
  }
  // The local cloud's waits answer within its control client's time-out; longer waits repeat.
  json WaitEndLong(const std::string& id) {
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
  // Stored objects by "bucket/object" in the test's namespace.
  std::map<std::string, json> Objects() {
    std::map<std::string, json> out;
    for (const json& o : Admin("GET", "/objects")) {
      if (o.value("namespace", "") == ns()) {
        out[o.value("bucket", "") + "/" + o.value("object", "")] = o;
      }
    }
    return out;
  }
  // The request log since the test began, filtered by `query` (e.g. "op=parPutPart").
  json Requests(const std::string& query) {
    absl::StatusOr<json> log =
        cloud_->Requests(query + (query.empty() ? "" : "&") + "since=" + std::to_string(since_));
    EXPECT_TRUE(log.ok()) << log.status();
    return log.ok() ? *log : json::array();
  }

  // The final update's output details and its message decoded (null when the message was cut
  // and is no longer JSON).
  static std::pair<json, json> FinalOutput(const json& view) {
    json finalUpdate;
    for (const json& u : view["updates"]) {
      if (u["body"]["lifecycleState"] != "IN_PROGRESS") finalUpdate = u;
    }
    if (finalUpdate.is_null()) {
      ADD_FAILURE() << "no final update: " << view.dump();
      return {json::object(), json::object()};
    }
    json out = finalUpdate["body"]["outputContent"];
    return {out, json::parse(out.value("message", ""), nullptr, false)};
  }

  std::string File(const std::string& name) const { return home_->dir() + "/" + name; }

  std::optional<e2e::AgentHome> home_;
  std::unique_ptr<e2e::AgentProcess> agent_;
  std::vector<std::string> submitted_;
  int64_t since_ = 0;
};

// Every size through every kind: the stored object is the output byte for byte, the service is
// told where it went, and an empty output makes no object and no request.
TEST_F(OutputUploadE2ETest, EveryKindDeliversTheOutputWhole) {
  struct Size {
    std::string name;
    int64_t bytes;
  };
  const std::vector<Size> sizes = {
      {"0B", 0}, {"1KiB", 1 * kKiB}, {"40MiB", 40 * kMiB}, {"300MiB", 300 * kMiB}};
  Bucket("by-url");
  Bucket("by-prefix");
  Bucket("by-tuple");

  struct Row {
    std::string kind, size, id, sha256, object;
    int64_t bytes;
  };
  std::vector<Row> rows;
  uint64_t seed = 1;
  for (const Size& size : sizes) {
    const std::string path = File("out-" + size.name);
    const std::string sha = WriteFixture(path, size.bytes, ++seed);
    const std::string object = "out-" + size.name;
    rows.push_back(
        {"url", size.name,
         SubmitCat(path, {{"outputPar",
                           {{"namespace", ns()}, {"bucket", "by-url"}, {"object", object}}}}),
         sha, "by-url/" + object, size.bytes});
    // A URL for the whole bucket: the command id names the object.
    rows.push_back(
        {"prefix", size.name,
         SubmitCat(path,
                   {{"outputPar", {{"namespace", ns()}, {"bucket", "by-prefix"}, {"prefix", ""}}}}),
         sha, "", size.bytes});
    rows.back().object = "by-prefix/" + rows.back().id;
    rows.push_back(
        {"tuple", size.name,
         SubmitCat(path, {{"outputTuple",
                           {{"namespace", ns()}, {"bucket", "by-tuple"}, {"object", object}}}}),
         sha, "by-tuple/" + object, size.bytes});
  }

  StartAgent();
  std::vector<json> views;
  for (const Row& row : rows) views.push_back(WaitEndLong(row.id));
  StopAgent();

  const std::map<std::string, json> objects = Objects();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.kind + " " + row.size + " " + row.id);
    EXPECT_EQ(views[i]["lifecycleState"], "SUCCEEDED") << views[i].dump().substr(0, 2000);
    auto [out, message] = FinalOutput(views[i]);
    EXPECT_EQ(out["exitCode"], 0);
    ASSERT_TRUE(message.is_object()) << out.dump();
    EXPECT_FALSE(message.contains("errs")) << message.dump();
    EXPECT_EQ(message.value("execExitCode", -1), 0);
    if (row.kind == "tuple") {
      EXPECT_EQ(out["outputType"], "OBJECT_STORAGE_TUPLE");
      EXPECT_EQ(out["namespaceName"], ns());
      EXPECT_EQ(out["bucketName"], "by-tuple");
      EXPECT_EQ(out["objectName"], "out-" + row.size);
    } else {
      EXPECT_EQ(out["outputType"], "OBJECT_STORAGE_URI");
      const std::string uri = out.value("outputUri", "");
      if (row.kind == "prefix") {
        EXPECT_THAT(uri, testing::EndsWith("/o/" + row.id));
      } else {
        EXPECT_THAT(uri, testing::EndsWith("/o/out-" + row.size));
      }
    }
    auto it = objects.find(row.object);
    if (row.bytes == 0) {
      EXPECT_EQ(it, objects.end()) << "an empty output made an object";
      continue;
    }
    ASSERT_NE(it, objects.end()) << "no object " << row.object;
    EXPECT_EQ(it->second["size"], row.bytes);
    EXPECT_EQ(it->second["sha256"], row.sha256);
  }

  // How each went up: one PUT for small outputs, parts of 32 MiB by URL (40 MiB: 2, 300 MiB:
  // 10 each for the two URL commands), parts of 128 MiB through the signed API (300 MiB: 3).
  EXPECT_EQ(Requests("op=parPutPart&status=200").size(), 2u * (2 + 10));
  EXPECT_EQ(Requests("op=parCommit&status=200").size(), 4u);
  EXPECT_THAT(Requests("op=parAbort"), IsEmpty());
  EXPECT_EQ(Requests("op=putObject&status=200").size(), 2u);  // 1 KiB and 40 MiB
  EXPECT_EQ(Requests("op=uploadPart&status=200").size(), 3u);
  EXPECT_EQ(Requests("op=commitMultipart&status=200").size(), 1u);

  // A pre-authenticated URL carries its credential in its path: the log shows scheme and host.
  const std::string log = home_->Log();
  for (const Row& row : rows) {
    if (row.kind == "tuple") continue;
    const std::string uri = FinalOutput(views[&row - rows.data()]).first.value("outputUri", "");
    const size_t p = uri.find("/p/");
    ASSERT_NE(p, std::string::npos) << uri;
    EXPECT_THAT(log, Not(HasSubstr(uri.substr(p, 40))));
  }
}

// A part refused by URL cancels the whole upload: nothing is committed, and the run that had
// succeeded is reported FAILED with exit code 1 and the part's error. Through the signed API a
// part that fails once is sent again and the object is whole; a part that keeps failing fails
// the run and nothing is committed.
TEST_F(OutputUploadE2ETest, APartThatFailsNeverLeavesAPartialObject) {
  Bucket("faults");
  const std::string path40 = File("out-40MiB");
  const std::string sha40 = WriteFixture(path40, 40 * kMiB, 7);
  const std::string path200 = File("out-200MiB");
  const std::string sha200 = WriteFixture(path200, 200 * kMiB, 8);

  // By URL: the second part of any upload answers 403.
  Fault({{"op", "parPutPart"}, {"path", "/2$"}, {"status", 403}});
  const std::string refused = SubmitCat(
      path40, {{"outputPar", {{"namespace", ns()}, {"bucket", "faults"}, {"object", "refused"}}}});
  StartAgent();
  json view = WaitEndLong(refused);
  EXPECT_EQ(view["lifecycleState"], "FAILED");
  json out = FinalOutput(view).first;
  EXPECT_EQ(out["exitCode"], 1);
  // The part's error carries the service's answer, so the message may be cut: its head.
  EXPECT_THAT(out.value("message", ""),
              StartsWith(R"({"errs":["failed to upload part to )" +
                         cloud_->Address("objectstorage") + ": status 403 Forbidden; took: "));
  EXPECT_THAT(Requests("op=parAbort&status=204"), testing::SizeIs(1));
  EXPECT_THAT(Requests("op=parCommit"), IsEmpty());
  EXPECT_EQ(Objects().count("faults/refused"), 0u);
  ASSERT_TRUE(cloud_->Admin("DELETE", "/faults").ok());

  // Signed: the first part sent answers 500 once, then every part is taken.
  Fault({{"op", "uploadPart"}, {"status", 500}, {"times", 1}});
  const std::string retried = SubmitCat(
      path200,
      {{"outputTuple", {{"namespace", ns()}, {"bucket", "faults"}, {"object", "retried"}}}});
  view = WaitEndLong(retried);
  EXPECT_EQ(view["lifecycleState"], "SUCCEEDED") << view.dump().substr(0, 2000);
  std::map<std::string, json> objects = Objects();
  ASSERT_EQ(objects.count("faults/retried"), 1u);
  EXPECT_EQ(objects["faults/retried"]["sha256"], sha200);
  EXPECT_EQ(Requests("op=uploadPart&status=500").size(), 1u);
  EXPECT_EQ(Requests("op=uploadPart&status=200").size(), 2u);
  ASSERT_TRUE(cloud_->Admin("DELETE", "/faults").ok());

  // Signed: every part answers 403; the upload is left uncommitted.
  Fault({{"op", "uploadPart"}, {"status", 403}});
  const std::string denied = SubmitCat(
      path200,
      {{"outputTuple", {{"namespace", ns()}, {"bucket", "faults"}, {"object", "denied"}}}});
  view = WaitEndLong(denied);
  StopAgent();
  EXPECT_EQ(view["lifecycleState"], "FAILED");
  out = FinalOutput(view).first;
  EXPECT_EQ(out["exitCode"], 1);
  EXPECT_THAT(out.value("message", ""),
              StartsWith(R"({"errs":["please ensure instance principal has allow write )"
                         R"(permission to object storage. err: )"));
  EXPECT_THAT(Requests("op=commitMultipart"), testing::SizeIs(1));  // the retried upload's
  EXPECT_EQ(Objects().count("faults/denied"), 0u);
}

}  // namespace
}  // namespace tolvex
