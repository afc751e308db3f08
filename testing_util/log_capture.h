// For tests: the messages written to the main log while a LogCapture lives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tolvex::testing_util {

class LogFanout;

// Collects the text of every main-log message (without time stamp or location) from its
// construction to its destruction. Captures can be made and dropped while other threads log:
// they all hang off one sink that is added to the main logger once and never removed. Thread-safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const;
  // Messages that contain `part`.
  std::vector<std::string> Containing(const std::string& part) const;
  bool Has(const std::string& part) const;
  // Position of the first message containing `part`, or -1.
  int IndexOf(const std::string& part) const;
  // Every message followed by a newline, as a log file with the bare "%v" pattern would read.
  std::string Text() const;
  void Clear();
  // Waits (bounded, a guard against hangs) until `n` messages contain `part`.
  bool Await(const std::string& part, size_t n = 1) const;

 private:
  friend class LogFanout;
  void Append(std::string message);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> messages_;  // guarded by mu_
};

}  // namespace tolvex::testing_util
