// For tests: a fresh directory that is removed, with everything in it, at scope end.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::testing_util {

// Made under the system's temporary directory ($TMPDIR or /tmp) with a unique name that starts
// with `prefix`. When it cannot be made the current test fails and path() is empty.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tolvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` inside the directory.
  std::string Path(std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace tolvex::testing_util
