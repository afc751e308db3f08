#include "sdk/common/retry.h"

#include <execinfo.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "base/channel.h"
#include "base/format.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

constexpr size_t kMaxStackBytes = 1024;

// A trace of the current thread, cut to kMaxStackBytes.
std::string StackTrace() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  if (symbols != nullptr) {
    for (int i = 0; i < n && out.size() < kMaxStackBytes; ++i) {
      out += Cat(symbols[i], "\n");
    }
    std::free(symbols);
  }
  if (out.size() > kMaxStackBytes) out.resize(kMaxStackBytes);
  return out;
}

absl::Status PanicError(std::string_view what) {
  return absl::InternalError(
      Cat("panicked while retrying operation. Panic was: ", what, "\nStack: ", StackTrace()));
}

// State shared by the caller and the attempt task.
struct RetryState {
  std::mutex mu;
  std::shared_ptr<ZRIResponse> last_response;  // guarded by mu
  // One slot: the task's single send never blocks, whether or not anyone still waits.
  base::Channel<OperationResult> result{1};
};

std::atomic<int64_t> g_seed_counter{0};

}  // namespace

void RetryTaskPool::Submit(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    // Every queued task needs an idle thread of its own: one busy with a hung attempt must
    // never hold up another.
    if (tasks_.size() > idle_) {
      start = true;
      ++threads_;
    }
  }
  if (start) {
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      // The task stays queued for a thread that comes free.
      std::lock_guard<std::mutex> lock(mu_);
      --threads_;
      throw;
    }
  } else {
    wake_.notify_one();
  }
}

size_t RetryTaskPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

RetryTaskPool::~RetryTaskPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void RetryTaskPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (idle_ >= max_idle_ || stopping_) break;
      ++idle_;
      wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (tasks_.empty()) break;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the thread waits for the next task
    // This thread's OpenSSL state (its error queue, its random generators) is released after
    // every task: an error an attempt left in the queue must not show up in the next task's
    // error texts, and a thread that ends while the process exits must hold none. The next
    // task's first use makes it anew. The task counts as running until then, so that the drain
    // at exit covers it; once the drain is over, OpenSSL's clean-up owns the state.
    lock.lock();
    const bool release = !drained_;
    lock.unlock();
    if (release) OPENSSL_thread_stop();
    lock.lock();
    --busy_;
    gone_.notify_all();
  }
  --threads_;
  gone_.notify_all();
}

void RetryTaskPool::DrainAtExit(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  gone_.wait_for(lock, limit, [this] { return busy_ == 0; });
  drained_ = true;
}

RetryTaskPool& RetryTaskPool::Default() {
  // Never destroyed: its threads may still be waiting for tasks when the process ends.
  static RetryTaskPool* pool = [] {
    // OpenSSL registers its clean-up to run at exit when it initialises. Initialised first, its
    // clean-up runs after the drain registered here (exit handlers run in reverse order).
    OPENSSL_init_ssl(0, nullptr);
    auto* made = new RetryTaskPool(kDefaultMaxIdle);
    std::atexit([] { Default().DrainAtExit(kExitDrainLimit); });
    return made;
  }();
  return *pool;
}

RetryPolicy NoRetryPolicy() {
  RetryPolicy p;
  p.MaximumNumberAttempts = 1;
  p.ShouldRetryOperation = [](const ZRIResponse*, const absl::Status&, uint64_t) { return false; };
  p.NextDuration = [](const ZRIResponse*, const absl::Status&, uint64_t) {
    return base::Duration::zero();
  };
  return p;
}

OperationResult Retry(const base::ContextPtr& ctx, Operation operation, const RetryPolicy& policy,
                      const RetryOptions& options) {
  auto state = std::make_shared<RetryState>();
  std::shared_ptr<base::Sleeper> sleeper = options.sleeper;
  std::shared_ptr<const SdkLogger> logger =
      options.logger ? options.logger : std::shared_ptr<const SdkLogger>(DefaultSdkLogger());

  RetryTaskPool& pool = options.pool != nullptr ? *options.pool : RetryTaskPool::Default();
  pool.Submit([ctx, state, sleeper, logger, policy, operation = std::move(operation)] {
    OperationResult result;
    // Moved into the slot, so that the caller ends up holding the only references.
    auto deliver = [&] { state->result.TrySend(std::move(result)); };
    try {
      for (uint64_t n = 1; policy.MaximumNumberAttempts == 0 || n <= policy.MaximumNumberAttempts;
           ++n) {
        ZSDK_DEBUG(*logger, "operation attempt #{}", n);
        result = operation(ctx);
        {
          std::lock_guard<std::mutex> lock(state->mu);
          state->last_response = result.response;
        }
        if (!policy.ShouldRetryOperation ||
            !policy.ShouldRetryOperation(result.response.get(), result.error, n)) {
          deliver();
          return;
        }
        // After the last allowed attempt there is nothing to wait for.
        if (policy.MaximumNumberAttempts != 0 && n == policy.MaximumNumberAttempts) break;
        base::Duration wait = policy.NextDuration
                                  ? policy.NextDuration(result.response.get(), result.error, n)
                                  : base::Duration::zero();
        std::optional<base::MonoTime> deadline = ctx->Deadline();
        if (deadline && base::AddSaturating(ctx->clock().MonoNow(), wait) > *deadline) {
          result.error = absl::DeadlineExceededError(
              "now() + computed backoff duration exceeds request deadline");
          deliver();
          return;
        }
        if (!sleeper) {
          result.error = absl::FailedPreconditionError("no sleeper for the retry waits");
          deliver();
          return;
        }
        ZSDK_DEBUG(*logger, "waiting {} before retrying operation", base::GoDur{wait});
        // The wait is not cut short by cancellation; the caller stops waiting instead.
        sleeper->Sleep(wait);
      }
    } catch (const std::exception& e) {
      result.error = PanicError(e.what());
    } catch (...) {
      result.error = PanicError("unknown exception");
    }
    deliver();
  });

  base::WaitAny(ctx->clock(), {&state->result, ctx.get()});
  if (std::optional<OperationResult> r = state->result.TryReceive()) return *std::move(r);
  std::lock_guard<std::mutex> lock(state->mu);
  return OperationResult{state->last_response, ctx->Err()};
}

base::Random& SdkRandom() {
  static base::StdRandom* random = new base::StdRandom();
  return *random;
}

void ReseedSdkRandom(int64_t unix_nanos) {
  int64_t count = g_seed_counter.fetch_add(1) + 1;
  SdkRandom().Seed(unix_nanos + count);
}

std::string RetryToken(base::Random& random) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string token(32, ' ');
  for (char& c : token) {
    c = kAlphabet[static_cast<size_t>(random.Int63n(static_cast<int64_t>(kAlphabet.size())))];
  }
  return token;
}

void FillRetryToken(std::optional<std::string>& token, base::Random& random) {
  if (!token || token->empty()) token = RetryToken(random);
}

}  // namespace tolvex::sdk
