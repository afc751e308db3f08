#include "agent/common/logger/expand_env.h"

#include <map>

#include "gtest/gtest.h"

namespace tolvex::logger {
namespace {

TEST(ExpandEnvTest, FollowsTheShellRulesOfGo) {
  const std::map<std::string, std::string> env = {
      {"LOGROOT", "/var/log"}, {"A_1", "x"}, {"1", "one"}, {"*", "star"}};
  auto lookup = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$LOGROOT/tolvex", "/var/log/tolvex"},
      {"${LOGROOT}/tolvex", "/var/log/tolvex"},
      {"${LOGROOT}tolvex", "/var/logtolvex"},
      {"$LOGROOTtolvex", ""},  // the whole word is the name, and it is unset
      {"/a/$UNSET/b", "/a//b"},
      {"$A_1-$A_1", "x-x"},
      {"$1st", "onest"},
      {"${*}", "star"},
      {"$*x", "starx"},
      {"cost: 5$", "cost: 5$"},    // a trailing $ stays
      {"a$/b", "a$/b"},            // $ before no name stays
      {"a${}b", "ab"},             // malformed: dropped
      {"a${LOGROOT", "aLOGROOT"},  // unclosed: only "${" is dropped
      {"no refs", "no refs"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in, lookup), c.want) << c.in;
}

}  // namespace
}  // namespace tolvex::logger
