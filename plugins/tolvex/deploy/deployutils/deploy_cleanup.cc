/*
 * Bounds the deployment area on disk. CleanUpDeployLogDirs lists the root and keeps entries that
 * carry the marker and stat as directories. It orders them oldest first, with the running
 * deployment forced to the end, repoints the latest-deployment link, then deletes from the front
 * until `keep` remain. cleanUpDownloadedArtifacts empties a stage directory except for its stdout
 * log. Both report through WriteDeploymentLog and carry on after a single deletion fails.
 */
#include "plugins/tolvex/deploy/deployutils/deploy_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/errors.h"
#include "plugins/tolvex/deploy/deployutils/deploy_fs.h"

namespace tolvex::plugin::deployutils {
namespace {

void Info(DeploymentLogger* log, std::string_view msg) {
  WriteDeploymentLog(log, msg, DeployLevel::kInfo);
}
void Error(DeploymentLogger* log, std::string_view msg) {
  WriteDeploymentLog(log, msg, DeployLevel::kError);
}

struct DeployDir {
  std::string name;
  struct timespec mtime;
  // Found by comparing device and inode numbers, so the same directory reached by another
  // spelling, such as a relative path, still matches.
  bool current;  // the running deployment's own directory
};

// Passed to std::sort, so it must be a strict weak order; the tuple comparison gives one.
bool EarlierFirst(const DeployDir& a, const DeployDir& b) {
  // Equal times have no defined order; the name makes the order repeatable.
  return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.name) <
         std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.name);
}

// Replaces whatever `link` is by a symbolic link to `target`.
absl::Status PointLink(const std::string& link, const std::string& target) {
  struct stat st;
  // lstat, not stat: a dangling link, or a link to somewhere else, is still seen and removed as
  // the entry itself.
  if (lstat(link.c_str(), &st) == 0) {
    if (absl::Status removed = internal::RemoveAll(link); !removed.ok()) return removed;
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    return base::ErrnoError(absl::StrCat("symlink ", target), link);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CleanUpDeployLogDirs(const std::string& wd_root,
                                  const std::string& deployment_working_dir, size_t keep,
                                  DeploymentLogger* log) {
  absl::StatusOr<std::vector<std::string>> names = internal::ListNames(wd_root);
  if (!names.ok()) {
    Error(log,
          absl::StrCat("failed to fetch deploy directories ", base::ErrorText(names.status())));
    return names.status();
  }
  struct stat current;
  // If the working directory cannot be examined, no entry is marked current and all of them
  // compete by time alone.
  bool have_current = stat(deployment_working_dir.c_str(), &current) == 0;
  std::vector<DeployDir> dirs;
  for (const std::string& name : *names) {
    // A substring match, so a plain file such as "old.devopsdeployment.file" passes here and is
    // dropped only by the directory check.
    if (name.find(kDeployDirMarker) == std::string::npos) continue;
    struct stat st;
    // stat, not lstat: a link to a directory counts. An entry gone since the listing, or one
    // that cannot be examined, is left out.
    if (stat(absl::StrCat(wd_root, "/", name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    bool is_current = have_current && st.st_dev == current.st_dev && st.st_ino == current.st_ino;
    dirs.push_back({name, st.st_mtim, is_current});
  }
  std::sort(dirs.begin(), dirs.end(), EarlierFirst);
  // The running deployment's directory is normally the newest; should the clock have been
  // set back since, it still counts as the newest, so a run never deletes its own files.
  std::stable_partition(dirs.begin(), dirs.end(), [](const DeployDir& d) { return !d.current; });

  std::error_code ec;
  // The error_code overload reports failure instead of throwing; its value is handed to ErrnoError
  // as the errno.
  std::filesystem::path target = std::filesystem::absolute(deployment_working_dir, ec);
  std::string link = absl::StrCat(wd_root, "/", kLatestDeploymentLink);
  absl::Status linked = ec ? base::ErrnoError("abs", deployment_working_dir, ec.value())
                           : PointLink(link, target.lexically_normal().string());
  // A link failure is logged but neither stops the deletions nor changes the returned status.
  if (!linked.ok()) {
    Error(log, absl::StrCat("failed to create symlink to the latest deploy directory ",
                            base::ErrorText(linked)));
  } else {
    Info(log, absl::StrFormat("symlink: %s to the latest deploy directory: %s create successful",
                              link, target.lexically_normal().string()));
  }

  // This return also keeps dirs.size() - keep below from wrapping around as an unsigned
  // subtraction.
  if (dirs.size() <= keep) {
    Info(log, "Not enough deploy directories found for clean up");
    return absl::OkStatus();
  }
  // Example: 25 directories with keep 20 remove indices 0 to 4, the five earliest.
  for (size_t i = 0; i < dirs.size() - keep; ++i) {
    const std::string& name = dirs[i].name;
    absl::Status removed = internal::RemoveAll(absl::StrCat(wd_root, "/", name));
    if (removed.ok()) {
      Info(log, absl::StrFormat("deploy directory: %s deleted", name));
    } else {
      Error(log, absl::StrFormat("failed to delete deploy: %s directory %s", name,
                                 base::ErrorText(removed)));
    }
  }
  // Deletion failures are only logged; once the root could be listed, the result is OK.
  return absl::OkStatus();
}

void cleanUpDownloadedArtifacts(const std::string& stage_dir, DeploymentLogger* log) {
  absl::StatusOr<std::vector<std::string>> names = internal::ListNames(stage_dir);
  if (!names.ok()) {
    Error(log, absl::StrCat("failed to open deployment folder ", base::ErrorText(names.status())));
    Error(log, "Clean up downloaded artifact(s) failed");
    return;
  }
  bool failed = false;
  for (const std::string& name : *names) {
    // Only the top-level entry named exactly "stdout" survives. Every other entry, whether file,
    // directory or link, goes through RemoveAll.
    if (name == "stdout") continue;
    absl::Status removed = internal::RemoveAll(absl::StrCat(stage_dir, "/", name));
    if (!removed.ok()) {
      failed = true;
      Error(log, absl::StrCat("failed to remove download artifacts ", base::ErrorText(removed)));
    }
  }
  // A single summary error follows all entries, however many of them failed.
  if (failed) Error(log, "Clean up downloaded artifact(s) failed");
}

}  // namespace tolvex::plugin::deployutils
