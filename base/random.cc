/*
 * Implements the two Random sources. StdRandom draws from a Mersenne-Twister engine, and
 * ScriptedRandom replays queued values. Each guards its state with its own mutex.
 */
#include "base/random.h"

namespace tolvex::base {

void StdRandom::Seed(int64_t seed) {
  std::lock_guard<std::mutex> lock(mu_);
  engine_.seed(static_cast<uint64_t>(seed));
}

int64_t StdRandom::Int63n(int64_t n) {
  // A non-positive n returns 0 without drawing, so the engine's sequence does not advance.
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(engine_);
}

int64_t ScriptedRandom::Int63n(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (values_.empty() || n <= 0) return 0;
  int64_t v = values_.front();
  values_.pop_front();
  // The C++ remainder keeps the dividend's sign, so a scripted -3 with n = 10 returns -3.
  return v % n;
}

void ScriptedRandom::Push(int64_t v) {
  std::lock_guard<std::mutex> lock(mu_);
  values_.push_back(v);
}

}  // namespace tolvex::base
