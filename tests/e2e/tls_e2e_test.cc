// TLS peers end to end: the tolvex binary pointed at listeners of the local cloud whose
// certificate it must refuse, one issued by the trusted local CA for another name, one with the
// right names from a CA that is not in trustedCAFile. The listeners record every connection: a
// handshake the client broke off, a handshake it completed and then left without a request, a
// request (what a client that gave up on verification sends), or a request in plain text. The
// agent must end every connection without a request, log the TLS failure and never reach the
// service another way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sdk/common/strings.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class TlsPeerE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<e2e::LocalCloud>> cloud = e2e::LocalCloud::Start({"--bad-tls"});
    ASSERT_TRUE(cloud.ok()) << cloud.status();
    cloud_ = cloud->release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  // The bad-certificate listener `kind` as the local cloud saw it: {"address", "open",
  // "connections", "handshakes", "failures", "requests"}.
  json Listener(const std::string& kind) {
    return e2e::ExpectAdmin(*cloud_, "GET", "/bad-tls").value(kind, json::object());
  }

  static inline e2e::LocalCloud* cloud_ = nullptr;
};

TEST_F(TlsPeerE2ETest, APeerWithABadCertificateGetsNoRequest) {
  ASSERT_NE(cloud_, nullptr);
  struct Case {
    std::string name;
    std::string listener;                // "wrongName" or "untrustedCa"
    std::vector<std::string> services;   // endpointOverrides pointed at it
    std::string reason;                  // libcurl's text of the refusal, in the agent's log
    std::vector<std::string> unreached;  // operations no listener of the cloud may see
  };
  const std::vector<Case> cases = {
      {"command service and its fallback host, wrong name",
       "wrongName",
       {"instance-agent", "iaas"},
       "no alternative certificate subject name matches target host name",
       {"poll"}},
      {"command service and its fallback host, untrusted CA",
       "untrustedCa",
       {"instance-agent", "iaas"},
       "unable to get local issuer certificate",
       {"poll"}},
      {"federation, wrong name",
       "wrongName",
       {"auth"},
       "no alternative certificate subject name matches target host name",
       {"federate", "poll"}},
  };
  // Submitted once: had any poll reached the service, the agent would acknowledge it.
  const json submit = {{"text", "echo reached"}, {"timeoutSeconds", 60}};
  const std::string command =
      e2e::ExpectAdmin(*cloud_, "POST", "/commands", &submit).value("id", "");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = Listener(c.listener);
    const std::string url = before.value("address", "");
    ASSERT_FALSE(url.empty()) << before.dump();
    const int64_t since = e2e::ExpectLastSeq(*cloud_);

    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("tls_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    e2e::AgentConfigOptions options;
    options.sleepScale = 0.01;
    for (const std::string& service : c.services) options.endpointOverrides[service] = url;
    ASSERT_TRUE(home->WriteConfig(*cloud_, options).ok());
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent = e2e::AgentProcess::Start(*home);
    ASSERT_TRUE(agent.ok()) << agent.status();

    // Two connections at least (a retry, or the fallback host, is refused as well) and the
    // refusal in the log, with the listener shown as scheme and host.
    const std::string refusal = sdk::Cat("\"", url, "\": ", "SSL");
    const bool refused = e2e::PollUntil(
        [&] {
          return Listener(c.listener).value("connections", 0) >=
                     before.value("connections", 0) + 2 &&
                 home->Log().find(refusal) != std::string::npos &&
                 home->Log().find(c.reason) != std::string::npos;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(refused) << Listener(c.listener).dump() << "\n" << home->Log();
    EXPECT_EQ((*agent)->Terminate(), 0) << home->Log();
    // Every connection the agent made has ended, and its record is in.
    EXPECT_TRUE(e2e::PollUntil([&] { return Listener(c.listener).value("open", 1) == 0; },
                               std::chrono::seconds(30)));

    const json after = Listener(c.listener);
    EXPECT_EQ(after["requests"], before["requests"]) << "the agent sent a request to a peer it "
                                                        "could not verify";
    EXPECT_THAT(after.value("failures", json::array()).get<std::vector<std::string>>(),
                Not(Contains("HTTP_REQUEST")))
        << "the agent fell back to plain text";
    for (const std::string& op : c.unreached) {
      absl::StatusOr<json> seen = cloud_->Requests(sdk::Cat("op=", op, "&since=", since));
      ASSERT_TRUE(seen.ok()) << seen.status();
      EXPECT_THAT(*seen, ::testing::IsEmpty()) << op << " reached the cloud another way";
    }
    const std::string log = home->Log();
    EXPECT_THAT(log, HasSubstr(c.reason));
    // Shown as scheme and host: nothing of the request's path.
    EXPECT_THAT(log, Not(HasSubstr(url + "/")));
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", home->dir().c_str());
      break;
    }
    home->Remove();
  }
  const json view = e2e::ExpectAdmin(*cloud_, "GET", "/commands/" + command);
  EXPECT_THAT(view.value("acks", json::array()), ::testing::IsEmpty()) << view.dump();
  e2e::ExpireCommands(*cloud_, {command});
}

}  // namespace
}  // namespace tolvex
