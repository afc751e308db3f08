/*
 * Tests the breaker and its registry against a fake clock and a random source that draws a fixed
 * distance from the top of its range. Most tests build breakers through a registry that supplies
 * both, so every open period carries 59 seconds of jitter. Time is advanced in whole steps and in
 * one-tick steps to probe the strict expiry comparisons. Expected error texts are rebuilt with the
 * C library's localtime and strftime, so they check FormatBreakerTime independently. Concurrency
 * tests hold calls inside Execute with signals, to keep half-open slots taken or to let a call
 * outlive its generation.
 */
#include "agent/common/circuitbreaker/breaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/common/circuitbreaker/breakers.h"
#include "base/waitable.h"
#include "testing_util/log_capture.h"

namespace tolvex::circuitbreaker {
namespace {

using base::Duration;
using base::TimePoint;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// One unit of base::Duration, used to step just past an expiry because expiries compare strictly.
constexpr Duration kTick(1);

// Draws a fixed offset from the top of the requested range and records the bounds asked for.
class FixedRandom final : public base::Random {
 public:
  explicit FixedRandom(int64_t fromTop) : fromTop_(fromTop) {}
  void Seed(int64_t) override {}
  // Records the bound, then returns n - 1 - fromTop: with fromTop 0 and n 60 it returns 59, with
  // fromTop 59 it returns 0.
  int64_t Int63n(int64_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    bounds_.push_back(n);
    return n - 1 - fromTop_;
  }
  std::vector<int64_t> bounds() {
    std::lock_guard<std::mutex> lock(mu_);
    return bounds_;
  }

 private:
  const int64_t fromTop_;
  std::mutex mu_;
  std::vector<int64_t> bounds_;
};

// The expected text of a breaker time, worked out with the C library.
std::string LocalText(TimePoint t) {
  // Truncates to whole seconds to match the seconds-only format.
  std::time_t secs = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

absl::StatusOr<int> Fail(const char* text = "imds down") { return absl::UnavailableError(text); }
absl::StatusOr<int> Succeed() { return 1; }

class BreakerTest : public ::testing::Test {
 protected:
  void Fails(CircuitBreaker& cb, int n) {
    for (int i = 0; i < n; ++i) {
      // Getting the call's own error back shows the breaker admitted it; a refusal would carry the
      // breaker's message instead.
      EXPECT_EQ(cb.Execute([] { return Fail(); }).status().message(), "imds down");
    }
  }
  // Whether the breaker refuses a call (the call must then not run).
  absl::Status Refusal(CircuitBreaker& cb) {
    bool called = false;
    absl::StatusOr<int> r = cb.Execute([&] {
      called = true;
      return Succeed();
    });
    // The call ran, so it was admitted: OK here means not refused, whatever the call returned.
    if (called) return absl::OkStatus();
    return r.status();
  }

  testing_util::LogCapture log_;
  base::FakeClock clock_;
  FixedRandom maxJitter_{0};  // always 59 seconds
  // Declared after the clock and random source, so it is built after them and destroyed before
  // them, while holding references to both.
  CircuitBreakers registry_{clock_, maxJitter_};
};

TEST_F(BreakerTest, DefaultBreakerOpensAtTheThirdFailureForThirtyMinutesPlusJitter) {
  auto cb = registry_.GetDefaultCircuitBreaker("fastPoolIMDS");
  // Default settings trip at more than 2 consecutive failures, so two failures leave the breaker
  // closed and the third opens it.
  Fails(*cb, 2);
  EXPECT_EQ(cb->State(), State::kClosed);
  EXPECT_THAT(log_.Containing("is ready to trip"), IsEmpty());
  Fails(*cb, 1);
  EXPECT_EQ(cb->State(), State::kOpen);
  EXPECT_THAT(log_.Containing("circuitbreaker:[fastPoolIMDS] is ready to trip"), SizeIs(1));
  EXPECT_THAT(maxJitter_.bounds(), ElementsAre(60));  // whole seconds 0 to 59

  absl::Status refused = Refusal(*cb);
  EXPECT_EQ(refused.code(), absl::StatusCode::kUnavailable);
  // 30-minute timeout plus the 59 seconds drawn by maxJitter_, shown in local time.
  EXPECT_EQ(refused.message(),
            "circuitbreaker:[fastPoolIMDS] is open, last err:imds down, "
            "next attempt at:" +
                LocalText(clock_.Now() + minutes(30) + seconds(59)));
  EXPECT_EQ(cb->OpenError().message(), refused.message());
}

TEST_F(BreakerTest, OpenPeriodWithTheSmallestJitterIsThirtyMinutes) {
  FixedRandom minJitter(59);  // draws 0
  CircuitBreakers registry(clock_, minJitter);
  auto cb = registry.GetDefaultCircuitBreaker("fastPoolIMDS");
  Fails(*cb, 3);
  // With a zero draw, exactly 30 minutes lands on the expiry itself, which is not yet past.
  clock_.Advance(minutes(30));
  EXPECT_EQ(cb->State(), State::kOpen);  // the open period ends strictly after its expiry
  clock_.Advance(kTick);
  EXPECT_EQ(cb->State(), State::kHalfOpen);
}

TEST_F(BreakerTest, HalfOpenAdmitsTwoTrialCallsAndClosesAfterTwoSuccesses) {
  auto cb = registry_.GetDefaultCircuitBreaker("fastPoolIMDS");
  Fails(*cb, 3);
  // 30 minutes plus 59 seconds of jitter plus one tick moves just past the expiry.
  clock_.Advance(minutes(30) + seconds(59) + kTick);
  ASSERT_EQ(cb->State(), State::kHalfOpen);

  base::Signal release;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // Each trial reports that it is inside the call and then blocks, so both half-open slots stay
  // taken.
  auto trial = [&] {
    return cb->Execute([&]() -> absl::StatusOr<int> {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++inside;
        cv.notify_all();
      }
      release.Wait();
      return 1;
    });
  };
  std::vector<absl::StatusOr<int>> results(2, absl::UnknownError(""));
  std::thread first([&] { results[0] = trial(); });
  std::thread second([&] { results[1] = trial(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits until both trials are admitted and running before probing with a third call.
    ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return inside == 2; }));
  }
  absl::Status refused = Refusal(*cb);
  EXPECT_EQ(refused.message(),
            "circuitbreaker:[fastPoolIMDS] too many requests. next attempt at:0001/01/01 00:00:00");
  release.Close();
  first.join();
  second.join();
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  EXPECT_EQ(cb->State(), State::kClosed);
  // The two successes closed the breaker into a new generation with cleared counts.
  EXPECT_EQ(cb->Counts(), Counts{});
}

TEST_F(BreakerTest, FailureWhileHalfOpenOpensAgainForANewPeriod) {
  auto cb = registry_.GetDefaultCircuitBreaker("fastPoolIMDS");
  Fails(*cb, 3);
  // An hour is past any open period, which lasts at most 30 minutes 59 seconds.
  clock_.Advance(hours(1));
  ASSERT_EQ(cb->State(), State::kHalfOpen);
  EXPECT_TRUE(cb->Execute([] { return Fail("still down"); }).status().message() == "still down");
  EXPECT_EQ(cb->State(), State::kOpen);
  // The new open period runs from the current time, and the half-open failure becomes the last
  // error.
  EXPECT_EQ(Refusal(*cb).message(),
            "circuitbreaker:[fastPoolIMDS] is open, last err:still down, next attempt at:" +
                LocalText(clock_.Now() + minutes(30) + seconds(59)));
}

TEST_F(BreakerTest, OutcomeOfACallFromAnEarlierGenerationIsIgnored) {
  auto cb = registry_.GetDefaultCircuitBreaker("fastPoolIMDS");
  base::Signal release;
  base::Signal admitted;
  absl::StatusOr<int> late = 0;
  // The call is admitted in the first closed generation and held until the breaker has moved
  // through open into half-open.
  std::thread caller([&] {
    late = cb->Execute([&] {
      admitted.Close();
      release.Wait();
      return Fail("late failure");
    });
  });
  ASSERT_TRUE(admitted.WaitFor(seconds(20)));
  // Three failures from this thread trip the breaker while the held call, counted only as a
  // request, is still running.
  Fails(*cb, 3);  // open: a new generation
  clock_.Advance(hours(1));
  ASSERT_EQ(cb->State(), State::kHalfOpen);  // and another one

  release.Close();
  caller.join();
  EXPECT_EQ(late.status().message(), "late failure");  // passed through unchanged
  // A half-open breaker opens at its first failure; this one came from the closed generation.
  EXPECT_EQ(cb->State(), State::kHalfOpen);
  // The stale failure left the half-open counts untouched.
  EXPECT_EQ(cb->Counts(), Counts{});
  // Two successes, the default MaxRequests, close it.
  EXPECT_TRUE(cb->Execute([] { return Succeed(); }).ok());
  EXPECT_TRUE(cb->Execute([] { return Succeed(); }).ok());
  EXPECT_EQ(cb->State(), State::kClosed);
}

TEST_F(BreakerTest, QuietIntervalClearsTheCountsWhileClosed) {
  // Two failures, a quiet period, then one more: the third trips only if the first two are still
  // in the same 2-hour generation.
  struct Case {
    Duration quiet;
    State after;
  } cases[] = {
      {hours(2) + kTick, State::kClosed},  // counts were cleared
      {hours(2), State::kOpen},            // the generation ends strictly after its expiry
      {hours(1), State::kOpen},
  };
  for (const Case& c : cases) {
    // A fresh registry per case gives a breaker whose generation starts at the current fake time,
    // since the clock keeps advancing across cases.
    CircuitBreakers registry(clock_, maxJitter_);
    auto cb = registry.GetDefaultCircuitBreaker("pollish");
    Fails(*cb, 2);
    clock_.Advance(c.quiet);
    Fails(*cb, 1);
    EXPECT_EQ(cb->State(), c.after) << c.quiet.count();
  }
}

TEST_F(BreakerTest, WithJitterDisabledTheOpenPeriodIsExactlyTheTimeout) {
  Settings s;
  s.Name = "exact";
  s.Timeout = minutes(10);
  s.JitterDisabled = true;
  // Trips at the first failure, so a single call opens the breaker.
  s.ReadyToTrip = [](const Counts& c) { return c.ConsecutiveFailures >= 1; };
  s.Clock = &clock_;
  // Supplied but expected to go unused, which the empty bounds check below confirms.
  s.Random = &maxJitter_;
  CircuitBreaker cb(s);
  Fails(cb, 1);
  EXPECT_EQ(cb.OpenError().message(),
            "circuitbreaker:[exact] is open, last err:imds down, "
            "next attempt at:" +
                LocalText(clock_.Now() + minutes(10)));
  clock_.Advance(minutes(10));
  EXPECT_EQ(cb.State(), State::kOpen);
  clock_.Advance(kTick);
  EXPECT_EQ(cb.State(), State::kHalfOpen);
  EXPECT_THAT(maxJitter_.bounds(), IsEmpty());
}

TEST_F(BreakerTest, UnsetSettingsTakeTheirDefaults) {
  Settings s;
  s.Name = "defaults";
  s.JitterDisabled = true;
  // A negative interval and timeout count as unset: no interval and a 60-second timeout.
  s.Interval = -hours(1);
  s.Timeout = -seconds(5);
  s.Clock = &clock_;
  CircuitBreaker cb(s);
  // Five consecutive failures do not exceed the default threshold of 5.
  Fails(cb, 5);
  EXPECT_EQ(cb.State(), State::kClosed);  // trips at more than 5 consecutive failures
  clock_.Advance(hours(24));              // no interval: counts are kept
  Fails(cb, 1);
  EXPECT_EQ(cb.State(), State::kOpen);
  // 60 seconds plus one tick moves past the default open period.
  clock_.Advance(seconds(60) + kTick);  // timeout 60 seconds
  EXPECT_EQ(cb.State(), State::kHalfOpen);
  base::Signal admitted;
  base::Signal release;
  std::thread trial([&] {
    EXPECT_TRUE(cb.Execute([&] {
                    admitted.Close();
                    release.Wait();
                    return Succeed();
                  }).ok());
  });
  // One trial call at a time (maximum requests 0 becomes 1).
  ASSERT_TRUE(admitted.WaitFor(seconds(20)));
  // MaxRequests became 1, so a second caller while the first trial runs is refused.
  EXPECT_THAT(std::string(Refusal(cb).message()), StartsWith("circuitbreaker:[defaults] too many"));
  release.Close();
  trial.join();
  EXPECT_EQ(cb.State(), State::kClosed);
}

TEST_F(BreakerTest, ResultBasedTimeoutSeesEveryResult) {
  std::vector<std::string> seen;
  Settings s;
  s.Name = "pollCommand";
  s.JitterDisabled = true;
  s.Clock = &clock_;
  // Trips at the second consecutive failure, so the 404 call opens the breaker with the 2-hour
  // timeout its own result just set.
  s.ReadyToTrip = [](const Counts& c) { return c.ConsecutiveFailures > 1; };
  // Records each result it sees; NotFound asks for a 2-hour open period and anything else for the
  // 60-second default.
  s.SetTimeoutOnResult = TimeoutOnResult<int>([&](const absl::StatusOr<int>& r) -> Duration {
    seen.push_back(r.ok() ? std::to_string(*r) : std::string(r.status().message()));
    if (!r.ok() && r.status().code() == absl::StatusCode::kNotFound) return hours(2);
    return Duration::zero();  // 60 seconds
  });
  CircuitBreaker cb(s);
  EXPECT_EQ(*cb.Execute([] { return absl::StatusOr<int>(42); }), 42);
  cb.Execute([] { return Fail("timeout"); }).IgnoreError();
  cb.Execute([]() -> absl::StatusOr<int> { return absl::NotFoundError("404"); }).IgnoreError();
  EXPECT_THAT(seen, ElementsAre("42", "timeout", "404"));
  EXPECT_EQ(cb.State(), State::kOpen);
  EXPECT_THAT(std::string(cb.OpenError().message()),
              ::testing::EndsWith(LocalText(clock_.Now() + hours(2))));

  // A refused call does not reach the result-based timeout.
  EXPECT_FALSE(Refusal(cb).ok());
  // The refusal returned before any call ran, so the hook still saw only three results.
  EXPECT_THAT(seen, SizeIs(3));
  // A result of another type counts as a zero answer: 60 seconds.
  clock_.Advance(hours(2) + kTick);
  // A StatusOr<string> result does not match TimeoutOnResult<int>, so the hook answers zero and
  // the open period becomes 60 seconds.
  cb.Execute([]() -> absl::StatusOr<std::string> {
      return absl::InternalError("x");
    }).IgnoreError();
  EXPECT_THAT(std::string(cb.OpenError().message()),
              ::testing::EndsWith(LocalText(clock_.Now() + seconds(60))));
}

TEST_F(BreakerTest, StateChangesAreReported) {
  std::vector<std::string> changes;
  Settings s;
  s.Name = "hooked";
  s.JitterDisabled = true;
  s.Timeout = seconds(30);
  s.ReadyToTrip = [](const Counts& c) { return c.ConsecutiveFailures >= 1; };
  s.OnStateChange = [&](const std::string& name, State from, State to) {
    changes.push_back(name + ":" + StateString(from) + "->" + StateString(to));
  };
  s.Clock = &clock_;
  CircuitBreaker cb(s);
  Fails(cb, 1);
  // 31 seconds passes the 30-second timeout; admitting the call turns the breaker half-open, and
  // its success closes it with MaxRequests normalised to 1.
  clock_.Advance(seconds(31));
  EXPECT_TRUE(cb.Execute([] { return Succeed(); }).ok());
  EXPECT_THAT(changes, ElementsAre("hooked:closed->open", "hooked:open->halfOpen",
                                   "hooked:halfOpen->closed"));
}

TEST_F(BreakerTest, FatalErrorCountsAsAFailureIsLoggedAndRaisedAgain) {
  Settings s;
  s.Name = "fragile";
  s.JitterDisabled = true;
  s.ReadyToTrip = [](const Counts& c) { return c.ConsecutiveFailures >= 1; };
  s.Clock = &clock_;
  CircuitBreaker cb(s);
  // The exception passes through Execute to the caller.
  EXPECT_THROW(
      (void)cb.Execute([]() -> absl::StatusOr<int> { throw std::runtime_error("kaboom"); }),
      std::runtime_error);
  // onFatal counted the failure, which met the one-failure trip rule.
  EXPECT_EQ(cb.State(), State::kOpen);
  auto messages = log_.Messages();
  auto it = std::find(messages.begin(), messages.end(),
                      "fatal error kaboom in fragile Execute will panic");
  ASSERT_NE(it, messages.end());
  ASSERT_NE(it + 1, messages.end());  // the stack trace follows
  EXPECT_FALSE((it + 1)->empty());
}

TEST(StateTest, Names) {
  EXPECT_EQ(StateString(State::kClosed), "closed");
  EXPECT_EQ(StateString(State::kHalfOpen), "halfOpen");
  EXPECT_EQ(StateString(State::kOpen), "open");
  // A value outside the enum gets the fallback text with its number.
  EXPECT_EQ(StateString(static_cast<State>(7)), "unknown state: 7");
}

TEST(FormatBreakerTimeTest, LocalTimeAndTheZeroTime) {
  EXPECT_EQ(FormatBreakerTime(std::nullopt), "0001/01/01 00:00:00");
  // The 900 milliseconds are dropped by the seconds-only format.
  TimePoint t = TimePoint(seconds(1700000000)) + std::chrono::milliseconds(900);
  EXPECT_EQ(FormatBreakerTime(t), LocalText(t));
}

TEST(CircuitBreakersTest, OneBreakerPerNameEvenWhenAskedConcurrently) {
  base::FakeClock clock;
  FixedRandom random{0};
  CircuitBreakers registry(clock, random);
  std::vector<std::shared_ptr<CircuitBreaker>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Eight threads race through GetOrCreate; the registry lock lets only the first one create the
    // breaker.
    threads.emplace_back([&, i] { got[i] = registry.GetDefaultCircuitBreaker("shared"); });
  }
  for (auto& t : threads) t.join();
  for (auto& cb : got) EXPECT_EQ(cb, got[0]);
  EXPECT_EQ(registry.Get("shared"), got[0]);
  EXPECT_EQ(registry.Get("missing"), nullptr);
  EXPECT_NE(registry.GetDefaultCircuitBreaker("other"), got[0]);

  // An existing breaker is returned as it is, whatever the settings.
  Settings s;
  s.Name = "shared";
  s.MaxRequests = 9;
  // MaxRequests 9 is ignored because a breaker with this name already exists.
  EXPECT_EQ(registry.GetOrCreate(s), got[0]);
  EXPECT_EQ(got[0]->Name(), "shared");
}

}  // namespace
}  // namespace tolvex::circuitbreaker
