/*
 * Exercises Channel on one thread for order, capacity and close rules. It then uses threads for
 * blocked sends and receives, the capacity-0 rendezvous, and conservation of items under several
 * producers and consumers. Threaded tests write results to atomics that are read only after join,
 * so a missed wake-up shows as a hang rather than as a wrong value.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::base {
namespace {

TEST(ChannelTest, BufferedKeepsOrderAndCapacity) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  // TrySend returns false at once instead of blocking when both slots are taken.
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_TRUE(ch.Ready());
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_FALSE(ch.Ready());
}

TEST(ChannelTest, CloseFailsSendersAndDrainsReceivers) {
  Channel<std::string> ch(3);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Send("b"));
  ch.Close();
  ch.Close();  // harmless
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.Drained());
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_TRUE(ch.Drained());
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Ready());  // a closed channel never blocks a receiver
}

TEST(ChannelTest, FullSendWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  // This Send blocks until the main thread's first Receive frees the single slot. Receiving 2 next
  // shows the blocked item was queued after the freed one.
  std::thread sender([&] { sent = ch.Send(2); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, CloseReleasesBlockedSenderAndReceiver) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  std::atomic<int> send_result{-1};
  std::thread sender([&] { send_result = full.Send(2) ? 1 : 0; });

  Channel<int> empty(1);
  std::atomic<bool> got_nothing{false};
  std::thread receiver([&] { got_nothing = !empty.Receive().has_value(); });

  // Close must wake both the sender waiting for room and the receiver waiting for an item.
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  // The blocked send fails and its item 2 is dropped, while item 1, queued before the close, still
  // drains.
  EXPECT_EQ(send_result, 0);
  EXPECT_TRUE(got_nothing);
  EXPECT_EQ(full.Receive(), 1);  // queued before the close
  EXPECT_EQ(full.Receive(), std::nullopt);
}

TEST(ChannelTest, RendezvousSendCompletesWhenTaken) {
  Channel<std::unique_ptr<int>> ch(0);
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(1)));  // no buffer to hold it
  std::atomic<bool> sent{false};
  // Send returns only after Receive has taken the item; a move-only type shows the item is moved
  // through the channel.
  std::thread sender([&] { sent = ch.Send(std::make_unique<int>(42)); });
  auto got = ch.Receive();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, RendezvousSendFailedByCloseIsNeverDelivered) {
  FakeClock clock;
  Channel<int> ch(0);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(5) ? 1 : 0; });
  // The sender has offered its item once the channel turns ready.
  ASSERT_EQ(WaitAny(clock, {&ch}), 0);
  // Closing while the offer is queued but not yet taken drives the sender into its take-back path.
  ch.Close();
  sender.join();
  EXPECT_EQ(result, 0);
  // The send reported failure, so a receiver must not get the item.
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Drained());
}

TEST(ChannelTest, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(4);
  constexpr int kProducers = 4, kPerProducer = 500;
  std::vector<std::thread> producers, consumers;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Values run from 1 to 2000 with no overlap between producers; for example, producer 1 sends
      // 501 to 1000. The sum check below therefore catches a lost or duplicated item.
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
    });
  }
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Receive()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count, n);
  // For n = 2000 the expected sum is 2000 * 2001 / 2 = 2001000.
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

TEST(ChannelTest, RendezvousUnderLoadDeliversEachSuccessfulSendOnce) {
  Channel<int> ch(0);
  std::atomic<int> sent_ok{0}, received{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (ch.Send(i)) ++sent_ok;
      }
    });
  }
  std::thread receiver([&] {
    for (int i = 0; i < 300; ++i) {
      if (ch.Receive()) ++received;
    }
    // Senders still blocked at the close fail. The drain loop then collects any item whose send
    // was already counted as a success, so received must equal sent_ok exactly.
    ch.Close();
    while (ch.Receive()) ++received;
  });
  for (auto& t : senders) t.join();
  receiver.join();
  EXPECT_EQ(received, sent_ok);
  // Each of the first 300 receives completes one rendezvous, so at least 300 sends succeed.
  EXPECT_GE(sent_ok, 300);
}

}  // namespace
}  // namespace tolvex::base
