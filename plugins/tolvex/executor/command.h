// The description of a process to run: program, arguments, working directory and environment.
// The program is looked up on the PATH when the description is made, so that what runs is
// what was resolved then, and a failed lookup is reported when the process is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace tolvex::executor {

struct Command {
  // The program's path as resolved on the PATH; the name as given when it contains a slash
  // or when the lookup failed.
  std::string path;
  // The argument list; the first element is the program name as given.
  std::vector<std::string> args;
  // The child's working directory; empty: the plugin's current directory.
  std::string dir;
  // The child's whole environment (name=value entries); none: the plugin's environment at
  // start.
  std::optional<std::vector<std::string>> env;
  // Why the lookup failed; returned by the executor's Start.
  absl::Status lookup_error;
};

// Describes `name` run with `args` (argument list: name, then args). A name without a slash
// is looked up on the PATH of the plugin's environment.
Command NewCommand(std::string name, std::vector<std::string> args);
// The same with `search_path` (a colon-separated directory list) in place of the PATH.
Command NewCommand(std::string name, std::vector<std::string> args, std::string_view search_path);

// Finds the executable `file` in the directories of `search_path` (an empty entry means the
// current directory). Errors read as the plugin has always written them, for example
//   exec: "bash": executable file not found in $PATH
// A program found only through a relative PATH entry is refused.
absl::StatusOr<std::string> LookPath(std::string_view file, std::string_view search_path);

// The environment `base` followed by `extra`; where a name occurs more than once, the last
// entry wins and keeps its position.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra);

// The plugin's own environment now.
std::vector<std::string> ProcessEnv();

}  // namespace tolvex::executor
