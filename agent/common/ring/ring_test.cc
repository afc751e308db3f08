/*
 * Tests for RingChannel: a full ring drops its oldest items, Close drains the relay into Out()
 * before closing it, senders never wait on a missing consumer, per-sender order survives
 * concurrency, and a size below one ends the program. Close() is called before reading Len() or
 * draining so the relay has finished moving every sent item.
 */
#include "agent/common/ring/ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvex::ring {
namespace {

using ::testing::ElementsAre;

// Reads until Out() is closed and empty, so it returns only after Close() has run and the relay
// has exited.
std::vector<int> Drain(RingChannel<int>& ring) {
  std::vector<int> out;
  while (auto item = ring.Out().Receive()) out.push_back(*item);
  return out;
}

// Sends 1, 2 and 3 fill the three slots; 4 pushes out 1 and 5 pushes out 2, leaving 3, 4, 5.
TEST(RingChannelTest, FullRingKeepsTheNewestItemsOldestFirst) {
  auto ring = NewRingChannel<int>(3);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(ring->In().Send(i));
  ring->Close();
  EXPECT_EQ(ring->Len(), 3u);
  EXPECT_EQ(ring->Size(), 3);
  EXPECT_THAT(Drain(*ring), ElementsAre(3, 4, 5));
}

TEST(RingChannelTest, CloseClosesOutputAfterItsItems) {
  auto ring = NewRingChannel<int>(3);
  ASSERT_TRUE(ring->In().Send(1));
  ASSERT_TRUE(ring->In().Send(2));
  ring->Close();
  EXPECT_FALSE(ring->In().Send(3));
  EXPECT_EQ(ring->Out().Receive(), 1);
  EXPECT_EQ(ring->Out().Receive(), 2);
  EXPECT_EQ(ring->Out().Receive(), std::nullopt);
  EXPECT_TRUE(ring->Out().Drained());
}

TEST(RingChannelTest, SendersNeverWaitForConsumers) {
  // Many more wake-ups than room and no consumer: every send completes, and the ring keeps
  // only the latest.
  auto ring = NewRingChannel<int>(1);
  // With one slot each new item replaces the previous one, so after 1000 sends only 999 remains.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ring->In().Send(i));
  ring->Close();
  EXPECT_THAT(Drain(*ring), ElementsAre(999));
}

// Items from different senders may interleave or be dropped; only each sender's relative order is
// checked.
TEST(RingChannelTest, ConcurrentSendersAndConsumerKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kItems = 300;
  auto ring = NewRingChannel<int>(3);
  std::vector<int> received;
  std::thread consumer([&] { received = Drain(*ring); });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kItems; ++i) ring->In().Send(s * kItems + i);
    });
  }
  for (auto& t : senders) t.join();
  ring->Close();
  consumer.join();

  // Close keeps the last items in Out(), so the consumer sees at least one.
  ASSERT_FALSE(received.empty());
  std::vector<int> last(kSenders, -1);
  for (int v : received) {
    // Sender s sends s*300 to s*300+299, so integer division recovers s; for example 450 / 300 is
    // sender 1.
    int sender = v / kItems;
    EXPECT_GT(v, last[sender]) << "items of one sender out of order or repeated";
    last[sender] = v;
  }
}

TEST(RingChannelDeathTest, SizeZeroOrLessEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewRingChannel<int>(0), "invalid negative or empty size in NewRingChannel");
  EXPECT_DEATH(NewRingChannel<std::string>(-1), "invalid negative or empty size in NewRingChannel");
}

}  // namespace
}  // namespace tolvex::ring
