// A seedable source of random numbers that the tests can replace (the process has one, in its
// runtime).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <random>

namespace tolvex::base {

class Random {
 public:
  virtual ~Random() = default;
  // Reseeds the source.
  virtual void Seed(int64_t seed) = 0;
  // A uniform integer in [0, n); n must be positive.
  virtual int64_t Int63n(int64_t n) = 0;
};

// A Mersenne-Twister source behind a mutex.
class StdRandom final : public Random {
 public:
  explicit StdRandom(uint64_t seed = std::random_device{}()) : engine_(seed) {}
  void Seed(int64_t seed) override;
  int64_t Int63n(int64_t n) override;

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;  // guarded by mu_
};

// Returns scripted values (each taken modulo n); after the script, 0. For tests.
class ScriptedRandom final : public Random {
 public:
  explicit ScriptedRandom(std::initializer_list<int64_t> values = {}) : values_(values) {}
  void Seed(int64_t) override {}
  int64_t Int63n(int64_t n) override;
  void Push(int64_t v);

 private:
  std::mutex mu_;
  std::deque<int64_t> values_;  // guarded by mu_
};

}  // namespace tolvex::base
