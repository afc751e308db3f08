/*
 * Tests StdioRelay through its pipes. Data is written into writeFd, or into descriptors 1 and 2
 * after Redirect, and read back with Next. The tests cover chunk size and order, dropping when
 * nobody reads, how Next ends, Close while another holder keeps a write end open, and restoring
 * the standard descriptors.
 */
#include "agent/shared/plugin/stdio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::shared {
namespace {

class NullLogger final : public FrameworkLogger {
 public:
  void Log(Level, std::string_view, const KeyValues&, base::SourceLocation) override {}
};

// Loops because write may take only part of the data. A failed write makes ASSERT_GT fail the
// test, but it returns only from WriteAll.
void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// Returns nullptr when Create fails, and each test checks for that before use.
std::unique_ptr<StdioRelay> NewRelay(size_t maxBuffered = 1 << 20) {
  auto relay = StdioRelay::Create(std::make_shared<NullLogger>(), maxBuffered);
  EXPECT_TRUE(relay.ok()) << relay.status();
  return relay.ok() ? *std::move(relay) : nullptr;
}

TEST(StdioRelayTest, RelaysEachStreamInChunksOfAtMost1024BytesInOrder) {
  auto relay = NewRelay();
  ASSERT_NE(relay, nullptr);
  relay->Start();
  std::string out(2500, 'o');
  // A repeating alphabet instead of a single letter, so chunks that were reordered or repeated
  // would make got differ from out.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  WriteAll(relay->writeFd(StdioRelay::Stream::kStdout), out);

  std::string got;
  // 2500 bytes need at least three chunks of at most 1024 bytes. A read may return less than that,
  // so the loop runs until the full total has arrived.
  while (got.size() < out.size()) {
    auto chunk = relay->Next(nullptr);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->stream, StdioRelay::Stream::kStdout);
    EXPECT_LE(chunk->data.size(), StdioRelay::kChunkSize);
    EXPECT_FALSE(chunk->data.empty());
    got += chunk->data;
  }
  EXPECT_EQ(got, out);

  WriteAll(relay->writeFd(StdioRelay::Stream::kStderr), "oops");
  auto err = relay->Next(nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->stream, StdioRelay::Stream::kStderr);
  EXPECT_EQ(err->data, "oops");
}

TEST(StdioRelayTest, AHostThatNeverReadsDoesNotStallTheWriters) {
  auto relay = NewRelay(/*maxBuffered=*/4096);
  ASSERT_NE(relay, nullptr);
  relay->Start();
  // Far more than a pipe holds: without dropping, the writes would block for good.
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 8; ++i) WriteAll(relay->writeFd(StdioRelay::Stream::kStderr), block);
  WriteAll(relay->writeFd(StdioRelay::Stream::kStderr), "last");
  // The newest bytes are kept; every byte was either relayed or counted as dropped.
  std::string tail;
  while (tail.size() < 4 || tail.substr(tail.size() - 4) != "last") {
    auto chunk = relay->Next(nullptr);
    ASSERT_TRUE(chunk.has_value());
    tail += chunk->data;
  }
  EXPECT_GT(relay->dropped(), 0u);
  // Nothing else is written, so the bytes returned plus the bytes dropped must account for all
  // 524,292.
  EXPECT_EQ(tail.size() + relay->dropped(), 8 * block.size() + 4);
}

TEST(StdioRelayTest, NextEndsOnEndStreamsOrCancellation) {
  auto relay = NewRelay();
  ASSERT_NE(relay, nullptr);
  relay->Start();
  // A cancel check that is already true ends Next before it waits at all.
  EXPECT_FALSE(relay->Next([] { return true; }).has_value());

  // The 50 ms delay makes Next start waiting first, so EndStreams has to wake a call that is
  // already waiting.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    relay->EndStreams();
  });
  EXPECT_FALSE(relay->Next(nullptr).has_value());
  ender.join();
  // And stays ended, data or not.
  WriteAll(relay->writeFd(StdioRelay::Stream::kStdout), "late");
  EXPECT_FALSE(relay->Next(nullptr).has_value());
}

TEST(StdioRelayTest, CloseReturnsWhileAnotherProcessStillHoldsTheWriteEnd) {
  auto relay = NewRelay();
  ASSERT_NE(relay, nullptr);
  relay->Start();
  // A child that inherited standard output keeps the pipe open after the relay's own copy is
  // closed: the readers never see its end.
  int held = ::dup(relay->writeFd(StdioRelay::Stream::kStdout));
  ASSERT_GE(held, 0);
  relay->Close();
  EXPECT_EQ(relay->writeFd(StdioRelay::Stream::kStdout), -1);
  EXPECT_FALSE(relay->Next(nullptr).has_value());
  ::close(held);
}

TEST(StdioRelayTest, RedirectTakesOverDescriptorsOneAndTwoUntilClose) {
  auto relay = NewRelay();
  ASSERT_NE(relay, nullptr);
  struct stat before1 {
  }, before2{}, after1{};
  ASSERT_EQ(::fstat(1, &before1), 0);
  ASSERT_EQ(::fstat(2, &before2), 0);
  // Redirect is called before Start, an order the relay allows.
  ASSERT_TRUE(relay->Redirect().ok());
  relay->Start();
  EXPECT_EQ(relay->writeFd(StdioRelay::Stream::kStdout), -1);
  WriteAll(1, "to stdout");
  WriteAll(2, "to stderr");
  std::vector<std::pair<StdioRelay::Stream, std::string>> got;
  // Two reader threads fill the queue, so the two chunks can come in either order; that is why the
  // match below is unordered.
  while (got.size() < 2) {
    auto chunk = relay->Next(nullptr);
    if (!chunk.has_value()) break;
    got.emplace_back(chunk->stream, chunk->data);
  }
  relay->Close();
  ASSERT_EQ(::fstat(1, &after1), 0);
  // The same inode means descriptor 1 again points at the file it had before Redirect.
  EXPECT_EQ(after1.st_ino, before1.st_ino) << "standard output is restored";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(
                       std::pair{StdioRelay::Stream::kStdout, std::string("to stdout")},
                       std::pair{StdioRelay::Stream::kStderr, std::string("to stderr")}));
}

}  // namespace
}  // namespace tolvex::shared
