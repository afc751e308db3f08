/*
 * Creates a uniquely named directory under the system temporary directory with mkdtemp. On
 * destruction it removes the directory and everything in it, first adding owner rwx to every
 * directory so removal can enter ones a test locked.
 */
#include "testing_util/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tolvex::testing_util {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so pattern ends up holding the path it made.
  std::string pattern = (fs::temp_directory_path() / prefix).string() + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Tests take permissions away to provoke errors; give them back so that everything goes.
  std::error_code ec;
  // The directory's own permissions come first; without them the walk below could not list its
  // entries.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // symlink_status keeps the walk from changing a directory that a link points to outside the
    // tree.
    if (it->symlink_status(ignored).type() == fs::file_type::directory) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

}  // namespace tolvex::testing_util
