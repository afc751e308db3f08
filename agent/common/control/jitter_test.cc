#include "agent/common/control/jitter.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::control {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Scripted draws that also keep the seeds.
class SeedRecordingRandom final : public base::Random {
 public:
  explicit SeedRecordingRandom(std::vector<int64_t> draws) : draws_(std::move(draws)) {}
  void Seed(int64_t seed) override { seeds.push_back(seed); }
  int64_t Int63n(int64_t n) override {
    bounds.push_back(n);
    int64_t v = next_ < draws_.size() ? draws_[next_++] : 0;
    return v % n;
  }
  std::vector<int64_t> seeds;
  std::vector<int64_t> bounds;

 private:
  std::vector<int64_t> draws_;
  size_t next_ = 0;
};

const base::TimePoint kNow = base::TimePoint(nanoseconds(1700000000123456789));

TEST(FullJitterSleepTest, BelowTwoNanosecondsSleepsOneWithoutDrawing) {
  for (base::Duration max : {nanoseconds(-5), nanoseconds(0), nanoseconds(1)}) {
    SeedRecordingRandom random({7});
    base::RecordingSleeper sleeper;
    base::FakeClock clock(kNow);
    EXPECT_EQ(FullJitterSleep(max, {&random, &sleeper, &clock}), nanoseconds(1));
    EXPECT_THAT(sleeper.Sleeps(), ElementsAre(nanoseconds(1)));
    EXPECT_TRUE(random.bounds.empty());
  }
}

TEST(FullJitterSleepTest, ReseedsWithTheTimeAndSleepsTheDrawWithZeroAsOne) {
  struct Case {
    int64_t draw;
    base::Duration want;
  } cases[] = {{0, nanoseconds(1)},
               {1, nanoseconds(1)},
               {2500000000, nanoseconds(2500000000)},
               {74999999999, nanoseconds(74999999999)}};
  for (const auto& c : cases) {
    SeedRecordingRandom random({c.draw});
    base::RecordingSleeper sleeper;
    base::FakeClock clock(kNow);
    EXPECT_EQ(FullJitterSleep(seconds(75), {&random, &sleeper, &clock}), c.want);
    EXPECT_THAT(random.seeds, ElementsAre(1700000000123456789));
    EXPECT_THAT(random.bounds, ElementsAre(75000000000));
    EXPECT_THAT(sleeper.Sleeps(), ElementsAre(c.want));
  }
}

TEST(FullJitterSleepTest, LogsTheJitterInGoForm) {
  SeedRecordingRandom random({2500000000});
  base::RecordingSleeper sleeper;
  base::FakeClock clock(kNow);
  ::testing::internal::CaptureStderr();
  FullJitterSleep(seconds(10), {&random, &sleeper, &clock});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(" jittering for 2.5s\n"));
}

TEST(DefaultJitterSleepTest, SleepsOneToNineWholeSeconds) {
  for (int64_t draw = 0; draw < 10; ++draw) {
    SeedRecordingRandom random({draw});
    base::RecordingSleeper sleeper;
    base::FakeClock clock(kNow);
    base::Duration want = seconds(draw == 0 ? 1 : draw);
    EXPECT_EQ(DefaultJitterSleep({&random, &sleeper, &clock}), want);
    EXPECT_THAT(random.seeds, ElementsAre(1700000000123456789));
    EXPECT_THAT(random.bounds, ElementsAre(10));
    EXPECT_THAT(sleeper.Sleeps(), ElementsAre(want));
  }
}

TEST(DefaultJitterSleepTest, TheSharedSourceStaysWithinBounds) {
  auto sleeper = std::make_shared<base::RecordingSleeper>();
  SetDefaultSleeper(sleeper);
  for (int i = 0; i < 50; ++i) DefaultJitterSleep();
  SetDefaultSleeper(nullptr);
  ASSERT_EQ(sleeper->Sleeps().size(), 50u);
  for (base::Duration d : sleeper->Sleeps()) {
    EXPECT_GE(d, seconds(1));
    EXPECT_LE(d, seconds(9));
    EXPECT_EQ(d % seconds(1), base::Duration::zero());
  }
}

TEST(DefaultJitterSleepTest, AReadyInterruptEndsTheSleepEarly) {
  base::ScriptedRandom random({9});
  base::FakeClock clock(kNow);
  base::ClockSleeper sleeper(clock);
  base::Signal stop;
  stop.Close();
  // Would wait 9 s on a clock that never moves unless the interrupt is honoured.
  EXPECT_EQ(DefaultJitterSleep({&random, &sleeper, &clock}, &stop), seconds(9));
}

}  // namespace
}  // namespace tolvex::control
