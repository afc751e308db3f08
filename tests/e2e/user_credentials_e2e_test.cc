// The agent with a user's credentials instead of the instance principal, end to end: with
// -zri-config it reads an SDK configuration file and signs every command service request with
// the user's API key; with -dev it takes the same profile from the SDK's default file, calls the
// command service at http://localhost:19000 and only simulates the commands it is handed. The
// local cloud checks every signature against the public key the test uploaded for the key id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "sdk/common/config_providers.h"
#include "sdk/common/crypto.h"
#include "sdk/common/strings.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using nlohmann::json;

// The port of the command service that development runs call (http://localhost:19000).
constexpr char kDevCommandsPort[] = "19000";
constexpr char kUser[] = "zrid1.user.zr1..e2edeveloper";

// The fingerprint of an API key: MD5 of the public key's DER SubjectPublicKeyInfo, as
// colon-separated lower-case hex pairs.
std::string Fingerprint(const sdk::RSAPrivateKey& key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = EVP_Digest(der, length, digest, &size, EVP_md5(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    if (i > 0) text += ':';
    text += pair;
  }
  return text;
}

// One agent installation whose user credentials the cloud knows: a new RSA key, its PEM file,
// its public half uploaded under "<tenancy>/<user>/<fingerprint>", and the profile DEFAULT of
// an SDK configuration file naming them.
class UserCredentialsE2ETest : public ::testing::Test {
 protected:
  // `cloud_args`: the local cloud's extra arguments.
  void StartCloud(std::vector<std::string> cloud_args = {}) {
    absl::StatusOr<std::unique_ptr<e2e::LocalCloud>> cloud =
        e2e::LocalCloud::Start(std::move(cloud_args));
    ASSERT_TRUE(cloud.ok()) << cloud.status();
    cloud_ = *std::move(cloud);
  }

  void MakeHome(const std::string& prefix) {
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make(prefix);
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
    e2e::AgentConfigOptions options;
    options.sleepScale = 0.01;
    absl::StatusOr<std::string> config = home_->WriteConfig(*cloud_, options);
    ASSERT_TRUE(config.ok()) << config.status();
  }

  // Makes the key, uploads it and writes the configuration file at `config_path`.
  void MakeUserCredentials(const std::string& config_path) {
    absl::StatusOr<sdk::RSAPrivateKey> key = sdk::RSAPrivateKey::Generate(2048);
    ASSERT_TRUE(key.ok()) << key.status();
    const std::string fingerprint = Fingerprint(*key);
    ASSERT_FALSE(fingerprint.empty());
    const std::string tenancy = cloud_->Address("tenancyId");
    key_id_ = tenancy + "/" + kUser + "/" + fingerprint;

    const std::string key_file = home_->dir() + "/user_key.pem";
    absl::StatusOr<std::string> private_pem = key->PrivateKeyPEM();
    ASSERT_TRUE(private_pem.ok()) << private_pem.status();
    std::ofstream(key_file) << *private_pem;
    std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
    std::ofstream(config_path) << "[DEFAULT]\n"
                               << "user=" << kUser << "\n"
                               << "fingerprint=" << fingerprint << "\n"
                               << "key_file=" << key_file << "\n"
                               << "tenancy=" << tenancy << "\n"
                               << "region=" << cloud_->Address("region") << "\n";

    absl::StatusOr<std::string> public_pem = key->PublicKeyPEM();
    ASSERT_TRUE(public_pem.ok()) << public_pem.status();
    const json upload = {{"keyId", key_id_}, {"publicKeyPem", *public_pem}};
    json view = e2e::ExpectAdmin(*cloud_, "POST", "/api-keys", &upload);
    ASSERT_EQ(view.value("keyId", ""), key_id_) << view.dump();
  }

  void StartAgent(const e2e::AgentStartOptions& options) {
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent =
        e2e::AgentProcess::Start(*home_, options);
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = *std::move(agent);
  }

  void TearDown() override {
    if (agent_ != nullptr) {
      EXPECT_EQ(agent_->Terminate(), 0) << home_->Log();
    }
    agent_.reset();
    if (!home_) return;
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  std::string Submit(const std::string& script) {
    const json body = {{"text", script}, {"timeoutSeconds", 120}};
    json view = e2e::ExpectAdmin(*cloud_, "POST", "/commands", &body);
    return view.value("id", "");
  }

  // Every request the cloud logged since `since`.
  json RequestsSince(int64_t since) {
    return e2e::ExpectAdmin(*cloud_, "GET", "/requests?since=" + std::to_string(since));
  }

  // Every logged request that carried a signature carried the user's key id and was accepted
  // as the user's; none went to the federation service or read the instance's identity.
  void ExpectAllSignedByTheUser(const json& requests) {
    for (const json& r : requests) {
      SCOPED_TRACE(r.dump());
      EXPECT_NE(r.value("service", ""), "federation");
      EXPECT_NE(r.value("op", ""), "identity");
      EXPECT_NE(r.value("op", ""), "cert");
      EXPECT_NE(r.value("op", ""), "key");
      if (r.contains("keyId")) {
        EXPECT_EQ(r["keyId"], key_id_);
        EXPECT_FALSE(r["keyId"].get<std::string>().starts_with("ST$"));
        EXPECT_EQ(r.value("principal", ""), "user");
      }
    }
  }

  std::unique_ptr<e2e::LocalCloud> cloud_;
  std::optional<e2e::AgentHome> home_;
  std::unique_ptr<e2e::AgentProcess> agent_;
  std::string key_id_;
};

TEST_F(UserCredentialsE2ETest, ZriConfigSignsEveryCommandServiceRequestWithTheUsersKey) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(MakeHome("zri_config_e2e_"));
  const std::string config = home_->dir() + "/zri/config";
  ASSERT_NO_FATAL_FAILURE(MakeUserCredentials(config));
  const int64_t since = e2e::ExpectLastSeq(*cloud_);

  e2e::AgentStartOptions options;
  options.extra_args = {"-zri-config", config};
  ASSERT_NO_FATAL_FAILURE(StartAgent(options));
  const std::string id = Submit("echo signed by the user");
  ASSERT_FALSE(id.empty());
  json command = e2e::ExpectCommand(*cloud_, id, {{"state", "terminal"}}, home_->Log());
  EXPECT_EQ(command.value("lifecycleState", ""), "SUCCEEDED") << command.dump();
  ASSERT_FALSE(command["updates"].empty());
  EXPECT_EQ(command["updates"].back()["body"]["outputContent"].value("text", ""),
            "signed by the user\n");
  EXPECT_EQ(agent_->Terminate(), 0) << home_->Log();
  agent_.reset();

  const json requests = RequestsSince(since);
  ExpectAllSignedByTheUser(requests);
  // The whole conversation happened, every part of it accepted.
  for (const char* op : {"poll", "ack", "contentInfo", "update"}) {
    SCOPED_TRACE(op);
    size_t accepted = 0;
    for (const json& r : requests) {
      if (r.value("op", "") == op && r.value("status", 0) == 200) ++accepted;
    }
    EXPECT_GE(accepted, 1u) << requests.dump();
  }
}

TEST_F(UserCredentialsE2ETest, DevRunPollsTheLocalServiceWithTheDefaultProfileAndOnlySimulates) {
  {
    // The account's own home comes before HOME; a profile there would be used instead.
    const std::string own = sdk::AccountHomeDirectory() + "/.zri/config";
    ASSERT_FALSE(std::filesystem::exists(own))
        << own << " exists: a development run would take its credentials from there";
  }
  absl::StatusOr<std::unique_ptr<e2e::LocalCloud>> cloud =
      e2e::LocalCloud::Start({"--devcommands-port", kDevCommandsPort});
  ASSERT_TRUE(cloud.ok())
      << "the local cloud could not serve http://localhost:" << kDevCommandsPort
      << ", the fixed command service address of development runs (is the port taken? the "
         "cloud's own message is above): "
      << cloud.status();
  cloud_ = *std::move(cloud);
  ASSERT_NO_FATAL_FAILURE(MakeHome("dev_run_e2e_"));
  const std::string user_home = home_->dir() + "/userhome";
  const std::string config = user_home + "/.zri/config";
  ASSERT_NO_FATAL_FAILURE(MakeUserCredentials(config));
  const int64_t since = e2e::ExpectLastSeq(*cloud_);

  e2e::AgentStartOptions options;
  options.extra_args = {"-dev"};
  // The SDK's default file is ~/.zri/config; the account's home has none (checked above), so
  // ZRI_CONFIG_FILE, pointing at the same file, is where the default provider finds it.
  options.environment = {{"HOME", user_home}, {"ZRI_CONFIG_FILE", config}};
  ASSERT_NO_FATAL_FAILURE(StartAgent(options));
  const std::string id = Submit("echo never run");
  ASSERT_FALSE(id.empty());
  e2e::ExpectCommand(*cloud_, id, {{"delivery", "ACKED"}, {"minAcks", "1"}}, home_->Log());

  const std::regex simulated("simulating executing command id:" + id + ", seq:[0-9]+");
  auto count_simulated = [&] {
    const std::string log = home_->Log();
    return std::distance(std::sregex_iterator(log.begin(), log.end(), simulated),
                         std::sregex_iterator());
  };
  ASSERT_TRUE(e2e::PollUntil([&] { return count_simulated() > 0; }, std::chrono::seconds(30)))
      << home_->Log();
  // A command that was processed would be fetched at once; two more polls leave ample time.
  const int64_t after = e2e::ExpectLastSeq(*cloud_);
  e2e::ExpectRequests(*cloud_, "service=devcommands&op=poll&since=" + std::to_string(after), 2);
  EXPECT_EQ(agent_->Terminate(), 0) << home_->Log();
  agent_.reset();

  EXPECT_EQ(count_simulated(), 1) << home_->Log();
  const json command = e2e::ExpectAdmin(*cloud_, "GET", "/commands/" + sdk::PathEscape(id));
  EXPECT_EQ(command.value("contentFetches", -1), 0) << command.dump();
  EXPECT_TRUE(command["updates"].empty()) << command.dump();
  EXPECT_TRUE(command["lifecycleState"].is_null()) << command.dump();

  const json requests = RequestsSince(since);
  ExpectAllSignedByTheUser(requests);
  size_t polls = 0;
  for (const json& r : requests) {
    SCOPED_TRACE(r.dump());
    const std::string service = r.value("service", "");
    // The command service only at the development address.
    EXPECT_NE(service, "commands");
    EXPECT_NE(service, "iaas");
    if (service == "devcommands") {
      EXPECT_EQ(r.value("status", 0), 200);
      EXPECT_TRUE(r.value("op", "") == "poll" || r.value("op", "") == "ack");
      if (r.value("op", "") == "poll") ++polls;
    }
  }
  EXPECT_GE(polls, 3u);
}

}  // namespace
}  // namespace tolvex
