/*
 * Tests of ClientFactory and MetadataCACache that run entirely on fakes: a fake metadata service,
 * a fake identity service with its own federation transport, a fake clock, a recording sleeper and
 * hermetic region tables. Each test takes the fixture's Options(), changes a few fields, builds a
 * factory and checks what it produced: hosts, transport options (roots, CA files, proxy,
 * time-outs), how often metadata paths were read, issued tokens and log lines. The cache, the
 * identity service and the runtime share one clock, so advancing it ages the CA cache. Tests that
 * need other metadata make a local FakeMetadata and point options.metadata.dispatcher at it,
 * usually with a local cache as well.
 */
#include "agent/common/clients/clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/common/clients/testing/fake_metadata.h"
#include "sdk/common/auth/testing/fake_identity_service.h"
#include "sdk/common/curl_client.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::clients {
namespace {

using sdk::auth::fakes::FakeIdentityService;
using sdk::auth::fakes::TestPki;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using fakes::FakeMetadata;
using fakes::kIdentityPath;
using fakes::kInstancePath;
using fakes::kMetadataAddress;
using sdk::fakes::TestKey;

// A PEM file holding the test root, standing in for an installation's trustedCAFile. Removed
// when the program ends.
const std::string& TrustedCAFile() {
  // A function-local static is initialised once, so every test gets the same directory and path,
  // and the directory lasts until the program exits.
  static const testing_util::TempDir dir("clients_test_ca");
  // The immediately invoked lambda writes the shared test root into the file once, before the path
  // is first returned.
  static const std::string path = [] {
    std::string p = dir.Path("ca.pem");
    testing_util::WriteFile(p, TestPki::Shared().root_pem());
    return p;
  }();
  return path;
}

// A libcurl transport as the factory makes them (no request is ever sent through it).
std::shared_ptr<sdk::HTTPRequestDispatcher> CurlTransport(std::vector<std::string> ca_files = {}) {
  // Uses the same 60-second time-out as the factory's own transports, so tests can check that a
  // modified copy keeps the caller's time-out.
  sdk::HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  options.ca_files = std::move(ca_files);
  return *sdk::CurlHttpClient::Create(options);
}

// Gives access to the options the factory put on a transport; EXPECT_NE records a test failure
// when the transport is not libcurl.
const sdk::HttpClientOptions& CurlOptions(const std::shared_ptr<sdk::HTTPRequestDispatcher>& d) {
  auto* curl = dynamic_cast<sdk::CurlHttpClient*>(d.get());
  EXPECT_NE(curl, nullptr);
  return curl->options();
}

class ClientFactoryTest : public ::testing::Test {
 protected:
  // Instance principal providers take their region from the identity service, so they report
  // us-phoenix-1 even when the metadata names another region.
  ClientFactoryTest() { identity_.SetRegion("us-phoenix-1"); }

  // Connects the factory to the fixture's fakes: metadata clients use the fake metadata transport,
  // the runtime and the principal share clock_ and sleeper_, and every region lookup goes through
  // the hermetic tables. The fixture's cache_ replaces the process-wide default.
  FactoryOptions Options() {
    FactoryOptions options;
    options.metadata.metadata_address = kMetadataAddress;
    options.metadata.dispatcher = metadata_.transport();
    options.runtime = std::make_shared<const base::Runtime>(clock_, sleeper_,
                                                            std::make_shared<base::StdRandom>());
    options.principal = sdk::auth::fakes::FakeServiceOptions(
        identity_, clock_, *tables_, sleeper_, sdk::SdkLogger::Capturing(sdk::SdkLogLevel::kNone));
    options.principal.log = nullptr;
    options.command_client.region_tables = tables_.get();
    options.object_storage.region_tables = tables_.get();
    options.region_tables = tables_.get();
    options.ca_cache = &cache_;
    return options;
  }

  // Covers the whole test; loops that check logs per case create their own LogCapture so earlier
  // cases cannot add lines.
  testing_util::LogCapture log_;
  base::FakeClock clock_;
  // Declared after clock_ because members initialise in declaration order, so the reference it
  // stores points at a clock that is already constructed.
  MetadataCACache cache_{clock_};
  FakeMetadata metadata_;
  // Also depends on clock_ having been constructed first, because of the same declaration order.
  FakeIdentityService identity_{clock_};
  std::unique_ptr<sdk::RegionTables> tables_ = sdk::auth::fakes::HermeticRegionTables();
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
};

// ---------------------------------------------------------------------------------------------
// Configuration provider

// A user's credentials as the SDK's configuration files hold them: a key file and a profile
// "DEFAULT" naming it.
class UserCredentials {
 public:
  // Tenancy, user and fingerprint joined by slashes, matching the values Profile() writes; every
  // provider built from these credentials must report this key id.
  static constexpr char kKeyId[] = "zrid1.tenancy.zr1..t/zrid1.user.zr1..u/12:34:56";

  // The private key is written first so that the key_file entry in Profile() points at a file that
  // exists.
  UserCredentials() { testing_util::WriteFile(dir_.Path("user.pem"), *TestKey().PrivateKeyPEM()); }

  // The profile DEFAULT with the user's keys, plus `more` lines.
  std::string Profile(const std::string& more = "") const {
    // Extra lines in `more` are added after key_file, inside the same DEFAULT section.
    return "[DEFAULT]\ntenancy=zrid1.tenancy.zr1..t\nuser=zrid1.user.zr1..u\n"
           "fingerprint=12:34:56\nregion=us-ashburn-1\nkey_file=" +
           dir_.Path("user.pem") + "\n" + more;
  }
  // Writes `content` to `relative` in the directory; its path.
  std::string Write(const std::string& relative, const std::string& content) const {
    // Creates the parent directories so nested paths such as "home/.zri/config" can be written.
    std::filesystem::create_directories(std::filesystem::path(dir_.Path(relative)).parent_path());
    testing_util::WriteFile(dir_.Path(relative), content);
    return dir_.Path(relative);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  testing_util::TempDir dir_{"clients_test_user"};
};

// Three cases. A development run without zri-config uses the SDK's default provider, which finds
// the home directory's .zri/config. A development run with zri-config, and a normal run with it,
// use a file provider for that file. The given file starts with an [OTHER] section, so the checks
// also confirm that the provider picks the DEFAULT profile. The command host is localhost in
// development runs and the phoenix template otherwise.
TEST_F(ClientFactoryTest, DevelopmentAndFileConfigurationsSignWithTheUsersKey) {
  UserCredentials user;
  const std::string home_config = user.Write("home/.zri/config", user.Profile());
  const std::string given_config =
      user.Write("given/config", "[OTHER]\nuser=someone.else\n" + user.Profile());
  metadata_.SetRegion("us-phoenix-1", "zr1");
  struct Case {
    const char* name;
    bool dev;
    std::string zri_config;
    std::string file_read;  // the provider's file; empty: the default provider
    std::string host;
  };
  for (const Case& c : std::vector<Case>{
           {"development run: the default provider finds the home's file", true, "", "",
            "http://localhost:19000"},
           {"development run with a file", true, given_config, given_config,
            "http://localhost:19000"},
           {"file in a normal run", false, given_config, given_config,
            "https://instance-agent.us-phoenix-1.zri.zembracloud.example"},
       }) {
    SCOPED_TRACE(c.name);
    FactoryOptions options = Options();
    options.dev = c.dev;
    options.zri_config = c.zri_config;
    // The lambda captures user by reference; user outlives every factory built in the loop.
    options.config_providers.home_directory = [&user] { return user.dir() + "/home"; };
    ClientFactory factory(options);

    auto provider = factory.GetConfigurationProvider();
    ASSERT_TRUE(provider.ok()) << provider.status();
    // A failed dynamic_cast returns nullptr, which is how the default provider is told apart from
    // a file provider.
    auto* file = dynamic_cast<sdk::FileConfigurationProvider*>(provider->get());
    if (c.file_read.empty()) {
      EXPECT_EQ(file, nullptr) << (*provider)->String();
    } else {
      ASSERT_NE(file, nullptr) << (*provider)->String();
      EXPECT_EQ(file->ConfigPath(), c.file_read);
      EXPECT_EQ(file->Profile(), "DEFAULT");
    }
    // The default provider reads the home file, which holds the same profile, so all three cases
    // have the same key id.
    EXPECT_EQ(*(*provider)->KeyID(), UserCredentials::kKeyId);

    auto md = factory.NewMetadataClient();
    auto poller = factory.NewCommandPollClient(md.get());
    ASSERT_TRUE(poller.ok()) << poller.status();
    EXPECT_EQ((*poller)->Host(), c.host);
    // No instance principal was made: nothing asked for the instance's identity.
    EXPECT_THAT(identity_.metadata()->Requests(), IsEmpty());
    EXPECT_THAT(identity_.issued(), IsEmpty());
  }
}

// Providers read their files only when a client is made. GetConfigurationProvider therefore
// succeeds, and the bad file appears later as the client's error, prefixed with "can not create
// client, bad configuration: ". Home points at a directory that does not exist, so the development
// run with no zri-config finds no configuration at all.
TEST_F(ClientFactoryTest, FileConfigurationErrorsFailTheClientsWithTheProvidersText) {
  UserCredentials user;
  struct Case {
    const char* name;
    bool dev;
    std::string zri_config;  // relative to the credentials directory; empty: the default one
    std::string content;     // empty: the file is not written
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"no profile DEFAULT", false, "config", "[OTHER]\nuser=u\n",
            "configuration file did not contain profile: DEFAULT"},
           {"no profile DEFAULT in a development run", true, "config", "[DEFAULTS]\nuser=u\n",
            "configuration file did not contain profile: DEFAULT"},
           {"no file", false, "missing", "", "can not read config file"},
           {"no fingerprint", false, "config",
            "[DEFAULT]\ntenancy=t\nuser=u\nregion=us-ashburn-1\n",
            "fingerprint configuration is missing from file"},
           {"development run without any configuration", true, "", "",
            "did not find a proper configuration for tenancy"},
       }) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    FactoryOptions options = Options();
    options.dev = c.dev;
    options.config_providers.home_directory = [&user] { return user.dir() + "/nohome"; };
    if (!c.zri_config.empty()) {
      options.zri_config = user.dir() + "/" + c.zri_config;
      // An empty content leaves the file unwritten, which is how the "missing" case gets a path
      // that does not exist.
      if (!c.content.empty()) user.Write(c.zri_config, c.content);
    }
    ClientFactory factory(options);
    // Succeeds even for the missing file, because nothing has been read yet.
    ASSERT_TRUE(factory.GetConfigurationProvider().ok());

    auto md = factory.NewMetadataClient();
    auto poller = factory.NewCommandPollClient(md.get());
    ASSERT_FALSE(poller.ok());
    EXPECT_THAT(std::string(poller.status().message()),
                ::testing::StartsWith("can not create client, bad configuration: "));
    EXPECT_THAT(std::string(poller.status().message()), HasSubstr(c.error));
    auto storage = factory.NewObjectStorageClient(md.get());
    ASSERT_FALSE(storage.ok());
    EXPECT_THAT(std::string(storage.status().message()), HasSubstr(c.error));
    // Each failed constructor logs exactly once, and neither failure asks the identity service for
    // a token.
    EXPECT_EQ(log.Containing("Could not create command-poller client").size(), 1u);
    EXPECT_EQ(log.Containing("could not create object storage client").size(), 1u);
    EXPECT_THAT(identity_.issued(), IsEmpty());
  }
}

// A configuration file may send object storage to the instance principal; the command service
// clients read the same file as user credentials.
TEST_F(ClientFactoryTest, OnlyObjectStorageTakesTheInstancePrincipalFromAFile) {
  // The file sets authentication_type=instance_principal. Only the object storage client honours
  // it: it federates once, and its request is signed with a keyId built from the issued token. The
  // poller reads the same file as user credentials, so it fails on the missing tenancy.
  UserCredentials user;
  metadata_.SetRegion("us-phoenix-1", "zr1");
  FactoryOptions options = Options();
  options.zri_config = user.Write(
      "config", "[DEFAULT]\nauthentication_type=instance_principal\nregion=us-ashburn-1\n");
  auto storageTransport = std::make_shared<sdk::FakeTransport>();
  options.object_storage.dispatcher = storageTransport;
  ClientFactory factory(options);
  auto md = factory.NewMetadataClient();

  auto storage = factory.NewObjectStorageClient(md.get());
  ASSERT_TRUE(storage.ok()) << storage.status();
  ASSERT_EQ(identity_.issued().size(), 1u);
  // Queues the single response that GetObject will consume.
  storageTransport->Push(sdk::FakeTransport::Response(200, "x"));
  objectstorage::GetObjectRequest get;
  get.NamespaceName = "ns";
  get.BucketName = "b";
  get.ObjectName = "o";
  auto [object, err] = (*storage)->GetObject(base::Context::Background(), get);
  ASSERT_TRUE(err.ok()) << err;
  // Closes the body to finish the exchange before the requests are counted.
  ASSERT_TRUE(object.Content->Close().ok());
  ASSERT_EQ(storageTransport->Requests().size(), 1u);
  EXPECT_THAT(storageTransport->Requests()[0].header.Get("Authorization"),
              HasSubstr("keyId=\"ST$" + identity_.issued()[0].token + "\""));

  auto poller = factory.NewCommandPollClient(md.get());
  ASSERT_FALSE(poller.ok());
  EXPECT_EQ(poller.status().message(),
            "can not create client, bad configuration: tenancy configuration is missing from "
            "file");
  // Still one token, which shows the failed poller did not federate.
  EXPECT_EQ(identity_.issued().size(), 1u);
}

TEST_F(ClientFactoryTest, NormalRunsUseTheInstancePrincipalWithTheMetadataRootsModifier) {
  // In realm zr5, building the instance principal runs its AppendIMDSCerts modifier. That reads
  // the identity document once, fills the cache with the joined bundles and logs the realm.
  metadata_.SetRegion("ap-dedicated-kobe-1", "zr5");
  ClientFactory factory(Options());
  auto provider = factory.GetConfigurationProvider();
  ASSERT_TRUE(provider.ok()) << provider.status();
  // The region comes from the identity service, not from the metadata's kobe region.
  EXPECT_EQ(*(*provider)->Region(), "us-phoenix-1");
  // The modifier ran while the provider was made: it fetched the realm's roots.
  EXPECT_EQ(metadata_.Reads(kIdentityPath), 1u);
  EXPECT_EQ(cache_.Pem(), FakeMetadata::JoinedBundles());
  EXPECT_THAT(log_.Containing("Using Root CA"),
              ElementsAre("Using Root CA via IMDS in supported realm 'zr5'"));
}

TEST_F(ClientFactoryTest, InstancePrincipalFailureIsLoggedAsItsText) {
  // A 500 on the identity service's region path makes the principal fail; the log must hold the
  // error's text exactly.
  identity_.OverrideMetadata("/zvk/v2/instance/region", 500, "down");
  ClientFactory factory(Options());
  auto provider = factory.GetConfigurationProvider();
  ASSERT_FALSE(provider.ok());
  EXPECT_THAT(log_.Messages(), ::testing::Contains(std::string(provider.status().message())));
}

// ---------------------------------------------------------------------------------------------
// Endpoints

TEST_F(ClientFactoryTest, CommandServiceEndpoint) {
  // metadata_reads counts requests to the metadata transport. Development runs and non-empty
  // overrides read nothing. The template and special-region cases read once. A failed instance
  // read makes two requests. An empty override counts as no override, and a trailing slash on an
  // override is dropped in the result. The short code "sea" resolves to the special region just as
  // "us-seattle-1" does.
  struct Case {
    const char* name;
    bool dev;
    std::string region;
    sdk::EndpointOverrides overrides;
    bool metadata_down;
    std::string expected;  // empty: an error
    size_t metadata_reads;
  };
  const std::vector<Case> cases = {
      {"dev", true, "us-phoenix-1", {}, false, "http://localhost:19000", 0},
      {"dev ignores the metadata", true, "us-phoenix-1", {}, true, "http://localhost:19000", 0},
      {"template",
       false,
       "us-phoenix-1",
       {},
       false,
       "https://instance-agent.us-phoenix-1.zri.zembracloud.example",
       1},
      {"special region",
       false,
       "us-seattle-1",
       {},
       false,
       std::string(sdk::SpecialRegionFixedHosts().command_service),
       1},
      {"special region short code",
       false,
       "sea",
       {},
       false,
       std::string(sdk::SpecialRegionFixedHosts().command_service),
       1},
      {"override",
       false,
       "us-phoenix-1",
       {{"instance-agent", "https://127.0.0.1:4000/"}},
       false,
       "https://127.0.0.1:4000",
       0},
      {"override in the special region",
       false,
       "us-seattle-1",
       {{"instance-agent", "https://127.0.0.1:4000"}},
       false,
       "https://127.0.0.1:4000",
       0},
      {"empty override",
       false,
       "us-phoenix-1",
       {{"instance-agent", ""}},
       false,
       "https://instance-agent.us-phoenix-1.zri.zembracloud.example",
       1},
      {"no metadata", false, "us-phoenix-1", {}, true, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    FakeMetadata metadata;
    // A fresh FakeMetadata per case makes every request count start at zero.
    metadata.SetRegion(c.region, "zr1");
    if (c.metadata_down) metadata.SetInstanceStatus(500);
    FactoryOptions options = Options();
    options.dev = c.dev;
    options.endpoint_overrides = c.overrides;
    // Only the metadata transport is replaced; the rest of the fixture's options stay as they are.
    options.metadata.dispatcher = metadata.transport();
    ClientFactory factory(options);
    auto endpoint = factory.CommandServiceEndpoint(factory.NewMetadataClient().get());
    if (c.expected.empty()) {
      EXPECT_FALSE(endpoint.ok());
      // An error returns before the endpoint is logged.
      EXPECT_THAT(log.Containing("command service endpoint"), IsEmpty());
    } else {
      ASSERT_TRUE(endpoint.ok()) << endpoint.status();
      EXPECT_EQ(*endpoint, c.expected);
      EXPECT_THAT(log.Containing("command service endpoint"),
                  ElementsAre("command service endpoint: " + c.expected));
    }
    // v2 and v1 on failure.
    EXPECT_EQ(metadata.transport()->Requests().size(), c.metadata_reads);
  }
}

// A null metadata client fails with exactly this message and never reaches the metadata service.
TEST_F(ClientFactoryTest, CommandServiceEndpointWithoutMetadataClientIsAnError) {
  ClientFactory factory(Options());
  auto endpoint = factory.CommandServiceEndpoint(nullptr);
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.status().message(), "instance metadata c is null");
}

TEST_F(ClientFactoryTest, ObjectStorageEndpoint) {
  // The instance document is read before the overrides are checked, so a failed read fails even
  // when an override exists. For phoenix the endpoint is empty, and the client keeps its
  // region-derived host. The error case uses UnknownError only because it is not ok; its message
  // is never compared.
  struct Case {
    const char* name;
    std::string region;
    sdk::EndpointOverrides overrides;
    bool metadata_down;
    absl::StatusOr<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"elsewhere the client keeps its own host", "us-phoenix-1", {}, false, std::string()},
      {"special region",
       "us-seattle-1",
       {},
       false,
       std::string(sdk::SpecialRegionFixedHosts().object_storage)},
      {"override",
       "us-seattle-1",
       {{"objectstorage", "https://127.0.0.1:5000"}},
       false,
       std::string("https://127.0.0.1:5000")},
      {"no metadata, even with an override",
       "us-phoenix-1",
       {{"objectstorage", "https://127.0.0.1:5000"}},
       true,
       absl::UnknownError("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadata metadata;
    metadata.SetRegion(c.region, "zr1");
    if (c.metadata_down) metadata.SetInstanceStatus(500);
    FactoryOptions options = Options();
    options.endpoint_overrides = c.overrides;
    options.metadata.dispatcher = metadata.transport();
    ClientFactory factory(options);
    auto endpoint = factory.ObjectStorageEndpoint(factory.NewMetadataClient().get());
    // For the error case only the ok-ness is compared, never the message.
    ASSERT_EQ(endpoint.ok(), c.expected.ok()) << endpoint.status();
    if (c.expected.ok()) {
      EXPECT_EQ(*endpoint, *c.expected);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Metadata roots

TEST_F(ClientFactoryTest, MetadataRealmTransportsTrustExactlyTheFourBundles) {
  // Realm zr5 is a metadata-CA realm. The modifier returns a new libcurl transport that does not
  // use the system roots, trusts one PEM entry holding the joined bundles and takes no proxy from
  // the environment. The CA files and time-out of the given transport are kept, and afterwards the
  // cache counts as fresh.
  metadata_.SetRegion("ap-dedicated-kobe-1", "zr5");
  ClientFactory factory(Options());
  auto original = CurlTransport({TrustedCAFile()});
  auto modified = factory.AppendIMDSCerts(original);
  ASSERT_TRUE(modified.ok()) << modified.status();
  // A different pointer shows the original was copied, not changed in place.
  ASSERT_NE(modified->get(), original.get());
  const sdk::HttpClientOptions& http = CurlOptions(*modified);
  EXPECT_FALSE(http.use_system_roots);
  EXPECT_THAT(http.ca_pems, ElementsAre(FakeMetadata::JoinedBundles()));
  EXPECT_FALSE(http.proxy_from_environment);
  // The installation's own anchors stay; so does the client's time-out.
  EXPECT_THAT(http.ca_files, ElementsAre(TrustedCAFile()));
  EXPECT_EQ(http.timeout, std::chrono::seconds(60));
  EXPECT_THAT(log_.Containing("Using Root CA"),
              ElementsAre("Using Root CA via IMDS in supported realm 'zr5'"));
  EXPECT_FALSE(factory.IMDSCacheExpired());
}

TEST_F(ClientFactoryTest, TransportsStayAsTheyAreWithoutBundles) {
  // Four ways to end up without bundles. Realm zr1 is not in the list. "ZR5" differs from "zr5"
  // only in case, so the realm comparison is case-sensitive. Realm zr12 is missing one bundle and
  // counts as having none. A failed instance read stops before the identity document. Every case
  // returns the same transport, stores an empty cache stamped now and logs nothing about roots.
  struct Case {
    const char* name;
    std::string realm;
    std::string missing_bundle;  // removed from the identity document
    bool instance_down;
    size_t identity_reads;
  };
  for (const Case& c : std::vector<Case>{
           {"another realm", "zr1", "", false, 0},
           {"realm key compared exactly", "ZR5", "", false, 0},
           {"incomplete identity document", "zr12", "transitional-ca-bundle.pem", false, 1},
           {"no instance document", "zr5", "", true, 0},
       }) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    // A local cache keeps each case's stored state away from the fixture's cache_ and from the
    // other cases.
    MetadataCACache cache(clock_);
    FakeMetadata metadata;
    metadata.SetRegion("ap-dedicated-kobe-1", c.realm);
    // Setting one member to an empty value makes the identity document incomplete.
    if (!c.missing_bundle.empty()) metadata.SetIdentityMember(c.missing_bundle, "");
    if (c.instance_down) metadata.SetInstanceStatus(503);
    FactoryOptions options = Options();
    options.metadata.dispatcher = metadata.transport();
    options.ca_cache = &cache;
    ClientFactory factory(options);
    auto original = CurlTransport();
    auto modified = factory.AppendIMDSCerts(original);
    ASSERT_TRUE(modified.ok()) << modified.status();
    // The same pointer means the caller's transport was passed straight through.
    EXPECT_EQ(modified->get(), original.get());
    EXPECT_EQ(metadata.Reads(kIdentityPath), c.identity_reads);
    // An empty cache that still ages, so clients are replaced at the same rhythm.
    EXPECT_TRUE(cache.Empty());
    EXPECT_FALSE(cache.Expired());
    EXPECT_THAT(log.Containing("Using Root CA"), IsEmpty());
  }
}

TEST_F(ClientFactoryTest, IdentityDocumentErrorStoresAnEmptyCacheAndIsReturned) {
  // A 500 on the identity document in realm zr6 is returned as the error. The cache is still
  // stored, empty, and stamped now, so IMDSCacheExpired stays false for the next 60 minutes.
  metadata_.SetRegion("ap-dedicated-kobe-1", "zr6");
  metadata_.SetIdentityStatus(500);
  ClientFactory factory(Options());
  auto original = CurlTransport();
  auto modified = factory.AppendIMDSCerts(original);
  ASSERT_FALSE(modified.ok());
  EXPECT_TRUE(cache_.Empty());
  EXPECT_FALSE(cache_.Expired());
}

TEST_F(ClientFactoryTest, BundlesWithoutCertificatesFailToMakeAPool) {
  // All four bundles are replaced by text that holds no certificate, so building the pool fails
  // with this exact message.
  metadata_.SetRegion("ap-dedicated-kobe-1", "zr7");
  for (const char* name : {"customer-ca-bundle.pem", "identity-ca-bundle.pem",
                           "internal-ca-bundle.pem", "transitional-ca-bundle.pem"}) {
    metadata_.SetIdentityMember(name, "not a certificate");
  }
  ClientFactory factory(Options());
  auto modified = factory.AppendIMDSCerts(CurlTransport());
  ASSERT_FALSE(modified.ok());
  EXPECT_EQ(modified.status().message(), "failed to append ca-certs to cert pool");
}

TEST_F(ClientFactoryTest, OtherTransportsAreReturnedUnchanged) {
  // Realm zr11 with a non-libcurl transport: the bundles are still fetched and cached, but the
  // fake transport comes back unchanged.
  metadata_.SetRegion("ap-dedicated-kobe-1", "zr11");
  ClientFactory factory(Options());
  auto fake = std::make_shared<sdk::FakeTransport>();
  auto modified = factory.AppendIMDSCerts(fake);
  ASSERT_TRUE(modified.ok()) << modified.status();
  EXPECT_EQ(modified->get(), fake.get());
  EXPECT_EQ(cache_.Pem(), FakeMetadata::JoinedBundles());
}

// The cache is stored at minute 0. At minute 59 (59 < 60) it is fresh, and the bundles are reused
// without a second identity read. At minute 61 (61 > 60) it has expired, so the next call reads
// the identity document again and stamps the cache anew.
TEST_F(ClientFactoryTest, CachedBundlesAreUsedForSixtyMinutes) {
  metadata_.SetRegion("ap-dedicated-kobe-1", "zr5");
  ClientFactory factory(Options());
  // A cache that was never stored counts as expired.
  EXPECT_TRUE(factory.IMDSCacheExpired());  // never stored
  ASSERT_TRUE(factory.AppendIMDSCerts(CurlTransport()).ok());
  EXPECT_EQ(metadata_.Reads(kIdentityPath), 1u);

  clock_.Advance(std::chrono::minutes(59));
  EXPECT_FALSE(factory.IMDSCacheExpired());
  auto reused = factory.AppendIMDSCerts(CurlTransport());
  ASSERT_TRUE(reused.ok());
  // The reused bundles still replace the system roots on the new transport.
  EXPECT_FALSE(CurlOptions(*reused).use_system_roots);
  EXPECT_EQ(metadata_.Reads(kIdentityPath), 1u);
  // The instance document was read only once as well: a fresh cache skips the realm lookup too.
  EXPECT_EQ(metadata_.Reads(kInstancePath), 1u);

  clock_.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(factory.IMDSCacheExpired());
  ASSERT_TRUE(factory.AppendIMDSCerts(CurlTransport()).ok());
  EXPECT_EQ(metadata_.Reads(kIdentityPath), 2u);
  EXPECT_FALSE(factory.IMDSCacheExpired());
}

TEST_F(ClientFactoryTest, ModifyClientLogsFailuresAndKeepsTheTransport) {
  // Garbage bundles in realm zr5 make every append fail. In the special region modifyClient goes
  // through AppendR1Certs and logs a fixed text. Elsewhere it goes through AppendIMDSCerts and
  // logs the error text after its own prefix. Both return the caller's transport.
  struct Case {
    const char* name;
    std::string region;
    std::string expected_log;
  };
  for (const Case& c : std::vector<Case>{
           {"special region", "us-seattle-1", "failed to modify client for r1 cert"},
           {"elsewhere", "ap-dedicated-kobe-1",
            "failed to load IMDS certs failed to append ca-certs to cert pool"},
       }) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    MetadataCACache cache(clock_);
    FakeMetadata metadata;
    metadata.SetRegion(c.region, "zr5");
    for (const char* name : {"customer-ca-bundle.pem", "identity-ca-bundle.pem",
                             "internal-ca-bundle.pem", "transitional-ca-bundle.pem"}) {
      metadata.SetIdentityMember(name, "garbage");
    }
    FactoryOptions options = Options();
    options.metadata.dispatcher = metadata.transport();
    options.ca_cache = &cache;
    ClientFactory factory(options);
    auto md = factory.NewMetadataClient();
    auto original = CurlTransport();
    EXPECT_EQ(factory.modifyClient(md.get(), original).get(), original.get());
    // Exactly one log line mentions a failure, so each path logs once.
    EXPECT_THAT(log.Containing("fail"), ElementsAre(c.expected_log));
  }
}

TEST_F(ClientFactoryTest, ModifyClientWithoutInstanceDocumentDoesNothing) {
  // With a null metadata client, modifyClient returns the transport it was given, sends no
  // metadata request and leaves the cache untouched, which is why it still counts as expired.
  metadata_.SetInstanceStatus(500);
  ClientFactory factory(Options());
  auto original = CurlTransport();
  EXPECT_EQ(factory.modifyClient(nullptr, original).get(), original.get());
  EXPECT_TRUE(factory.IMDSCacheExpired());
  EXPECT_THAT(metadata_.transport()->Requests(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Clients

TEST_F(ClientFactoryTest, CommandClientsGetTheEndpointAndTheRealmRoots) {
  // Both command clients use the kobe template host with the dedicated domain and get transports
  // that trust only the bundles. Each client builds its own provider, so two tokens are issued.
  metadata_.SetRegion("ap-dedicated-kobe-1", "zr5");
  ClientFactory factory(Options());
  auto md = factory.NewMetadataClient();

  auto internal = factory.NewCommandInternalClient(md.get());
  ASSERT_TRUE(internal.ok()) << internal.status();
  auto poller = factory.NewCommandPollClient(md.get());
  ASSERT_TRUE(poller.ok()) << poller.status();
  // Both clients are cast to their common base so one loop checks the host and transport of each.
  for (const instanceagent::InstanceAgentServiceClient* client :
       {static_cast<instanceagent::InstanceAgentServiceClient*>(internal->get()),
        static_cast<instanceagent::InstanceAgentServiceClient*>(poller->get())}) {
    EXPECT_EQ(client->Host(),
              "https://instance-agent.ap-dedicated-kobe-1.zri.zembradedicated.example");
    const sdk::HttpClientOptions& http = CurlOptions(client->HTTPClient());
    EXPECT_FALSE(http.use_system_roots);
    EXPECT_THAT(http.ca_pems, ElementsAre(FakeMetadata::JoinedBundles()));
  }
  // Each client came with its own provider, so each one federated.
  EXPECT_EQ(identity_.issued().size(), 2u);
}

TEST_F(ClientFactoryTest, CommandClientsKeepTheRegionHostWithoutMetadata) {
  // The instance read fails and the metadata client is null, so there is no command endpoint. The
  // poller keeps the host derived from the provider's region (us-phoenix-1) and the default
  // transport: system roots, no PEMs, a 60-second time-out.
  metadata_.SetInstanceStatus(500);
  ClientFactory factory(Options());

  auto poller = factory.NewCommandPollClient(nullptr);
  ASSERT_TRUE(poller.ok()) << poller.status();
  // The provider's region (from the metadata's region path of the instance principal).
  EXPECT_EQ((*poller)->Host(), "https://instance-agent.us-phoenix-1.zri.zembracloud.example");
  const sdk::HttpClientOptions& http = CurlOptions((*poller)->HTTPClient());
  EXPECT_TRUE(http.use_system_roots);
  EXPECT_TRUE(http.ca_pems.empty());
  EXPECT_EQ(http.timeout, std::chrono::seconds(60));
}

TEST_F(ClientFactoryTest, TrustedCAFileIsAddedToEveryServiceClient) {
  // The trust-anchor file goes into the ca_files of the command client's transport and of the
  // object storage client's transport.
  const std::string& ca = TrustedCAFile();
  FactoryOptions options = Options();
  options.trusted_ca_file = ca;
  ClientFactory factory(options);
  auto md = factory.NewMetadataClient();
  auto internal = factory.NewCommandInternalClient(md.get());
  ASSERT_TRUE(internal.ok()) << internal.status();
  EXPECT_THAT(CurlOptions((*internal)->HTTPClient()).ca_files, ElementsAre(ca));
  auto storage = factory.NewObjectStorageClient(md.get());
  ASSERT_TRUE(storage.ok()) << storage.status();
  EXPECT_THAT(CurlOptions((*storage)->HTTPClient()).ca_files, ElementsAre(ca));
}

TEST_F(ClientFactoryTest, ConstructorFailuresAreLoggedAndReturned) {
  // Two ways to break all six creations. An unreadable trust-anchor file makes every transport
  // fail. A 401 from federation makes the new providers fail, and six such responses are queued,
  // one for each of the six creations below. Each creation must log its own failure text exactly
  // once.
  struct Case {
    const char* name;
    std::string trusted_ca_file;
    int federation_status;
  };
  for (const Case& c : std::vector<Case>{
           {"unreadable trust anchors", "/nonexistent/ca.pem", 200},
           {"provider does not validate", "", 401},
       }) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    FactoryOptions options = Options();
    options.trusted_ca_file = c.trusted_ca_file;
    ClientFactory factory(options);
    auto md = factory.NewMetadataClient();
    if (c.federation_status != 200) {
      for (int i = 0; i < 6; ++i) {
        identity_.federation()->Push(sdk::FakeTransport::Response(c.federation_status, "{}"));
      }
    }
    EXPECT_FALSE(factory.NewCommandInternalClient(md.get()).ok());
    EXPECT_FALSE(factory.NewCommandPollClient(md.get()).ok());
    EXPECT_FALSE(factory.NewObjectStorageClient(md.get()).ok());
    EXPECT_FALSE(factory.NewSecretsClient(md.get()).ok());
    EXPECT_FALSE(factory.NewArtifactsClient(md.get(), sdk::Region("us-phoenix-1")).ok());
    EXPECT_FALSE(
        factory.NewGenericArtifactsContentClient(md.get(), sdk::Region("us-phoenix-1")).ok());
    EXPECT_EQ(log.Containing("Could not create command-internal client").size(), 1u);
    EXPECT_EQ(log.Containing("Could not create command-poller client").size(), 1u);
    EXPECT_EQ(log.Containing("could not create object storage client").size(), 1u);
    EXPECT_EQ(log.Containing("could not create secrets client").size(), 1u);
    EXPECT_EQ(log.Containing("could not create generic artifact client").size(), 1u);
    EXPECT_EQ(log.Containing("could not create generic artifact content client").size(), 1u);
  }
}

TEST_F(ClientFactoryTest, ObjectStorageClientHostAndMetadataFailure) {
  {
    metadata_.SetRegion("us-seattle-1", "zr1");
    ClientFactory factory(Options());
    auto md = factory.NewMetadataClient();
    auto storage = factory.NewObjectStorageClient(md.get());
    ASSERT_TRUE(storage.ok()) << storage.status();
    EXPECT_EQ((*storage)->Host(), sdk::SpecialRegionFixedHosts().object_storage);
  }
  {
    metadata_.SetRegion("us-phoenix-1", "zr1");
    ClientFactory factory(Options());
    auto md = factory.NewMetadataClient();
    auto storage = factory.NewObjectStorageClient(md.get());
    ASSERT_TRUE(storage.ok()) << storage.status();
    EXPECT_EQ((*storage)->Host(), "https://objectstorage.us-phoenix-1.zembracloud.example");
  }
  {
    ClientFactory factory(Options());
    auto storage = factory.NewObjectStorageClient(nullptr);
    ASSERT_FALSE(storage.ok());
    EXPECT_EQ(storage.status().message(), "instance metadata c is null");
  }
}

// The secrets client serves the instance's region; the artifact clients the region they are
// asked for (a repository's). Overrides replace either, as given.
TEST_F(ClientFactoryTest, DeploymentClientHosts) {
  // With no overrides, the secrets host follows the instance's region (phoenix), while the
  // artifact hosts follow the region passed in (denver). With overrides, each service takes its
  // own prefix's value with any trailing slash dropped; the objectstorage entry has no effect on
  // these three clients. Only the content client's transport has no overall time-out, relying on
  // the stall time-out instead.
  metadata_.SetRegion("us-phoenix-1", "zr1");
  struct Case {
    const char* name;
    sdk::EndpointOverrides overrides;
    std::string secrets, artifacts, content;
  };
  const std::vector<Case> cases = {
      {"from the regions",
       {},
       "https://secrets.vaults.us-phoenix-1.zri.zembracloud.example",
       "https://artifacts.us-denver-1.zri.zembracloud.example",
       "https://generic.artifacts.us-denver-1.zri.zembracloud.example"},
      {"overridden",
       {{"secrets", "http://secrets.localhost:7001/"},
        {"artifacts", "http://artifacts.localhost:7002"},
        {"genericartifactscontent", "http://content.localhost:7003"},
        {"objectstorage", "http://objects.localhost:7004"}},
       "http://secrets.localhost:7001",
       "http://artifacts.localhost:7002",
       "http://content.localhost:7003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactoryOptions options = Options();
    options.endpoint_overrides = c.overrides;
    ClientFactory factory(options);
    auto md = factory.NewMetadataClient();
    auto secrets = factory.NewSecretsClient(md.get());
    ASSERT_TRUE(secrets.ok()) << secrets.status();
    EXPECT_EQ((*secrets)->Host(), c.secrets);
    // The short code "den" goes through the factory's region tables, which map it to us-denver-1
    // according to the expected hosts.
    const sdk::Region denver = factory.StringToRegion("den");
    auto artifacts = factory.NewArtifactsClient(md.get(), denver);
    ASSERT_TRUE(artifacts.ok()) << artifacts.status();
    EXPECT_EQ((*artifacts)->Host(), c.artifacts);
    auto content = factory.NewGenericArtifactsContentClient(md.get(), denver);
    ASSERT_TRUE(content.ok()) << content.status();
    EXPECT_EQ((*content)->Host(), c.content);

    // The content of an artifact may take any time to move; the calls around it may not.
    EXPECT_EQ(CurlOptions((*content)->HTTPClient()).timeout, base::Duration::zero());
    EXPECT_EQ(CurlOptions((*content)->HTTPClient()).stall_timeout, kObjectStorageStallTimeout);
    EXPECT_EQ(CurlOptions((*artifacts)->HTTPClient()).timeout, kServiceClientTimeout);
    EXPECT_EQ(CurlOptions((*secrets)->HTTPClient()).timeout, kServiceClientTimeout);
  }
}

TEST_F(ClientFactoryTest, SecretsClientNeedsTheInstanceDocument) {
  // The secrets client needs the instance document. With a null client it fails with this exact
  // message, and it also fails when the instance read returns 500.
  ClientFactory factory(Options());
  auto none = factory.NewSecretsClient(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "instance metadata c is null");

  // The fake's status changes after the factory was built; the metadata client made next sends its
  // requests to the same fake and gets the 500.
  metadata_.SetInstanceStatus(500);
  auto md = factory.NewMetadataClient();
  EXPECT_FALSE(factory.NewSecretsClient(md.get()).ok());
  // The artifact clients know their region without it.
  auto artifacts = factory.NewArtifactsClient(md.get(), sdk::Region("us-phoenix-1"));
  ASSERT_TRUE(artifacts.ok()) << artifacts.status();
  EXPECT_EQ((*artifacts)->Host(), "https://artifacts.us-phoenix-1.zri.zembracloud.example");
}

}  // namespace
}  // namespace tolvex::clients
