// tolvex-state: a read-only view of the agent's local command store for operators. It reads
// the database and the per-command files under the state root without changing either, also
// while the agent runs, and shows what may carry access rights or secrets (script text,
// command output, pre-authenticated URLs) only in a form that does not give them away.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sleeper.h"

namespace tolvex::inspect {

enum class Command { kList, kQueue, kShow };

// One command line, parsed.
struct Invocation {
  Command command = Command::kList;
  std::string commandId;     // show ID
  std::string stateRoot;     // -state-root; empty: the stateRoot of config.yml
  std::string agentConfig;   // -agent-config: first place to look for config.yml
  bool json = false;         // -json
  bool showSecrets = false;  // -show-secrets
};

struct ParseResult {
  Invocation invocation;
  // Set when the program must end now: 0 after -h/-help, 2 after bad usage.
  std::optional<int> exitStatus;
  // Text for standard error: the error and/or the usage text.
  std::string output;
};

// Parses `args` (args[0] is the program name) with the option syntax of the agent (-name,
// --name, -name=value, -name value; booleans also -name=false). Options may come before and
// after the sub-command; "--" ends them. `version` is the agent version the usage text names.
ParseResult ParseArgs(const std::vector<std::string>& args, std::string_view version);

// The usage text: the program and agent version, the sub-commands and the options.
std::string UsageText(std::string_view program, std::string_view version);

// -state-root when given; otherwise the stateRoot of the first config.yml that loads, looked
// for where the agent looks (-agent-config, then the installation's file, ...); otherwise the
// default state root.
std::string ResolveStateRoot(const Invocation& invocation);

// What a run needs from the process.
struct Environment {
  uid_t euid = 0;  // the effective user: -show-secrets is for root only
  // Wait for a database that is busy; the real clock and an unscaled sleeper when null. Not
  // owned.
  base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
};

// How long a read waits for a busy database (another process recovering or checkpointing
// it) before it gives up, and the pause between two attempts.
inline constexpr base::Duration kBusyTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kBusyRetryInterval = std::chrono::milliseconds(20);

struct Outcome {
  int exitStatus = 0;  // 0, or 1 after an error
  std::string out;     // for standard output
  std::string err;     // for standard error
};

// Runs one invocation on the store under ResolveStateRoot(invocation): opens it read-only,
// reads one consistent snapshot and renders it as a table or (with -json) one JSON document.
// Errors: no database ("no command store at <path>"), -show-secrets without root, a command
// that is not in the store, a database that cannot be read.
Outcome Run(const Invocation& invocation, const Environment& env);

}  // namespace tolvex::inspect
