/*
 * Test helpers for files: reading and writing a whole file through binary streams, getting a
 * path's permission bits with lstat, and getting the process's umask from /proc/self/status, with
 * a fallback when that line is missing.
 */
#include "testing_util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tolvex::testing_util {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // The check comes after close, so a failed open, write or final flush each end as a test
  // failure; the caller gets no error value.
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

mode_t PermissionsOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  // 07777 keeps the setuid, setgid, sticky and rwx bits and drops the file-type bits, so the
  // result can be compared with modes such as 0644.
  return st.st_mode & 07777;
}

mode_t CurrentUmask() {
  // Read, not set and restored: other threads of the test may be creating files meanwhile.
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      // The value after "Umask:" is octal behind blanks: "\t0022" gives 022, because stoul skips
      // the leading whitespace.
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  // umask can only be read by setting it, so it is set here and put back at once.
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

}  // namespace tolvex::testing_util
