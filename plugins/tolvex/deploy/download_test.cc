/*
 * Tests the artifact download against fake transports and an in-memory store. The fixture builds
 * generic artifact sources, serves content and metadata through FakeDeploymentClients, and calls
 * downloadArtifact with a background context and no stage log, so every message lands in the
 * captured main log. The tests check the stored bytes, the request paths and hosts, exact digest
 * matching, the order of logged messages and that every response body is closed. They also check
 * that bad paths, short repository ids, a cancelled context and non-generic sources stop before
 * any content request. The two pure helpers, getRegionFromRepositoryID and overrideEndpoint, get
 * their own table-driven tests.
 */
#include "plugins/tolvex/deploy/download.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/zri/clouddeploy/deployment_object_storage_artifact_source.h"
#include "base/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/tolvex/store/memory_store.h"
#include "sdk/common/auth/testing/fake_identity_service.h"
#include "sdk/common/crypto.h"
#include "sdk/common/service_error.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fourth dot-separated field, "phx", is the region code; the hermetic region tables turn it
// into us-phoenix-1, which the host and region assertions below expect.
constexpr char kRepository[] = "zrid1.artifactrepository.zr1.phx.repo1";
constexpr char kDeployment[] = "dep1";

// Formats a SHA-256 digest the way the digest check compares it: 64 lower-case hex digits, two per
// byte, high nibble first.
std::string Sha256Hex(std::string_view data) {
  std::string out;
  for (unsigned char c : sdk::Sha256(data)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // c >> 4 picks the high nibble and c & 0xf the low one, so the byte 0x3f becomes "3" then "f".
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Deployment clients over fake transports, with hosts from hermetic region tables.
class FakeDeploymentClients final : public DeploymentClients {
 public:
  // The download never asks for a secrets client, so an error here costs nothing and would surface
  // any unexpected call.
  absl::StatusOr<std::shared_ptr<secrets::SecretsClient>> newSecretsClient() override {
    return absl::UnimplementedError("no secrets here");
  }
  absl::StatusOr<std::shared_ptr<genericartifact::GenericArtifactsContentClient>>
  newGenericArtifactsContentClient(const sdk::Region& region) override {
    // The region is recorded before the error check, so a test also sees which region was asked
    // for when client creation is made to fail.
    regions.push_back(region.str());
    // A non-OK contentError stands in for a failed client creation; the download must then log
    // "failed to initialize generic artifact content client" and return an error.
    if (!contentError.ok()) return contentError;
    auto client = genericartifact::GenericArtifactsContentClient::Create(
        provider, {.dispatcher = content, .clock = &clock, .region_tables = tables.get()});
    if (!client.ok()) return client.status();
    (*client)->SetRegion(region.str());
    return std::shared_ptr<genericartifact::GenericArtifactsContentClient>(*std::move(client));
  }
  absl::StatusOr<std::shared_ptr<genericartifact::ArtifactsClient>> newArtifactsClient(
      const sdk::Region& region) override {
    regions.push_back(region.str());
    if (!artifactsError.ok()) return artifactsError;
    auto client = genericartifact::ArtifactsClient::Create(
        provider, {.dispatcher = artifacts, .clock = &clock, .region_tables = tables.get()});
    if (!client.ok()) return client.status();
    (*client)->SetRegion(region.str());
    // artifactsHost lets a test hand the endpoint override a host without a scheme, which makes
    // overrideEndpoint fail before any metadata request.
    if (!artifactsHost.empty()) (*client)->SetHost(artifactsHost);
    return std::shared_ptr<genericartifact::ArtifactsClient>(*std::move(client));
  }
  // The same hermetic tables serve both clients and this conversion, so a region code and the
  // resulting hosts agree.
  sdk::Region StringToRegion(std::string_view text) override {
    return tables->StringToRegion(text);
  }

  // Serve advances this clock during the content request, which makes the logged "took" duration
  // fixed at 1.5s.
  base::FakeClock clock;
  std::unique_ptr<sdk::RegionTables> tables = sdk::auth::fakes::HermeticRegionTables();
  std::shared_ptr<sdk::fakes::TestProvider> provider = std::make_shared<sdk::fakes::TestProvider>();
  std::shared_ptr<sdk::FakeTransport> content = std::make_shared<sdk::FakeTransport>();
  std::shared_ptr<sdk::FakeTransport> artifacts = std::make_shared<sdk::FakeTransport>();
  // Both errors are OK by default; setting one makes the matching client creation fail on every
  // later call until it is reset.
  absl::Status contentError;
  absl::Status artifactsError;
  // Empty keeps the host taken from the region tables.
  std::string artifactsHost;         // replaces the region's host when set
  std::vector<std::string> regions;  // every region a client was asked for
};

class DownloadTest : public ::testing::Test {
 protected:
  // The version is always "1.0"; passing nullopt leaves ArtifactPath absent, which must be refused
  // like an empty path.
  static std::shared_ptr<clouddeploy::DeploymentGenericArtifactSource> Source(
      std::optional<std::string> path, std::string repository = kRepository) {
    auto source = std::make_shared<clouddeploy::DeploymentGenericArtifactSource>();
    source->RepositoryId = std::move(repository);
    source->ArtifactPath = std::move(path);
    source->Version = "1.0";
    return source;
  }
  // Wraps any source, including null and non-generic ones; the fixed name and type show up in the
  // "downloading artifact name:.., type:.." message.
  static clouddeploy::DeploymentArtifact Artifact(
      std::shared_ptr<clouddeploy::DeploymentArtifactSource> source) {
    clouddeploy::DeploymentArtifact artifact;
    artifact.DisplayName = "readme";
    artifact.ArtifactType = "GENERIC_FILE";
    artifact.ArtifactSource = std::move(source);
    return artifact;
  }

  // Serves `content` (taking 1.5 s of the fake clock) and metadata with `sha256`.
  void Serve(const std::string& content, std::optional<std::string> sha256) {
    // A handler answers every content request rather than one queued reply, so each case of a
    // table test gets content; the 1500 ms advance turns into "took: 1.5s".
    clients_.content->SetHandler([this, content](sdk::HttpRequest&) {
      clients_.clock.Advance(std::chrono::milliseconds(1500));
      return absl::StatusOr<sdk::HttpResponse>(sdk::FakeTransport::Response(
          200, content, {{"zvk-request-id", "req-content"}, {"etag", "e-1"}}));
    });
    // Push queues a single reply, so each Serve call supplies the metadata for exactly one digest
    // check.
    nlohmann::json metadata = {{"artifactPath", "notes/readme.txt"}, {"version", "1.0"}};
    // With nullopt the "sha256" member is left out entirely, which is the "absent" digest case.
    if (sha256) metadata["sha256"] = *sha256;
    clients_.artifacts->Push(sdk::FakeTransport::Response(200, metadata.dump()));
  }

  absl::Status Download(const clouddeploy::DeploymentArtifact& artifact) {
    // A null stage log keeps messages in the main log only, where log_ can search them.
    return downloadArtifact(ctx_, deps_, kDeployment, workingDir_, artifact, nullptr);
  }

  // A body left open on either transport fails this check, whatever the download's outcome.
  bool AllBodiesClosed() const {
    return clients_.content->AllBodiesClosed() && clients_.artifacts->AllBodiesClosed();
  }

  testing_util::LogCapture log_;
  testing_util::TempDir root_{"deploy-download"};
  // The store writes under the temp root, so files the download creates can be read back from
  // disk.
  store::MemoryStore store_{store::StateLayout(root_.path())};
  FakeDeploymentClients clients_;
  // deps_ holds references to clients_ and store_, which are declared above it and therefore
  // constructed first.
  ArtifactDownloadDeps deps_{clients_, store_, clients_.clock};
  // The working directory is wd/<deploymentId> under the store's root, where the artifact path is
  // joined on.
  const std::string workingDir_ = store_.Layout().WorkingDirRoot() + "/" + kDeployment;
  const std::string file_ = workingDir_ + "/notes/readme.txt";
  // A background context has no deadline and is not cancelled; CancelledRunSendsNothing replaces
  // it.
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(DownloadTest, PlainArtifactIsStoredVerifiedAndLeftAsItIs) {
  // Characters such as <, & and a trailing newline must reach the file byte for byte.
  const std::string content = "read me <first> & last\n";
  // The matching lower-case digest makes verification pass, so the test sees the full successful
  // path.
  Serve(content, Sha256Hex(content));

  absl::Status st = Download(Artifact(Source("notes/readme.txt")));
  ASSERT_TRUE(st.ok()) << st;

  EXPECT_EQ(testing_util::ReadFile(file_), content);
  // Nothing was expanded next to it.
  std::vector<std::string> entries;
  // A recursive listing proves a plain file is not expanded: only the folder and the file itself
  // may exist.
  for (const auto& e : std::filesystem::recursive_directory_iterator(workingDir_)) {
    entries.push_back(std::filesystem::relative(e.path(), workingDir_).string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_THAT(entries, ElementsAre("notes", "notes/readme.txt"));

  // Exactly one content request; a retry would show up as a second entry.
  ASSERT_EQ(clients_.content->Requests().size(), 1u);
  const sdk::RecordedRequest get = clients_.content->Requests()[0];
  EXPECT_EQ(get.request_uri, std::string("/20160918/generic/repositories/") + kRepository +
                                 "/artifactPaths/notes/readme.txt/versions/1.0/content");
  EXPECT_THAT(get.url, StartsWith("https://generic.artifacts.us-phoenix-1.zri."));
  // One metadata request is the digest lookup that follows the download.
  ASSERT_EQ(clients_.artifacts->Requests().size(), 1u);
  const sdk::RecordedRequest meta = clients_.artifacts->Requests()[0];
  EXPECT_EQ(meta.request_uri, std::string("/20160918/generic/repositories/") + kRepository +
                                  "/artifactPaths/notes/readme.txt/versions/1.0");
  // The metadata host is the artifacts host of the repository's region with "generic." before.
  EXPECT_THAT(meta.url, StartsWith("https://generic.artifacts.us-phoenix-1.zri."));
  // Two client creations, content first and then artifacts, both for the region derived from
  // "phx".
  EXPECT_THAT(clients_.regions, ElementsAre("us-phoenix-1", "us-phoenix-1"));
  EXPECT_TRUE(AllBodiesClosed());

  const std::vector<std::string> messages = log_.Messages();
  // IndexOf gives a message's position in the captured log, or -1 when absent, so the EXPECT_LT
  // lines check order.
  auto at = [&](const std::string& part) { return log_.IndexOf(part); };
  EXPECT_GE(at("downloading artifact name:readme, type:GENERIC_FILE, "), 0);
  EXPECT_LT(at("downloading artifact name:readme"), at("downloading generic artifact source"));
  EXPECT_LT(at("downloading generic artifact source"), at("downloading generic artifact: {"));
  EXPECT_TRUE(
      log_.Has("downloaded generic artifact: notes/readme.txt status: 200; took: 1.5s; with "
               "zvk-request-id:req-content; "));
  EXPECT_TRUE(log_.Has("downloadded readme.txt to " + file_));
}

TEST_F(DownloadTest, DigestMustMatchExactlyInLowerCase) {
  const std::string content = "payload";
  const std::string digest = Sha256Hex(content);
  std::string upper = digest;
  // An upper-case copy of the correct digest; since the comparison is exact, it must be rejected.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::optional<std::string> sha256;
    bool ok;
  };
  // "absent" and "empty" both fail, and "other content" is a well-formed digest of different
  // bytes.
  const std::vector<Case> cases = {
      {"lower case", digest, true},
      {"upper case", upper, false},
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"other content", Sha256Hex("payload\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing between cases makes IndexOf see only the current run's messages.
    log_.Clear();
    // Serving again queues a fresh metadata reply for this case's digest check.
    Serve(content, c.sha256);
    absl::Status st = Download(Artifact(Source("notes/readme.txt")));
    EXPECT_EQ(st.ok(), c.ok) << st;
    // The file stays either way.
    EXPECT_EQ(testing_util::ReadFile(file_), content);
    EXPECT_TRUE(AllBodiesClosed());
    if (c.ok) continue;
    EXPECT_EQ(st.message(), "the Sha256 of downloaded artifact does not match the expected value");
    EXPECT_GE(log_.IndexOf("The Sha256 of downloaded artifact does not match the expected value"),
              0);
    // The general verification failure is logged after the specific mismatch message.
    EXPECT_GT(log_.IndexOf("Failed to verify digest of downloaded artifact(s) failed"),
              log_.IndexOf("The Sha256 of downloaded artifact does not match"));
  }
}

TEST_F(DownloadTest, FailedContentRequestIsLoggedWithItsParameters) {
  // A single queued 404 answers the content request; with no file written, verification is never
  // reached.
  clients_.content->Push(sdk::FakeTransport::Response(
      404, R"({"code":"NotFound","message":"no such artifact"})",
      {{"zvk-request-id", "req-404"}, {"Content-Type", "application/json"}}));

  absl::Status st = Download(Artifact(Source("notes/readme.txt")));
  ASSERT_FALSE(st.ok());
  // The returned status still carries the service error, so callers can inspect its code.
  ASSERT_TRUE(sdk::IsServiceError(st).has_value()) << st;
  const std::vector<std::string> failures =
      log_.Containing("failed to download generic artifact, ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(
      failures[0],
      StartsWith(std::string("failed to download generic artifact, repositoryId:[") + kRepository +
                 "], artifactPath:[notes/readme.txt], version:[1.0], err: ["));
  // The service's message is part of the logged error text.
  EXPECT_THAT(failures[0], HasSubstr("no such artifact"));
  EXPECT_FALSE(std::filesystem::exists(file_));
  // No metadata request is sent after a failed content download.
  EXPECT_TRUE(clients_.artifacts->Requests().empty());
  EXPECT_TRUE(AllBodiesClosed());
}

TEST_F(DownloadTest, ClientFailuresAreLoggedAndReturned) {
  struct Case {
    const char* name;
    absl::Status contentError, artifactsError;
    std::string artifactsHost;
    std::vector<std::string> messages;
  };
  // A content client failure stops the run before verification; an artifacts client failure or a
  // host without a scheme is reported after the download, followed by the verification failure
  // message.
  const std::vector<Case> cases = {
      {"content client",
       absl::UnavailableError("no provider"),
       {},
       "",
       {"failed to initialize generic artifact content client"}},
      {"artifacts client",
       {},
       absl::UnavailableError("no provider"),
       "",
       {"failed to initialize generic artifact client",
        "Failed to verify digest of downloaded artifact(s) failed"}},
      {"artifacts host without scheme",
       {},
       {},
       "artifacts.example",
       {"failed to override generic artifact endpoint",
        "Failed to verify digest of downloaded artifact(s) failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    clients_.contentError = c.contentError;
    clients_.artifactsError = c.artifactsError;
    clients_.artifactsHost = c.artifactsHost;
    // Content and metadata are served in every case, so only the configured failure can stop the
    // run.
    Serve("x", Sha256Hex("x"));
    absl::Status st = Download(Artifact(Source("notes/readme.txt")));
    ASSERT_FALSE(st.ok());
    // Each expected message must appear after the previous one; starting at -1 also requires the
    // first to be present.
    int last = -1;
    for (const std::string& m : c.messages) {
      EXPECT_GT(log_.IndexOf(m), last) << m;
      last = log_.IndexOf(m);
    }
    // In every case the run fails before the metadata request is sent.
    EXPECT_TRUE(clients_.artifacts->Requests().empty());
    EXPECT_TRUE(AllBodiesClosed());
  }
}

TEST_F(DownloadTest, SourcesOtherThanGenericArtifactsAreSkipped) {
  auto objectStorage = std::make_shared<clouddeploy::DeploymentObjectStorageArtifactSource>();
  objectStorage->BucketName = "b";
  std::shared_ptr<clouddeploy::DeploymentArtifactSource> unknown;
  // A source type the parser does not map to a known kind must still parse, so the skip path sees
  // a source that is neither null nor generic.
  ASSERT_TRUE(clouddeploy::DeploymentArtifactSource::FromJson(
                  nlohmann::json{{"artifactSourceType", "DOCKER_IMAGE"}, {"image", "x"}}, unknown)
                  .ok());
  const std::vector<std::pair<std::shared_ptr<clouddeploy::DeploymentArtifactSource>, std::string>>
      cases = {
          {nullptr, "artifact source is nil"},
          {objectStorage,
           "cannot recognize artifact source. Only generic artifact sourceis supported"},
          {unknown, "cannot recognize artifact source. Only generic artifact sourceis supported"},
      };
  for (const auto& [source, message] : cases) {
    log_.Clear();
    // Skipped sources are logged at error level but do not fail the download.
    EXPECT_TRUE(Download(Artifact(source)).ok());
    EXPECT_TRUE(log_.Has(message)) << message;
    EXPECT_FALSE(log_.Has("downloading generic artifact source"));
  }
  // No client was created and no region asked for across all three cases.
  EXPECT_TRUE(clients_.regions.empty());
  EXPECT_TRUE(clients_.content->Requests().empty());
}

TEST_F(DownloadTest, PathsAndRepositoryIdsThatCannotBeUsedFailBeforeAnythingIsSent) {
  struct Case {
    std::optional<std::string> path;
    std::string repository;
    std::string error;
  };
  // ".." is refused as a whole segment anywhere, trailing included; absolute, empty and absent
  // paths are refused too, as is a repository id with only three fields.
  const std::vector<Case> cases = {
      {"../outside.txt", kRepository, "must not contain a \"..\" path segment"},
      {"notes/../../outside.txt", kRepository, "must not contain a \"..\" path segment"},
      {"notes/..", kRepository, "must not contain a \"..\" path segment"},
      {"/etc/cron.d/job", kRepository, "must be a relative path"},
      {"", kRepository, "invalid artifactPath: must not be empty"},
      {std::nullopt, kRepository, "invalid artifactPath: must not be empty"},
      {"notes/readme.txt", "zrid1.artifactrepository.zr1",
       "invalid repository id \"zrid1.artifactrepository.zr1\": expected at least four "
       "dot-separated fields"},
  };
  for (const Case& c : cases) {
    // The trace names the path (or <absent>) and the repository, so a failing case can be told
    // apart.
    SCOPED_TRACE(c.path.value_or("<absent>") + " " + c.repository);
    absl::Status st = Download(Artifact(Source(c.path, c.repository)));
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(std::string(st.message()), HasSubstr(c.error));
  }
  // No case may reach the content service.
  EXPECT_TRUE(clients_.content->Requests().empty());
  // Nothing was written next to the temp root or the working directory root, where ".." paths
  // would lead.
  EXPECT_FALSE(std::filesystem::exists(root_.Path("outside.txt")));
  EXPECT_FALSE(std::filesystem::exists(store_.Layout().WorkingDirRoot() + "/outside.txt"));
}

TEST_F(DownloadTest, CancelledRunSendsNothing) {
  // The context is cancelled before the call; the download checks it before each request.
  ctx_ = base::Context::WithCancel(base::Context::Background());
  ctx_->Cancel();
  absl::Status st = Download(Artifact(Source("notes/readme.txt")));
  // The cancellation error is returned as it stands.
  EXPECT_EQ(st.message(), "context canceled");
  EXPECT_TRUE(clients_.content->Requests().empty());
}

TEST_F(DownloadTest, MessagesAlsoGoToTheStageLog) {
  const std::string content = "x";
  Serve(content, Sha256Hex(content));
  const std::string stageDir = workingDir_ + "/stage1";
  // The stage log writes JSON lines to <stageDir>/stdout and uses the fake clock for timestamps.
  auto stageLog = deployutils::DeploymentLogger::Open(stageDir, stageDir + "/stdout", "dep1/stage1",
                                                      clients_.clock);
  ASSERT_TRUE(stageLog.ok()) << stageLog.status();
  ASSERT_TRUE(downloadArtifact(ctx_, deps_, kDeployment, workingDir_,
                               Artifact(Source("notes/readme.txt")), stageLog->get())
                  .ok());
  const std::string text = testing_util::ReadFile(stageDir + "/stdout");
  // The stage log holds the same messages as the main log, as JSON with a "msg" member.
  EXPECT_THAT(text, HasSubstr(R"("msg":"downloading generic artifact source")"));
  EXPECT_THAT(text, HasSubstr("took: 1.5s"));
}

TEST(RegionFromRepositoryIdTest, FourthFieldNamesTheRegion) {
  std::unique_ptr<sdk::RegionTables> tables = sdk::auth::fakes::HermeticRegionTables();
  // Uses the hermetic tables so "phx" converts without the default region conversion.
  auto toRegion = [&](std::string_view text) { return tables->StringToRegion(text); };
  // Codes are matched without regard to case, a full region identifier passes through, and an id
  // with exactly four fields is enough.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"zrid1.artifactrepository.zr1.phx.uniquepart", "us-phoenix-1"},
      {"zrid1.artifactrepository.zr1.PHX.uniquepart", "us-phoenix-1"},
      {"zrid1.artifactrepository.zr1.us-denver-1.uniquepart", "us-denver-1"},
      {"zrid1.artifactrepository.zr1.phx", "us-phoenix-1"},
  };
  for (const auto& [id, region] : good) {
    absl::StatusOr<sdk::Region> got = getRegionFromRepositoryID(id, toRegion);
    ASSERT_TRUE(got.ok()) << id << ": " << got.status();
    EXPECT_EQ(got->str(), region) << id;
  }
  // "" and "phx" have one field and the first id has three, so each one is short.
  for (const std::string id : {"zrid1.artifactrepository.zr1", "", "phx"}) {
    absl::StatusOr<sdk::Region> got = getRegionFromRepositoryID(id, toRegion);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_THAT(std::string(got.status().message()),
                HasSubstr("expected at least four dot-separated fields"));
  }
}

TEST(OverrideEndpointTest, PutsGenericBeforeTheHostName) {
  // A port is kept and a path is dropped; "generic." goes before the host name.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"https://artifacts.us-phoenix-1.zri.zembracloud.example",
       "https://generic.artifacts.us-phoenix-1.zri.zembracloud.example"},
      {"http://artifacts.localhost:8443", "http://generic.artifacts.localhost:8443"},
      {"https://artifacts.example/api/", "https://generic.artifacts.example"},
  };
  for (const auto& [host, want] : good) {
    absl::StatusOr<std::string> got = overrideEndpoint(host);
    ASSERT_TRUE(got.ok()) << host << ": " << got.status();
    EXPECT_EQ(*got, want);
  }
  for (const std::string host :
       {"artifacts.example", "https://", "", "/just/a/path", "https://:443"}) {
    absl::StatusOr<std::string> got = overrideEndpoint(host);
    ASSERT_FALSE(got.ok()) << host;
    EXPECT_EQ(got.status().message(), "failed to form an overriding host url");
  }
}

}  // namespace
}  // namespace tolvex::plugin
