// Which process ran a command, in a form that survives the plugin: a pid alone may be recycled
// after the process ends, so it is stored with the process's start time and the boot it ran in.
// After a restart these three find a survivor of an earlier run, and only that one process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/runtime.h"

namespace tolvex::executor {

struct ProcessIdentity {
  pid_t pid = 0;
  // The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat).
  uint64_t startTicks = 0;
  // The kernel's boot id (/proc/sys/kernel/random/boot_id); start times count from that boot.
  std::string bootId;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of the process `pid` as the kernel shows it now (a zombie still has one).
// Errors: "read /proc/<pid>/stat: ..." when there is no such process, or an unreadable text.
absl::StatusOr<ProcessIdentity> IdentifyProcess(pid_t pid);

// True when the process with this pid, this start time and this boot is alive and not a
// zombie.
bool IsRunning(const ProcessIdentity& id);

// Ends the process `id` if it is still running: SIGKILL to that one process (never to a later
// process that got its pid, nor to its children), then waits until it is gone, polling on
// `runtime`'s sleeper for at most `limit`. A zombie counts as gone: a survivor of an earlier
// plugin is not our child and is reaped by someone else. Returns whether it was running and was
// signalled; an error when it could not be signalled (e.g. "operation not permitted") or was
// still alive after `limit`.
absl::StatusOr<bool> EndSurvivor(const ProcessIdentity& id, const base::Runtime& runtime,
                                 base::Duration limit);

// The identity as JSON text, {"bootId":"..","pid":..,"startTicks":..}, and back. Decoding
// rejects text that is not such an object (with a positive pid and a non-empty boot id).
std::string EncodeProcessIdentity(const ProcessIdentity& id);
absl::StatusOr<ProcessIdentity> DecodeProcessIdentity(std::string_view json);

}  // namespace tolvex::executor
