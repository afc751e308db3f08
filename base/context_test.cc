/*
 * Tests for Context, a tree of cancellation and deadlines driven by a FakeClock. Each test builds
 * contexts from Background, then moves the fake clock or calls Cancel, and checks Err, Done and
 * Deadline. The waiting tests run Wait or WaitFor on a second thread. They use AwaitWaiters so
 * that the clock only moves after that thread is blocked.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvex::base {
namespace {

using std::chrono::seconds;

// Copies the message into a std::string so EXPECT_EQ compares text against a literal.
std::string Text(const absl::Status& s) { return std::string(s.message()); }

TEST(ContextTest, BackgroundNeverEnds) {
  FakeClock clock;
  auto bg = Context::Background(clock);
  clock.Advance(std::chrono::hours(1000));
  EXPECT_TRUE(bg->Err().ok());
  EXPECT_FALSE(bg->Done());
  EXPECT_EQ(bg->Deadline(), std::nullopt);
  // Background keeps a reference to the given clock, and contexts derived from it read time
  // through that clock.
  EXPECT_EQ(&bg->clock(), &clock);
}

TEST(ContextTest, CancelGivesCanceledText) {
  FakeClock clock;
  auto ctx = Context::WithCancel(Context::Background(clock));
  EXPECT_FALSE(ctx->Done());
  ctx->Cancel();
  // A second Cancel must be harmless: Done stays true and the reason stays "context canceled".
  ctx->Cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(Text(ctx->Err()), "context canceled");
}

TEST(ContextTest, DeadlineGivesDeadlineText) {
  FakeClock clock;
  auto ctx = Context::WithTimeout(Context::Background(clock), seconds(10));
  // The deadline is fixed at creation from MonoNow, so it is now plus 10 s.
  EXPECT_EQ(ctx->Deadline(), clock.MonoNow() + seconds(10));
  clock.Advance(seconds(9));
  EXPECT_TRUE(ctx->Err().ok());
  // Reaching the deadline exactly (9 s + 1 s = 10 s) counts as expired, not only passing it.
  clock.Advance(seconds(1));
  EXPECT_EQ(ctx->Err().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(Text(ctx->Err()), "context deadline exceeded");
}

TEST(ContextTest, FirstReasonWins) {
  FakeClock clock;
  auto bg = Context::Background(clock);

  // Cancelled, then the deadline passes: still cancelled.
  auto a = Context::WithTimeout(bg, seconds(5));
  a->Cancel();
  clock.Advance(seconds(5));
  EXPECT_EQ(Text(a->Err()), "context canceled");

  // The deadline passes unobserved, then Cancel: the deadline came first.
  auto b = Context::WithTimeout(bg, seconds(5));
  // Err is not called between the advance and Cancel, so the deadline reason must come from the
  // clock time, not from which reason was observed first.
  clock.Advance(seconds(6));
  b->Cancel();
  EXPECT_EQ(Text(b->Err()), "context deadline exceeded");

  // A timeout already over when made.
  auto c = Context::WithTimeout(bg, seconds(-1));
  EXPECT_EQ(Text(c->Err()), "context deadline exceeded");
}

TEST(ContextTest, ParentEndsChildrenNotTheOtherWay) {
  FakeClock clock;
  auto root = Context::WithCancel(Context::Background(clock));
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, seconds(100));
  auto sibling = Context::WithCancel(root);

  // Cancelling a middle node ends its descendants, including a grandchild with its own 100 s
  // timeout. Its parent and its sibling keep running.
  child->Cancel();
  EXPECT_EQ(Text(grandchild->Err()), "context canceled");
  EXPECT_TRUE(root->Err().ok());
  EXPECT_TRUE(sibling->Err().ok());

  root->Cancel();
  EXPECT_EQ(Text(sibling->Err()), "context canceled");
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  FakeClock clock;
  const MonoTime start = clock.MonoNow();
  auto parent = Context::WithTimeout(Context::Background(clock), seconds(5));
  // A child's timeout cannot reach past its parent's deadline: 10 s is clamped to the parent's 5
  // s, while 2 s stays as it is.
  auto later = Context::WithTimeout(parent, seconds(10));
  auto earlier = Context::WithTimeout(parent, seconds(2));
  EXPECT_EQ(later->Deadline(), start + seconds(5));
  EXPECT_EQ(earlier->Deadline(), start + seconds(2));
  auto plain = Context::WithCancel(parent);
  EXPECT_EQ(plain->Deadline(), start + seconds(5));

  // At 5 s both the clamped child and the plain child report the deadline, because the parent's
  // deadline is what ends them.
  clock.Advance(seconds(5));
  EXPECT_EQ(Text(later->Err()), "context deadline exceeded");
  EXPECT_EQ(Text(plain->Err()), "context deadline exceeded");
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  FakeClock clock;
  auto parent = Context::WithCancel(Context::Background(clock));
  parent->Cancel();
  // A child of an already ended parent starts ended with the parent's reason, even though its own
  // 10 s have not run.
  auto child = Context::WithTimeout(parent, seconds(10));
  EXPECT_EQ(Text(child->Err()), "context canceled");

  auto expired = Context::WithTimeout(Context::Background(clock), seconds(1));
  clock.Advance(seconds(2));
  ASSERT_FALSE(expired->Err().ok());
  // The deadline reason also passes to a WithCancel child that is made after expiry.
  EXPECT_EQ(Text(Context::WithCancel(expired)->Err()), "context deadline exceeded");
}

TEST(ContextTest, DeadlineFollowsMonotonicTimeNotWallJumps) {
  for (Duration jump : {Duration(-std::chrono::hours(1)), Duration(std::chrono::hours(1))}) {
    FakeClock clock;
    auto ctx = Context::WithTimeout(Context::Background(clock), seconds(10));
    // The wall clock jumps an hour in either direction, yet expiry still happens after exactly 10
    // s of monotonic time.
    clock.JumpWall(jump);
    clock.Advance(seconds(9));
    EXPECT_TRUE(ctx->Err().ok()) << jump.count();
    clock.Advance(seconds(1));
    EXPECT_EQ(Text(ctx->Err()), "context deadline exceeded") << jump.count();
  }
}

TEST(ContextTest, EndlessTimeoutDoesNotOverflow) {
  FakeClock clock;
  // Adding Duration::max to now would overflow, so the deadline saturates at MonoTime::max and the
  // context stays live.
  auto ctx = Context::WithTimeout(Context::Background(clock), Duration::max());
  EXPECT_TRUE(ctx->Err().ok());
  EXPECT_EQ(ctx->Deadline(), MonoTime::max());
}

TEST(ContextTest, WaitEndsAtTheDeadline) {
  FakeClock clock;
  auto ctx = Context::WithTimeout(Context::Background(clock), seconds(30));
  std::thread t([&] { ctx->Wait(); });
  // Blocks until one thread is waiting on the fake clock, so Advance cannot run before Wait starts
  // and the wake-up itself is tested.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(30));
  t.join();
  EXPECT_EQ(Text(ctx->Err()), "context deadline exceeded");
}

TEST(ContextTest, ParentCancelWakesWaiterOnChild) {
  FakeClock clock;
  auto parent = Context::WithCancel(Context::Background(clock));
  auto child = Context::WithCancel(parent);
  std::atomic<int> ended{-1};
  // ended starts at -1 so a thread that never stored a result is told apart from true (1) and
  // false (0).
  std::thread t([&] { ended = child->WaitFor(seconds(60)) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Cancelling the parent must wake a waiter blocked on the child, and WaitFor returns true
  // because the context ended before its 60 s.
  parent->Cancel();
  t.join();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(Text(child->Err()), "context canceled");
}

TEST(ContextTest, WaitForReturnsFalseWhenTimeRunsOutFirst) {
  FakeClock clock;
  auto ctx = Context::WithCancel(Context::Background(clock));
  std::atomic<int> ended{-1};
  std::thread t([&] { ended = ctx->WaitFor(seconds(3)) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // After 3 s with no cancel, WaitFor returns false and the context still has no error.
  clock.Advance(seconds(3));
  t.join();
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(ctx->Err().ok());
}

TEST(ContextTest, ConcurrentCancelAndChildCreation) {
  FakeClock clock;
  // Repeated 200 times so Cancel and child creation get many chances to interleave in either
  // order.
  for (int i = 0; i < 200; ++i) {
    auto parent = Context::WithCancel(Context::Background(clock));
    std::vector<ContextPtr> children(50);
    std::thread maker([&] {
      for (auto& c : children) c = Context::WithCancel(parent);
    });
    // Cancel may run while the maker thread is partway through its loop, so some children are made
    // after the parent has ended.
    parent->Cancel();
    maker.join();
    // Whether made before or after the cancel, every child has ended.
    for (auto& c : children) EXPECT_EQ(Text(c->Err()), "context canceled");
  }
}

}  // namespace
}  // namespace tolvex::base
