/*
 * Tests the jitter sleeps on a runtime with a fixed fake clock and a random source that replays
 * scripted draws and records each seed and bound. The sleeper records durations instead of
 * waiting. The cases check when a draw is taken, that the seed is the clock's nanosecond count,
 * that a zero draw becomes the smallest sleep, the log text, and that a closed interrupt ends a
 * wait on a clock that never moves.
 */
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
    // Once the script runs out the draw is 0. The modulo keeps any scripted value inside [0, n);
    // for example, 12 with n = 10 gives 2.
    int64_t v = next_ < draws_.size() ? draws_[next_++] : 0;
    return v % n;
  }
  std::vector<int64_t> seeds;
  std::vector<int64_t> bounds;

 private:
  std::vector<int64_t> draws_;
  size_t next_ = 0;
};

// Its nanosecond count since the epoch is the seed each jitter is expected to pass to Seed.
const base::TimePoint kNow = base::TimePoint(nanoseconds(1700000000123456789));

// A runtime on a fake clock at kNow with scripted draws and a recording sleeper.
struct Sources {
  explicit Sources(std::vector<int64_t> draws)
      : random(std::make_shared<SeedRecordingRandom>(std::move(draws))) {}
  std::shared_ptr<SeedRecordingRandom> random;
  std::shared_ptr<base::RecordingSleeper> sleeper = std::make_shared<base::RecordingSleeper>();
  base::FakeClock clock{kNow};
  // The runtime is declared last because members are initialised in declaration order, and it is
  // built from the three before it.
  base::Runtime runtime{clock, sleeper, random};
};

TEST(FullJitterSleepTest, BelowTwoNanosecondsSleepsOneWithoutDrawing) {
  // Negative, zero and one nanosecond all take the no-draw branch, so no bound is recorded even
  // though a draw is scripted.
  for (base::Duration max : {nanoseconds(-5), nanoseconds(0), nanoseconds(1)}) {
    Sources s({7});
    EXPECT_EQ(FullJitterSleep(max, s.runtime), nanoseconds(1));
    EXPECT_THAT(s.sleeper->Sleeps(), ElementsAre(nanoseconds(1)));
    EXPECT_TRUE(s.random->bounds.empty());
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
  // With max = 75 s, the bound given to Int63n is 75000000000 ns. The largest draw, 74999999999,
  // is slept unchanged, while draws 0 and 1 both become 1 ns.
  for (const auto& c : cases) {
    Sources s({c.draw});
    EXPECT_EQ(FullJitterSleep(seconds(75), s.runtime), c.want);
    EXPECT_THAT(s.random->seeds, ElementsAre(1700000000123456789));
    EXPECT_THAT(s.random->bounds, ElementsAre(75000000000));
    EXPECT_THAT(s.sleeper->Sleeps(), ElementsAre(c.want));
  }
}

TEST(FullJitterSleepTest, LogsTheJitterInGoForm) {
  Sources s({2500000000});
  ::testing::internal::CaptureStderr();
  FullJitterSleep(seconds(10), s.runtime);
  // A draw of 2500000000 ns is printed as "2.5s".
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(" jittering for 2.5s\n"));
}

TEST(DefaultJitterSleepTest, SleepsOneToNineWholeSeconds) {
  for (int64_t draw = 0; draw < 10; ++draw) {
    Sources s({draw});
    base::Duration want = seconds(draw == 0 ? 1 : draw);
    EXPECT_EQ(DefaultJitterSleep(s.runtime), want);
    EXPECT_THAT(s.random->seeds, ElementsAre(1700000000123456789));
    EXPECT_THAT(s.random->bounds, ElementsAre(10));
    EXPECT_THAT(s.sleeper->Sleeps(), ElementsAre(want));
  }
}

TEST(DefaultJitterSleepTest, ARealSourceSeededWithTheTimeStaysWithinBounds) {
  auto sleeper = std::make_shared<base::RecordingSleeper>();
  base::Runtime runtime(base::Clock::Real(), sleeper, std::make_shared<base::StdRandom>());
  // The draws are unscripted here, so only the bounds can be checked: each result is a whole
  // number of seconds from 1 to 9.
  for (int i = 0; i < 50; ++i) DefaultJitterSleep(runtime);
  ASSERT_EQ(sleeper->Sleeps().size(), 50u);
  for (base::Duration d : sleeper->Sleeps()) {
    EXPECT_GE(d, seconds(1));
    EXPECT_LE(d, seconds(9));
    EXPECT_EQ(d % seconds(1), base::Duration::zero());
  }
}

TEST(DefaultJitterSleepTest, AReadyInterruptEndsTheSleepEarly) {
  base::FakeClock clock(kNow);
  base::Runtime runtime(clock, std::make_shared<base::ClockSleeper>(clock),
                        std::make_shared<base::ScriptedRandom>(std::initializer_list<int64_t>{9}));
  base::Signal stop;
  // Closing before the call makes the interrupt ready at once. The returned value is still the 9 s
  // drawn, not the time actually slept.
  stop.Close();
  // Would wait 9 s on a clock that never moves unless the interrupt is honoured.
  EXPECT_EQ(DefaultJitterSleep(runtime, &stop), seconds(9));
}

}  // namespace
}  // namespace tolvex::control
