/*
 * Exercises Retry, RetryTaskPool, NoRetryPolicy and the retry-token helpers. Most tests build a
 * RetryPolicy from attempt-number lambdas through Policy, run Retry on a context built on a
 * FakeClock with a RecordingSleeper, and then check three things: how many attempts ran, which
 * attempt's response and error came back, and which waits the sleeper recorded. Operations run on
 * pool threads, not the test thread. So state they share with the test is atomic, or held by
 * shared_ptr when the attempt can outlive the Retry call. The pool tests use base::Signal objects
 * to hold tasks open and release them in a set order.
 */
#include "sdk/common/retry.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "base/sleeper.h"
#include "base/waitable.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

using std::chrono::seconds;

// A response that carries its attempt number, so a test can tell which attempt's response Retry
// handed back.
struct NumberedResponse : ZRIResponse {
  explicit NumberedResponse(int n) : number(n) {}
  int number;
};

// Gives -1 for a null response or one of another type, so a missing response fails the comparison
// instead of being dereferenced.
int NumberOf(const std::shared_ptr<ZRIResponse>& r) {
  auto* n = dynamic_cast<NumberedResponse*>(r.get());
  return n ? n->number : -1;
}

// Turns lambdas that see only the 1-based attempt number into a RetryPolicy, ignoring the response
// and error arguments.
RetryPolicy Policy(uint64_t attempts, std::function<bool(uint64_t)> retry,
                   std::function<base::Duration(uint64_t)> wait) {
  RetryPolicy p;
  p.MaximumNumberAttempts = attempts;
  p.ShouldRetryOperation = [retry](const ZRIResponse*, const absl::Status&, uint64_t n) {
    return retry(n);
  };
  p.NextDuration = [wait](const ZRIResponse*, const absl::Status&, uint64_t n) { return wait(n); };
  return p;
}

class RetryTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  // Waits are handed to this sleeper and read back through Sleeps(); the table test replaces it
  // per case so each case's list starts empty.
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  // The null logger makes Retry fall back to DefaultSdkLogger(), and the unset pool to
  // RetryTaskPool::Default().
  RetryOptions Options() { return RetryOptions{sleeper_, nullptr}; }
};

TEST_F(RetryTest, AttemptsAndRecordedWaits) {
  struct Case {
    std::string name;
    uint64_t max_attempts;
    int stop_after;  // the policy stops retrying after this attempt (0: never)
    int want_calls;
    std::vector<base::Duration> want_sleeps;
  };
  // The wait after attempt n is 2^(n-1) seconds, and no wait follows the last attempt. With 3
  // attempts and no stop, the waits are 1s and 2s. With stop_after 2, the policy answers 1<2 true
  // after attempt 1 and 2<2 false after attempt 2. With limit 0, only the policy ends the loop,
  // after attempt 6, leaving five waits from 1s to 16s.
  const std::vector<Case> cases = {
      {"no-retry policy makes one attempt", 1, 0, 1, {}},
      {"attempts run out", 3, 0, 3, {seconds(1), seconds(2)}},
      {"policy stops early", 4, 2, 2, {seconds(1)}},
      {"zero means no limit",
       0,
       6,
       6,
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)}},
  };
  for (const Case& c : cases) {
    // Options() reads sleeper_ when called, so the Retry below uses this fresh sleeper.
    sleeper_ = std::make_shared<base::RecordingSleeper>();
    // Atomic because the operation runs on a pool thread while the test thread reads the count.
    std::atomic<int> calls{0};
    RetryPolicy p = Policy(
        c.max_attempts,
        [&](uint64_t n) { return c.stop_after == 0 || static_cast<int>(n) < c.stop_after; },
        [](uint64_t n) { return base::Duration(seconds(1LL << (n - 1))); });
    OperationResult r = Retry(
        base::Context::Background(clock_),
        [&](const base::ContextPtr&) {
          int n = ++calls;
          return OperationResult{std::make_shared<NumberedResponse>(n),
                                 absl::UnavailableError("try " + std::to_string(n))};
        },
        p, Options());
    EXPECT_EQ(calls.load(), c.want_calls) << c.name;
    // Response and error both come from the final attempt, e.g. with 3 attempts: response number 3
    // and "try 3".
    EXPECT_EQ(NumberOf(r.response), c.want_calls) << c.name;
    EXPECT_EQ(Msg(r.error), "try " + std::to_string(c.want_calls)) << c.name;
    EXPECT_EQ(sleeper_->Sleeps(), c.want_sleeps) << c.name;
  }
}

TEST_F(RetryTest, NoRetryPolicy) {
  RetryPolicy p = NoRetryPolicy();
  EXPECT_EQ(p.MaximumNumberAttempts, 1u);
  EXPECT_FALSE(p.ShouldRetryOperation(nullptr, absl::UnknownError("x"), 1));
  EXPECT_EQ(p.NextDuration(nullptr, absl::OkStatus(), 1), base::Duration::zero());
}

TEST_F(RetryTest, AWaitWithoutASleeperEndsTheRetry) {
  int calls = 0;
  OperationResult r = Retry(
      base::Context::Background(clock_),
      [&](const base::ContextPtr&) {
        ++calls;
        return OperationResult{std::make_shared<NumberedResponse>(calls), absl::UnknownError("e")};
      },
      Policy(
          3, [](uint64_t) { return true; }, [](uint64_t) { return seconds(2); }),
      RetryOptions{});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(NumberOf(r.response), 1);
}

TEST_F(RetryTest, BackoffPastTheDeadlineEndsAtOnce) {
  // The deadline is 1s ahead and every wait is 2s, so now + 2s passes it right after attempt 1,
  // even though limit 0 would allow any number of attempts.
  base::ContextPtr ctx = base::Context::WithTimeout(base::Context::Background(clock_), seconds(1));
  int calls = 0;
  OperationResult r = Retry(
      ctx,
      [&](const base::ContextPtr&) {
        ++calls;
        return OperationResult{std::make_shared<NumberedResponse>(calls), absl::UnknownError("e")};
      },
      Policy(
          0, [](uint64_t) { return true; }, [](uint64_t) { return seconds(2); }),
      Options());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Msg(r.error), "now() + computed backoff duration exceeds request deadline");
  EXPECT_EQ(NumberOf(r.response), 1);
  // The deadline check comes before sleeping, so no wait reaches the sleeper.
  EXPECT_TRUE(sleeper_->Sleeps().empty());
}

TEST_F(RetryTest, CancellationReturnsAtOnceWithTheLastResponse) {
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background(clock_));
  // Shared with the attempt task, which outlives this call.
  auto second_attempt_started = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  auto task_done = std::make_shared<base::Signal>();
  auto attempts = std::make_shared<std::atomic<int>>(0);
  RetryPolicy p;
  p.MaximumNumberAttempts = 2;
  // The test relies on the policy still being consulted after attempt 2. Closing task_done there
  // marks that the abandoned loop got past that attempt after Retry had returned.
  p.ShouldRetryOperation = [task_done](const ZRIResponse*, const absl::Status&, uint64_t n) {
    if (n == 2) task_done->Close();
    return true;
  };
  p.NextDuration = [](const ZRIResponse*, const absl::Status&, uint64_t) {
    return base::Duration::zero();
  };
  // Cancels only once attempt 2 is running and blocked, so attempt 1 is the last completed
  // attempt.
  std::thread canceller([&] {
    second_attempt_started->Wait();
    ctx->Cancel();
  });
  OperationResult r = Retry(
      ctx,
      [attempts, second_attempt_started, release](const base::ContextPtr&) {
        // Attempt 1 returns at once; attempt 2 blocks on release, which the test closes only after
        // Retry has returned.
        int attempt = ++*attempts;
        if (attempt == 2) {
          second_attempt_started->Close();
          release->Wait();
        }
        return OperationResult{std::make_shared<NumberedResponse>(attempt),
                               absl::UnknownError("e")};
      },
      p, Options());
  canceller.join();
  EXPECT_EQ(Msg(r.error), "context canceled");
  // Attempt 2 never completed before the cancel, so Retry pairs ctx's error with attempt 1's
  // response.
  EXPECT_EQ(NumberOf(r.response), 1);
  // The attempt loop finishes in the background; its hand-off does not block.
  release->Close();
  task_done->Wait();
}

TEST_F(RetryTest, ExceptionBecomesAnError) {
  OperationResult r = Retry(
      base::Context::Background(clock_),
      [](const base::ContextPtr&) -> OperationResult { throw std::runtime_error("bad index"); },
      NoRetryPolicy(), Options());
  EXPECT_TRUE(
      Msg(r.error).starts_with("panicked while retrying operation. Panic was: bad index\nStack: "))
      << r.error;
  // The stack part is bounded: the whole message is at most 1024 characters longer than the fixed
  // prefix.
  EXPECT_LE(Msg(r.error).size(), std::string_view("panicked while retrying operation. Panic was: "
                                                  "bad index\nStack: ")
                                         .size() +
                                     1024);
}

TEST_F(RetryTest, UploadStylePolicyRetriesOnErrorsAndBadStatuses) {
  // Retry when there is an error or the status is outside 200..299; wait 2^(n-1) seconds.
  RetryPolicy p;
  p.MaximumNumberAttempts = 3;
  // An error always retries. Without one, a missing response or raw response counts as code 0,
  // which is outside 200..299 and so also retries.
  p.ShouldRetryOperation = [](const ZRIResponse* r, const absl::Status& e, uint64_t) {
    if (!e.ok()) return true;
    int code = r && r->HTTPResponse() ? r->HTTPResponse()->status_code : 0;
    return code < 200 || code > 299;
  };
  p.NextDuration = [](const ZRIResponse*, const absl::Status&, uint64_t n) {
    return base::Duration(seconds(1LL << (n - 1)));
  };
  // Attempt 1 gets 503 with no error, so the policy retries after a 2^0 = 1s wait. Attempt 2 gets
  // 200 and the policy stops, leaving one recorded wait.
  std::vector<int> statuses = {503, 200};
  int calls = 0;
  OperationResult r = Retry(
      base::Context::Background(clock_),
      [&](const base::ContextPtr&) {
        // The number is the zero-based call index, read before the next line increments calls.
        auto resp = std::make_shared<NumberedResponse>(calls);
        resp->RawResponse = std::make_shared<HttpResponse>();
        resp->RawResponse->status_code = statuses[calls++];
        return OperationResult{resp, absl::OkStatus()};
      },
      p, Options());
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.response->HTTPResponse()->status_code, 200);
  EXPECT_EQ(sleeper_->Sleeps(), std::vector<base::Duration>{seconds(1)});
}

TEST_F(RetryTest, AHungAttemptDoesNotHoldUpAnotherRetry) {
  base::Signal started;
  base::Signal release;
  OperationResult hung_result;
  RetryTaskPool pool(1);
  RetryOptions options = Options();
  options.pool = &pool;
  // Runs on its own thread because this Retry does not return until release is closed.
  std::thread hung([&] {
    hung_result = Retry(
        base::Context::Background(clock_),
        [&](const base::ContextPtr&) {
          started.Close();
          release.Wait();
          return OperationResult{std::make_shared<NumberedResponse>(1), absl::OkStatus()};
        },
        NoRetryPolicy(), options);
  });
  started.Wait();
  // The hung attempt holds the pool's only thread and none is idle. The pool must start another
  // thread for this Retry, so this call returns while the first one still waits.
  OperationResult r = Retry(
      base::Context::Background(clock_),
      [](const base::ContextPtr&) {
        return OperationResult{std::make_shared<NumberedResponse>(2), absl::OkStatus()};
      },
      NoRetryPolicy(), options);
  EXPECT_EQ(NumberOf(r.response), 2);
  release.Close();
  hung.join();
  // hung_result is written on the other thread and read only after join.
  EXPECT_EQ(NumberOf(hung_result.response), 1);
}

TEST(RetryTaskPoolTest, EveryBlockedTaskGetsAThreadAndThePoolWaitsForThemWhenDestroyed) {
  constexpr int kTasks = 3;
  base::Signal release;
  // unique_ptr keeps each Signal at a fixed address while the vector grows; the tasks capture raw
  // pointers to them.
  std::vector<std::unique_ptr<base::Signal>> started;
  std::atomic<int> finished{0};
  {
    RetryTaskPool pool(1);
    for (int i = 0; i < kTasks; ++i) {
      started.push_back(std::make_unique<base::Signal>());
      pool.Submit([&, s = started.back().get()] {
        s->Close();
        release.Wait();
        ++finished;
      });
    }
    for (auto& s : started) s->Wait();
    // max_idle 1 does not cap running threads: each blocked task found no idle thread and got a
    // new one.
    EXPECT_EQ(pool.Threads(), static_cast<size_t>(kTasks));
    // The pool's destructor at the closing brace waits for all three tasks, so finished is 3 when
    // read below.
    release.Close();
  }
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(RetryTaskPoolTest, AnOpenSSLErrorOfOneTaskDoesNotReachTheNextOnTheSameThread) {
  RetryTaskPool pool(1);
  // Submits fn and waits for it, so the tasks run strictly one after another.
  auto run = [&pool](std::function<void()> fn) {
    auto done = std::make_shared<base::Signal>();
    pool.Submit([fn, done] {
      fn();
      done->Close();
    });
    done->Wait();
  };
  std::thread::id first;
  run([&] {
    first = std::this_thread::get_id();
    // Leaves an error on this thread's OpenSSL error queue.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  });
  // A later task lands on the same (idle) thread as soon as that thread is back in the pool.
  bool same_thread = false;
  // A task reuses the first thread only if that thread is back in the idle set before the Submit;
  // otherwise a new thread is started, hence up to 200 tries.
  for (int i = 0; i < 200 && !same_thread; ++i) {
    unsigned long pending = 0;
    run([&] {
      same_thread = std::this_thread::get_id() == first;
      pending = ERR_peek_error();
    });
    if (same_thread) {
      // On a reused thread, the pool must have left no OpenSSL error from the earlier task.
      EXPECT_EQ(pending, 0u);
    }
  }
  EXPECT_TRUE(same_thread);
}

// A Retry whose context ends returns at once and leaves its attempt to finish on the default
// pool. When the process exits meanwhile, the attempt still finds OpenSSL usable: the exit waits
// for it before OpenSSL's clean-up. (Without that wait the process ends first: the attempt
// never prints, or touches OpenSSL's freed state.)
TEST(RetryTaskPoolDeathTest, AnAttemptStillRunningAtExitFinishesBeforeOpenSSLsCleanUp) {
  // The threadsafe style runs the death test in a freshly started process, which suits a statement
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs the exit handlers while the attempt is still sleeping. The expected stderr line
  // appears only if the default pool's exit drain lets the attempt finish its digest first.
  EXPECT_EXIT(
      {
        base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
        base::Signal started;
        std::thread canceller([&] {
          started.Wait();
          ctx->Cancel();
        });
        RetryOptions options;
        options.sleeper = std::make_shared<base::RecordingSleeper>();
        Retry(
            ctx,
            [&](const base::ContextPtr& c) {
              started.Close();
              // Returns once the cancellation reaches the attempt's context, so the work below
              // runs after Retry has returned.
              c->Wait();
              // Still working when the process begins to exit.
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              unsigned char digest[32];
              unsigned int len = 0;
              const bool ok = EVP_Digest("x", 1, digest, &len, EVP_sha256(), nullptr) == 1;
              // EXPECT_EXIT matches this line on stderr; the flush pushes it out before the
              // process ends.
              std::fprintf(stderr, "attempt finished: %s\n", ok ? "digest ok" : "digest failed");
              std::fflush(stderr);
              return OperationResult{nullptr, absl::OkStatus()};
            },
            NoRetryPolicy(), options);
        canceller.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "attempt finished: digest ok");
}

TEST(RetryTokenTest, LengthAndAlphabet) {
  for (int i = 0; i < 50; ++i) {
    std::string token = RetryToken();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(
        token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
        std::string::npos)
        << token;
  }
  // Index i picks the i-th character of a-z, 0-9, A-Z.
  base::ScriptedRandom scripted({0, 25, 26, 35, 36, 61});
  // Indexes 0, 25, 26, 35, 36, 61 are the first and last of each range: a, z, 0, 9, A, Z.
  EXPECT_EQ(RetryToken(scripted).substr(0, 6), "az09AZ");
}

TEST(RetryTokenTest, FillOnlyWhenEmpty) {
  std::optional<std::string> absent;
  FillRetryToken(absent);
  EXPECT_EQ(absent->size(), 32u);
  std::optional<std::string> empty = std::string();
  FillRetryToken(empty);
  EXPECT_EQ(empty->size(), 32u);
  // A non-empty token is kept as given.
  std::optional<std::string> given = std::string("mine");
  FillRetryToken(given);
  EXPECT_EQ(given, "mine");
}

}  // namespace
}  // namespace tolvex::sdk
