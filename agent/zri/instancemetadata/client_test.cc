#include "agent/zri/instancemetadata/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sdk/common/curl_client.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/fake_transport.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::instancemetadata {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kV2[] = "http://169.254.0.7:8080/zvk/v2/instance/";
constexpr char kV1[] = "http://169.254.0.7:8080/zvk/v1/instance/";

const char kDocument[] = R"({
  "availabilityDomain": "Uocm:TAC-AD-1", "faultDomain": "FAULT-DOMAIN-2",
  "compartmentId": "zrid1.compartment.zr1..c1", "id": "zrid1.instance.zr1.tac.i1",
  "image": "zrid1.image.zr1.tac.img", "region": "tac", "canonicalRegionName": "us-tacoma-1",
  "shape": "VM.Standard.E4.Flex", "state": "Running", "displayName": "web-1",
  "hostname": "web-1", "freeformTags": {"team": "ops"}, "extra": [1, 2],
  "regionInfo": {"realmKey": "zr1", "realmDomainComponent": "zembracloud.example",
                 "regionKey": "TAC", "regionIdentifier": "us-tacoma-1"},
  "agentConfig": {"monitoringDisabled": true, "managementDisabled": false,
                  "pluginsConfig": [{"name": "Log Shipper", "desiredState": "DISABLED"},
                                    {"name": "Tolvex Run Command", "desiredState": "ENABLED"}]}
})";

class MetadataClientTest : public ::testing::Test {
 protected:
  ClientOptions Options() {
    ClientOptions options;
    options.metadata_address = "169.254.0.7:8080";
    options.dispatcher = transport_;
    options.clock = &clock_;
    return options;
  }
  // Serves `document` on v2 and v1 unless a status is set for them.
  void Serve(std::string document, int v2_status = 200, int v1_status = 200) {
    transport_->SetHandler([=](sdk::HttpRequest& request) {
      bool v2 = request.url.String() == kV2;
      int status = v2 ? v2_status : v1_status;
      return sdk::FakeTransport::Response(status, status == 200 ? document : "no");
    });
  }
  std::vector<std::string> Urls() const {
    std::vector<std::string> urls;
    for (const sdk::RecordedRequest& r : transport_->Requests()) urls.push_back(r.url);
    return urls;
  }

  testing_util::LogCapture log_;
  base::FakeClock clock_;
  std::shared_ptr<sdk::FakeTransport> transport_ = std::make_shared<sdk::FakeTransport>();
};

TEST_F(MetadataClientTest, DecodesTheInstanceDocumentFromV2WithTheBearerHeader) {
  Serve(kDocument);
  Client client(Options());
  absl::StatusOr<InstanceMetadata> m = client.Get();
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->ID, "zrid1.instance.zr1.tac.i1");
  EXPECT_EQ(m->CanonicalRegionName, "us-tacoma-1");
  EXPECT_EQ(m->HostName, "web-1");
  EXPECT_EQ(m->FreeformTags.at("team"), "ops");
  EXPECT_EQ(m->InstancePoolID, "");
  ASSERT_TRUE(m->RegionInfo.has_value());
  EXPECT_EQ(m->RegionInfo->RegionKey, "TAC");
  ASSERT_TRUE(m->AgentConfig.has_value());
  EXPECT_EQ(m->AgentConfig->PluginsConfig.size(), 2u);

  std::vector<sdk::RecordedRequest> requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, kV2);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header.Get("Authorization"), "Bearer Zembra");
  EXPECT_THAT(log_.Containing("fetched metadata"),
              ElementsAre(sdk::Cat("fetched metadata from ", kV2, " , status 200 OK")));
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

TEST_F(MetadataClientTest, FailedV2FallsBackToV1WithoutTheHeader) {
  struct Case {
    const char* name;
    absl::StatusOr<sdk::HttpResponse> v2;
    std::string v2_log;
  };
  const std::vector<Case> cases = {
      {"404", sdk::FakeTransport::Response(404, "no"),
       sdk::Cat("failed to get metadata from ", kV2, " , status 404 Not Found")},
      {"401", sdk::FakeTransport::Response(401, "no"),
       sdk::Cat("failed to get metadata from ", kV2, " , status 401 Unauthorized")},
      {"time-out", sdk::TransportError(sdk::TransportErrorKind::kTimeout, "timed out"),
       sdk::Cat("failed to get response from ", kV2, ", err: timed out")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    transport_ = std::make_shared<sdk::FakeTransport>();
    transport_->Push(c.v2);
    transport_->Push(sdk::FakeTransport::Response(200, kDocument));
    Client client(Options());
    absl::StatusOr<InstanceMetadata> m = client.Get();
    ASSERT_TRUE(m.ok()) << m.status();
    EXPECT_EQ(m->Shape, "VM.Standard.E4.Flex");
    std::vector<sdk::RecordedRequest> requests = transport_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].url, kV1);
    EXPECT_FALSE(requests[1].header.Has("Authorization"));
    EXPECT_THAT(log.Containing("fetched metadata"),
                ElementsAre(sdk::Cat("fetched metadata from ", kV1, " , status 200 OK")));
    EXPECT_EQ(log.Containing(c.v2_log).size(), 1u);
    EXPECT_TRUE(transport_->AllBodiesClosed());
  }
}

TEST_F(MetadataClientTest, BothVersionsFailingGivesTheV1Error) {
  Serve(kDocument, 500, 503);
  Client client(Options());
  absl::StatusOr<InstanceMetadata> m = client.Get();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(sdk::Msg(m.status()),
            sdk::Cat("failed to get metadata from ", kV1, " , status 503 Service Unavailable"));
  EXPECT_EQ(client.GetId(), "");
  EXPECT_EQ(client.GetMonitoringState(), DesiredState::kUnknown);
}

TEST_F(MetadataClientTest, DocumentIsCachedFor60SecondsAndKeptWhenTheServiceFails) {
  Serve(kDocument);
  Client client(Options());
  ASSERT_TRUE(client.Get().ok());
  clock_.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(client.Get().ok());
  EXPECT_EQ(transport_->Requests().size(), 1u);

  Serve(kDocument, 500, 500);
  clock_.Advance(std::chrono::seconds(1));
  absl::StatusOr<InstanceMetadata> m = client.Get();
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->ID, "zrid1.instance.zr1.tac.i1");
  EXPECT_EQ(transport_->Requests().size(), 3u);
  // The raw form tells the refresh failed while handing out the old document.
  RawDocument raw = client.GetRaw();
  EXPECT_TRUE(raw.data.has_value());
  EXPECT_FALSE(raw.error.ok());

  // A later good answer replaces the document.
  Serve(R"({"id": "zrid1.instance.zr1.tac.i2"})");
  EXPECT_EQ(client.GetId(), "zrid1.instance.zr1.tac.i2");
}

TEST_F(MetadataClientTest, UndecodableDocumentIsAnError) {
  Serve(R"({"id": 42})");
  Client client(Options());
  absl::StatusOr<InstanceMetadata> m = client.Get();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(log_.Containing("failed to decode the instance metadata").size(), 1u);
  EXPECT_EQ(client.GetShape(), "");
}

TEST_F(MetadataClientTest, Accessors) {
  Serve(kDocument);
  Client client(Options());
  EXPECT_EQ(client.GetRealmKey(), "zr1");
  EXPECT_EQ(client.GetRegion(), "us-tacoma-1");
  EXPECT_EQ(client.GetShape(), "VM.Standard.E4.Flex");
  EXPECT_EQ(client.GetId(), "zrid1.instance.zr1.tac.i1");
  EXPECT_EQ(client.GetCompartmentId(), "zrid1.compartment.zr1..c1");
  EXPECT_EQ(client.GetAvailabilityDomain(), "Uocm:TAC-AD-1");
  EXPECT_EQ(client.GetMonitoringState(), DesiredState::kDisable);
  EXPECT_EQ(client.GetManagementState(), DesiredState::kEnable);
  EXPECT_EQ(client.AreAllPluginsDisabled(), DesiredState::kEnable);
  EXPECT_EQ(transport_->Requests().size(), 1u);

  Client bare((Serve(R"({"id": "x"})"), Options()));
  EXPECT_EQ(bare.GetRealmKey(), "");
  EXPECT_EQ(bare.GetRegion(), "");
  EXPECT_EQ(bare.GetMonitoringState(), DesiredState::kUnknown);
  EXPECT_EQ(bare.AreAllPluginsDisabled(), DesiredState::kUnknown);
}

TEST_F(MetadataClientTest, PluginState) {
  struct Case {
    const char* name;
    std::string plugins;  // the agentConfig member; empty: none
    DesiredState state;
  };
  const std::vector<Case> cases = {
      {"enabled", R"({"pluginsConfig":[{"name":"Tolvex Run Command","desiredState":"ENABLED"}]})",
       DesiredState::kEnable},
      {"disabled", R"({"pluginsConfig":[{"name":"Tolvex Run Command","desiredState":"DISABLED"}]})",
       DesiredState::kDisable},
      {"other state only",
       R"({"pluginsConfig":[{"name":"Tolvex Run Command","desiredState":"PAUSED"}]})",
       DesiredState::kUnknown},
      {"other state passed over",
       R"({"pluginsConfig":[{"name":"Tolvex Run Command","desiredState":"PAUSED"},)"
       R"({"name":"Tolvex Run Command","desiredState":"DISABLED"}]})",
       DesiredState::kDisable},
      {"first deciding entry wins",
       R"({"pluginsConfig":[{"name":"Tolvex Run Command","desiredState":"ENABLED"},)"
       R"({"name":"Tolvex Run Command","desiredState":"DISABLED"}]})",
       DesiredState::kEnable},
      {"other plugin only",
       R"({"pluginsConfig":[{"name":"Log Shipper","desiredState":"ENABLED"}]})",
       DesiredState::kUnknown},
      {"empty list", R"({"pluginsConfig":[]})", DesiredState::kUnknown},
      {"no list", R"({"monitoringDisabled":true})", DesiredState::kUnknown},
      {"no agent config", "", DesiredState::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<sdk::FakeTransport>();
    Serve(c.plugins.empty() ? std::string("{}") : R"({"agentConfig":)" + c.plugins + "}");
    Client client(Options());
    EXPECT_EQ(client.GetPluginState("tolvex"), c.state);
  }
  EXPECT_EQ(log_.Containing("publicName Tolvex Run Command for plugin tolvex").size(),
            cases.size());
}

TEST_F(MetadataClientTest, UnknownPluginHasNoDisplayName) {
  Serve(R"({"agentConfig":{"pluginsConfig":[{"name":"","desiredState":"ENABLED"}]}})");
  Client client(Options());
  EXPECT_EQ(PluginDisplayName("nosuchplugin"), "");
  // An unknown plugin's empty display name matches an entry with an empty name.
  EXPECT_EQ(client.GetPluginState("nosuchplugin"), DesiredState::kEnable);
  EXPECT_EQ(PluginNameTable().size(), 15u);
}

TEST(DesiredStateTest, Text) {
  EXPECT_EQ(ToString(DesiredState::kEnable), "Enable");
  EXPECT_EQ(ToString(DesiredState::kDisable), "Disable");
  EXPECT_EQ(ToString(DesiredState::kUnknown), "Unknown");
  EXPECT_EQ(ToString(static_cast<DesiredState>(7)), "unknown state: 7");
}

class MetadataFileTest : public MetadataClientTest {
 protected:
  void Write(const std::string& text) { testing_util::WriteFile(path_, text); }
  ClientOptions FileOptions() {
    ClientOptions options = Options();
    options.metadata_file = path_;
    return options;
  }

  testing_util::TempDir dir_{"imds-test"};
  std::string path_ = dir_.Path("instance.json");
};

TEST_F(MetadataFileTest, MissingFileIsAnErrorAndNothingIsFetched) {
  Client client(FileOptions());
  absl::StatusOr<InstanceMetadata> m = client.Get();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(sdk::Msg(m.status()), "stat " + path_ + ": no such file or directory");
  EXPECT_EQ(log_.Containing("metadata file doesn't exist, " + path_).size(), 1u);
  EXPECT_THAT(transport_->Requests(), IsEmpty());
}

TEST_F(MetadataFileTest, FileIsReadAtEveryCallAndTheLastGoodOneKept) {
  Write(kDocument);
  Client client(FileOptions());
  EXPECT_EQ(client.GetId(), "zrid1.instance.zr1.tac.i1");
  Write(R"({"id": "changed"})");
  EXPECT_EQ(client.GetId(), "changed");

  // Unreadable now (a directory in its place): the last document stays, with the error.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  RawDocument raw = client.GetRaw();
  ASSERT_TRUE(raw.data.has_value());
  EXPECT_EQ(*raw.data, R"({"id": "changed"})");
  EXPECT_EQ(sdk::Msg(raw.error), "read " + path_ + ": is a directory");
  EXPECT_EQ(log_.Containing("failed to read instance metadata from file " + path_).size(), 1u);
  EXPECT_EQ(client.GetId(), "changed");
  EXPECT_THAT(transport_->Requests(), IsEmpty());
}

TEST_F(MetadataClientTest, IdentityCertificates) {
  struct Case {
    const char* name;
    std::string document;
    std::string certificates;
  };
  const std::vector<Case> cases = {
      {"all four",
       R"({"cert.pem":"c","key.pem":"k","intermediate.pem":"i",)"
       R"("customer-ca-bundle.pem":"\n A\n","identity-ca-bundle.pem":"B",)"
       R"("internal-ca-bundle.pem":"C","transitional-ca-bundle.pem":"D\n\n"})",
       "A\n\nB\nC\nD"},
      {"transitional missing",
       R"({"customer-ca-bundle.pem":"A","identity-ca-bundle.pem":"B",)"
       R"("internal-ca-bundle.pem":"C"})",
       ""},
      {"customer empty",
       R"({"customer-ca-bundle.pem":"","identity-ca-bundle.pem":"B",)"
       R"("internal-ca-bundle.pem":"C","transitional-ca-bundle.pem":"D"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<sdk::FakeTransport>();
    transport_->SetHandler([&](sdk::HttpRequest& request) {
      EXPECT_EQ(request.url.String(), "http://169.254.0.7:8080/zvk/v2/identity/");
      return sdk::FakeTransport::Response(200, c.document);
    });
    std::shared_ptr<IdentityClient> client = NewIdentityClient(Options());
    absl::StatusOr<std::string> certs = client->GetZNSRCertificates();
    ASSERT_TRUE(certs.ok()) << certs.status();
    EXPECT_EQ(*certs, c.certificates);
  }

  transport_ = std::make_shared<sdk::FakeTransport>();
  transport_->SetHandler([](sdk::HttpRequest&) { return sdk::FakeTransport::Response(500, ""); });
  absl::StatusOr<std::string> failed = NewIdentityClient(Options())->GetZNSRCertificates();
  EXPECT_FALSE(failed.ok());
}

// A document that does not decode is logged and returned as an error; neither may quote it,
// since the identity document carries the instance's private key (and a metadata file holds
// whatever was written into it).
TEST_F(MetadataFileTest, DecodeErrorsNeverQuoteTheDocument) {
  const std::string secret = "MIIEowIBAAKCAQEA7Secret0Key0Material0Do0Not0Log";
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\\n" + secret;
  const std::string head = R"({"cert.pem":"c","intermediate.pem":"i","key.pem":")";
  struct Case {
    const char* name;
    bool identity;  // else the instance document from the metadata file
    std::string document;
  };
  const std::vector<Case> cases = {
      {"identity document cut inside key.pem", true, head + key},
      {"raw line feed inside key.pem", true, head + key + "\n" + secret + R"("})"},
      {"bad escape inside key.pem", true, head + key + R"(\q")" + secret + R"("})"},
      {"metadata file cut inside a member", false,
       R"({"id":"zrid1.instance.x","image":")" + secret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    absl::Status error;
    if (c.identity) {
      transport_->SetHandler(
          [&](sdk::HttpRequest&) { return sdk::FakeTransport::Response(200, c.document); });
      error = NewIdentityClient(Options())->Get().status();
    } else {
      Write(c.document);
      error = Client(FileOptions()).Get().status();
    }
    ASSERT_FALSE(error.ok());
    // The parser's message and position stay.
    EXPECT_THAT(std::string(sdk::Msg(error)), ::testing::StartsWith("parse error at line "));
    EXPECT_EQ(log.Containing(c.identity ? "failed to decode the identity metadata: parse error"
                                        : "failed to decode the instance metadata: parse error")
                  .size(),
              1u);
    EXPECT_EQ(sdk::Msg(error).find(secret.substr(0, 12)), std::string_view::npos) << error;
    EXPECT_EQ(log.Text().find(secret.substr(0, 12)), std::string::npos) << log.Text();
  }
}

TEST(GetMetadataTest, NoClient) {
  absl::StatusOr<InstanceMetadata> m = GetMetadata(nullptr);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(sdk::Msg(m.status()), "instance metadata c is null");
}

TEST(MetadataHttpClientTest, TenSecondsAndNoProxyFromTheEnvironment) {
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> client = NewMetadataHttpClient();
  ASSERT_TRUE(client.ok()) << client.status();
  auto* curl = dynamic_cast<sdk::CurlHttpClient*>(client->get());
  ASSERT_NE(curl, nullptr);
  EXPECT_EQ(curl->options().timeout, std::chrono::seconds(10));
  EXPECT_FALSE(curl->options().proxy_from_environment);
}

TEST_F(MetadataClientTest, ConcurrentCallersShareOneRefresh) {
  Serve(kDocument);
  Client client(Options());
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(client.GetId(), "zrid1.instance.zr1.tac.i1"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

}  // namespace
}  // namespace tolvex::instancemetadata
