// The stdio relay: two pipes that take the place of the process's standard output and error
// while the plugin serves, and two reader threads that hand what is written to them, in chunks
// of at most 1,024 bytes, to the host's StreamStdio calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "agent/shared/plugin/framework_log.h"

namespace tolvex::shared {

class StdioRelay {
 public:
  enum class Stream { kStdout = 1, kStderr = 2 };
  struct Chunk {
    Stream stream;
    std::string data;
  };
  static constexpr size_t kChunkSize = 1024;

  // Creates the two pipes. Chunks wait for a reader up to `maxBuffered` bytes; beyond that the
  // oldest are dropped, so that a host that never asks for them cannot stall the writers.
  static absl::StatusOr<std::unique_ptr<StdioRelay>> Create(std::shared_ptr<FrameworkLogger> log,
                                                            size_t maxBuffered = 1 << 20);
  // Close().
  ~StdioRelay();
  StdioRelay(const StdioRelay&) = delete;
  StdioRelay& operator=(const StdioRelay&) = delete;

  // The write ends, for whoever writes into the relay without Redirect (tests); -1 after
  // Redirect or Close.
  int writeFd(Stream stream) const;

  // Starts the two reader threads. Once.
  void Start();
  // Puts the write ends in the place of descriptors 1 and 2 (after flushing the C streams),
  // keeping the originals for Close. Once, before or after Start.
  absl::Status Redirect();
  // The next chunk in the order the readers took them; waits until there is one. Returns
  // nullopt once EndStreams or Close was called, or when `cancelled` (asked about every
  // 100 ms) says so.
  std::optional<Chunk> Next(const std::function<bool()>& cancelled);
  // Ends every Next, now and later; the readers carry on.
  void EndStreams();
  // Puts the original descriptors 1 and 2 back (if redirected), closes the write ends and
  // stops the readers; what is still unread is dropped. Idempotent.
  void Close();

  // Bytes dropped because nobody took them in time.
  size_t dropped() const;

 private:
  StdioRelay(std::shared_ptr<FrameworkLogger> log, size_t maxBuffered);
  void ReadLoop(int fd, Stream stream);

  const std::shared_ptr<FrameworkLogger> log_;
  const size_t maxBuffered_;
  // Pipe ends and the descriptors kept by Redirect; written by Create, Redirect and Close on
  // the owner's thread.
  int readFd_[2] = {-1, -1};
  int writeFd_[2] = {-1, -1};
  int savedFd_[2] = {-1, -1};
  int stopFd_ = -1;  // an eventfd that wakes the readers for Close
  std::thread readers_[2];
  bool closed_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_ ABSL_GUARDED_BY(mu_);
  size_t buffered_ ABSL_GUARDED_BY(mu_) = 0;
  size_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tolvex::shared
