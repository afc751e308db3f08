/*
 * Provides three file-system helpers for the deployment utilities: listing a directory's names,
 * creating a directory chain with an exact mode, and recursive removal. Each failure becomes a
 * status built by base::ErrnoError from an operation name, the path and an errno.
 */
#include "plugins/tolvex/deploy/deployutils/deploy_fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/errors.h"

namespace tolvex::plugin::deployutils::internal {

absl::StatusOr<std::vector<std::string>> ListNames(const std::string& dir) {
  // The deleter closes the directory on every return path, including the error ones.
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return base::ErrnoError("open", dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only a reset errno tells them apart.
    errno = 0;
    dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return base::ErrnoError("readdirent", dir);
      return names;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

absl::Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return base::ErrnoError("mkdir", path, ENOTDIR);
  }
  // Parents first; "/" and "." always exist, so the recursion ends.
  std::string::size_type slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    absl::Status parent = MakeDirs(path.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by someone else: fine when it is a directory.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return absl::OkStatus();
    }
    return base::ErrnoError("mkdir", path, err);
  }
  // The umask took bits away; the mode is part of the contract.
  if (chmod(path.c_str(), mode) != 0) return base::ErrnoError("chmod", path);
  return absl::OkStatus();
}

absl::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // The error's value is passed as the errno, reported under the operation name "unlinkat".
  if (ec) return base::ErrnoError("unlinkat", path, ec.value());
  return absl::OkStatus();
}

}  // namespace tolvex::plugin::deployutils::internal
