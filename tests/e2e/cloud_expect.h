// For end-to-end tests: a test suite base that runs one local cloud for all its tests, and the
// local cloud's control calls where any failure, and any wait that ends unmatched, is a test
// failure (the answer is then empty).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/common/strings.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex::e2e {

// One local cloud per test suite, started before its first test and stopped after its last.
class LocalCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<LocalCloud>> cloud = LocalCloud::Start();
    ASSERT_TRUE(cloud.ok()) << cloud.status();
    cloud_ = cloud->release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  static inline LocalCloud* cloud_ = nullptr;
};

inline nlohmann::json ExpectAdmin(const LocalCloud& cloud, std::string_view method,
                                  const std::string& path, const nlohmann::json* body = nullptr) {
  absl::StatusOr<nlohmann::json> answer = cloud.Admin(method, path, body);
  EXPECT_TRUE(answer.ok()) << answer.status();
  return answer.ok() ? *answer : nlohmann::json();
}

// Waits until the command `id` meets `conditions`; its view then. `context` goes into the
// failure message (the agent's log, for instance).
inline nlohmann::json ExpectCommand(const LocalCloud& cloud, const std::string& id,
                                    const LocalCloud::Conditions& conditions,
                                    const std::string& context = "") {
  absl::StatusOr<nlohmann::json> answer = cloud.WaitCommand(id, conditions);
  EXPECT_TRUE(answer.ok()) << answer.status();
  if (!answer.ok()) return nlohmann::json();
  EXPECT_TRUE(answer->value("matched", false)) << id << " " << answer->dump() << "\n" << context;
  return (*answer)["command"];
}

// Waits until `count` logged requests match `filter`; those requests.
inline nlohmann::json ExpectRequests(const LocalCloud& cloud, const std::string& filter,
                                     int count) {
  absl::StatusOr<nlohmann::json> answer = cloud.WaitRequests(filter, count);
  EXPECT_TRUE(answer.ok()) << answer.status();
  if (!answer.ok()) return nlohmann::json();
  EXPECT_TRUE(answer->value("matched", false)) << filter << " " << answer->dump();
  return (*answer)["requests"];
}

inline int64_t ExpectLastSeq(const LocalCloud& cloud) {
  absl::StatusOr<int64_t> seq = cloud.LastRequestSeq();
  EXPECT_TRUE(seq.ok()) << seq.status();
  return seq.value_or(0);
}

// Ends the delivery of the commands `ids` (EXPIRED, no longer listed), so that a failed test's
// commands never reach a later test's agent. Failures are ignored (tear-down goes on).
inline void ExpireCommands(const LocalCloud& cloud, const std::vector<std::string>& ids) {
  const nlohmann::json delivery = {{"deliveryState", "EXPIRED"}, {"keepListing", false}};
  for (const std::string& id : ids) {
    cloud.Admin("POST", "/commands/" + sdk::PathEscape(id) + "/delivery", &delivery).IgnoreError();
  }
}

}  // namespace tolvex::e2e
