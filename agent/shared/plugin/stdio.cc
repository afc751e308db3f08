/*
 * Implements StdioRelay. Create opens one pipe per stream plus an eventfd. Start runs one reader
 * thread per pipe, which cuts incoming data into chunks of at most kChunkSize bytes and queues
 * them under mu_, and Next hands the chunks out in queue order. Redirect swaps the pipes into
 * descriptors 1 and 2; Close undoes that, wakes the readers through the eventfd, joins them and
 * closes every descriptor.
 */
#include "agent/shared/plugin/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace tolvex::shared {
namespace {

absl::Status ErrnoError(std::string_view op, int err) {
  return absl::InternalError(absl::StrCat(std::string(op), ": ", std::strerror(err)));
}

// Setting fd to -1 after closing makes a second call a no-op, which Close relies on.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

StdioRelay::StdioRelay(std::shared_ptr<FrameworkLogger> log, size_t maxBuffered)
    : log_(std::move(log)), maxBuffered_(maxBuffered) {}

absl::StatusOr<std::unique_ptr<StdioRelay>> StdioRelay::Create(std::shared_ptr<FrameworkLogger> log,
                                                               size_t maxBuffered) {
  // If a pipe or the eventfd cannot be made, the early return destroys relay, and its destructor's
  // Close closes whatever was already opened.
  std::unique_ptr<StdioRelay> relay(new StdioRelay(std::move(log), maxBuffered));
  // Index 0 is standard output and index 1 standard error, the order that writeFd, Start, Redirect
  // and Close all use.
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    relay->readFd_[i] = fds[0];
    relay->writeFd_[i] = fds[1];
  }
  relay->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (relay->stopFd_ < 0) return ErrnoError("eventfd", errno);
  return relay;
}

StdioRelay::~StdioRelay() { Close(); }

int StdioRelay::writeFd(Stream stream) const { return writeFd_[stream == Stream::kStdout ? 0 : 1]; }

void StdioRelay::Start() {
  for (int i = 0; i < 2; ++i) {
    // Skips a reader that is already running or whose pipe Close has closed, so repeated calls
    // start nothing new.
    if (readers_[i].joinable() || readFd_[i] < 0) continue;
    Stream stream = i == 0 ? Stream::kStdout : Stream::kStderr;
    readers_[i] = std::thread([this, i, stream] { ReadLoop(readFd_[i], stream); });
  }
}

absl::Status StdioRelay::Redirect() {
  if (closed_ || writeFd_[0] < 0) return absl::FailedPreconditionError("stdio relay is closed");
  // Flushing first sends text still buffered in the C streams to the original targets instead of
  // into the pipes.
  std::fflush(stdout);
  std::fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    int target = i + 1;
    // The originals are copied to a descriptor of at least 3, marked close-on-exec, so the copies
    // neither collide with 0 to 2 nor pass to child processes.
    savedFd_[i] = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
    if (savedFd_[i] < 0) return ErrnoError("saving standard streams", errno);
  }
  for (int i = 0; i < 2; ++i) {
    // dup2 leaves descriptors 1 and 2 without close-on-exec, so child processes inherit the pipes'
    // write ends.
    if (::dup2(writeFd_[i], i + 1) < 0) return ErrnoError("replacing standard streams", errno);
  }
  // The pipes' write side now lives in descriptors 1 and 2 only.
  CloseFd(writeFd_[0]);
  CloseFd(writeFd_[1]);
  return absl::OkStatus();
}

void StdioRelay::ReadLoop(int fd, Stream stream) {
  char buf[kChunkSize];
  // Polling the pipe and the eventfd together lets Close stop the loop even while some writer
  // keeps the pipe open.
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_->Warn("error copying stdio data, stopping copy", {{"err", std::strerror(errno)}});
      return;
    }
    // The stop signal is checked before the data, so Close ends the loop even when bytes are still
    // waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Reading at most kChunkSize bytes at a time is what bounds every chunk.
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      log_->Warn("error copying stdio data, stopping copy", {{"err", std::strerror(errno)}});
      return;
    }
    // A read of zero means every write end of this pipe is closed.
    if (got == 0) {
      log_->Debug("stdio EOF, exiting copy loop");
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    chunks_.push_back(Chunk{stream, std::string(buf, static_cast<size_t>(got))});
    buffered_ += static_cast<size_t>(got);
    // Drops the oldest chunks until the total fits. For example, with maxBuffered_ at 4096, four
    // queued 1024-byte chunks plus a new one make 5120, so one chunk is dropped and 4096 bytes
    // stay.
    while (buffered_ > maxBuffered_ && !chunks_.empty()) {
      buffered_ -= chunks_.front().data.size();
      dropped_ += chunks_.front().data.size();
      chunks_.pop_front();
    }
    cv_.notify_all();
  }
}

// cancelled runs with mu_ held, so it must not call back into this relay.
std::optional<StdioRelay::Chunk> StdioRelay::Next(const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // ended_ is checked before the queue, so once the streams are ended, queued chunks are never
    // returned.
    if (ended_ || (cancelled && cancelled())) return std::nullopt;
    if (!chunks_.empty()) {
      Chunk chunk = std::move(chunks_.front());
      chunks_.pop_front();
      buffered_ -= chunk.data.size();
      return chunk;
    }
    // The 100 ms timeout lets cancelled be asked again even when no chunk arrives.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void StdioRelay::EndStreams() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void StdioRelay::Close() {
  if (closed_) return;
  closed_ = true;
  // Ending the streams first releases any Next still waiting before the readers are joined.
  EndStreams();
  std::fflush(stdout);
  std::fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    // Standard output and error are restored before the write ends close, so later writes to 1 and
    // 2 reach the originals.
    if (savedFd_[i] >= 0) ::dup2(savedFd_[i], i + 1);
    CloseFd(savedFd_[i]);
    CloseFd(writeFd_[i]);
  }
  // Child processes may still hold the write side, so the readers are told to stop instead of
  // waiting for the end of the pipes.
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    // Nothing ever reads the counter back, so the eventfd stays readable and both readers' polls
    // see it.
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
  for (auto& reader : readers_) {
    if (reader.joinable()) reader.join();
  }
  // The read ends close only after the readers are joined, so no reader polls a closed descriptor.
  CloseFd(readFd_[0]);
  CloseFd(readFd_[1]);
  CloseFd(stopFd_);
}

size_t StdioRelay::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

}  // namespace tolvex::shared
