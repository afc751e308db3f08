// Keeping the deployment area bounded: old deployment working directories removed, the
// "latestDeployment" link pointed at the newest, a finished stage directory cleared down to its
// log. Nothing here fails a deployment run: failures are logged through WriteDeploymentLog.
#pragma once

#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "plugins/tolvex/deploy/deployutils/deploy_logger.h"

namespace tolvex::plugin::deployutils {

// Number of deployment directories CleanUpDeployLogDirs keeps.
inline constexpr size_t kDeployDirsKept = 20;
// Entries of the working-directory root whose names contain this are deployment directories.
inline constexpr char kDeployDirMarker[] = "devopsdeployment";
// The link under the working-directory root to the latest deployment's directory.
inline constexpr char kLatestDeploymentLink[] = "latestDeployment";

// Under `wd_root`: replaces whatever "latestDeployment" was by a symbolic link to the absolute
// path of `deployment_working_dir`, then deletes (recursively) the deployment directories with
// the earliest modification times until `keep` remain. Deployment directories are the entries
// whose names contain "devopsdeployment" and that are directories or links to directories;
// entries that vanish or cannot be examined are left out. `deployment_working_dir` counts as the
// newest whatever its time. Messages go to the main log and `log` (may be null). Returns an
// error only when `wd_root` cannot be listed.
absl::Status CleanUpDeployLogDirs(const std::string& wd_root,
                                  const std::string& deployment_working_dir, size_t keep,
                                  DeploymentLogger* log);

// Deletes everything in `stage_dir` but its "stdout" file, recursively; failures are logged
// (main log and `log`, may be null) and the remaining entries still handled.
void cleanUpDownloadedArtifacts(const std::string& stage_dir, DeploymentLogger* log);

}  // namespace tolvex::plugin::deployutils
