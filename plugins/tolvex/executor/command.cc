/*
 * Resolves program names against a colon-separated search path, builds Command descriptions from a
 * name and its arguments, and assembles environments for a child. NewCommand calls LookPath only
 * for names without a slash and stores a failed lookup in the Command rather than returning it, so
 * the error shows only when the process is started. LookPath turns the errno from FindExecutable
 * into "exec: ..." errors. MergeEnv and ProcessEnv supply the name=value lists that the executor
 * hands to the child.
 */
#include "plugins/tolvex/executor/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_set>

#include "base/errors.h"
#include "base/format.h"

// The process environment, a null-terminated array of name=value strings; ProcessEnv copies it.
extern char** environ;

namespace tolvex::executor {
namespace {

absl::Status LookupError(std::string_view file, absl::StatusCode code, std::string_view why) {
  return absl::Status(code, "exec: " + base::Quote(file) + ": " + std::string(why));
}

// Zero when `path` names a file with an execute bit, else the errno that says why not.
int FindExecutable(const std::string& path) {
  struct stat st;
  // stat follows symlinks, so a link is judged by its target; a missing file gives ENOENT, which
  // reads "no such file or directory".
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // Any one of the owner, group or other execute bits is enough; whether this process may actually
  // execute the file is not checked.
  if ((st.st_mode & 0111) != 0) return 0;
  return EACCES;
}

}  // namespace

absl::StatusOr<std::string> LookPath(std::string_view file, std::string_view search_path) {
  // A name with a slash is checked as it stands and the search path is not used at all.
  if (file.find('/') != std::string_view::npos) {
    std::string path(file);
    if (int err = FindExecutable(path); err != 0) {
      return LookupError(file, absl::ErrnoToStatusCode(err), base::ErrnoText(err));
    }
    return path;
  }
  // Using <= lets an empty search path or a trailing colon yield one last empty entry: "" runs
  // once with dir "", and "/a:" gives "/a" and then "".
  for (size_t start = 0; start <= search_path.size();) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    std::string path;
    // An empty entry or "." gives the bare file name, which is relative, so a hit there is refused
    // below rather than returned.
    if (dir.empty() || dir == ".") {
      path = std::string(file);
    } else {
      path = std::string(dir);
      if (path.back() != '/') path += '/';
      path += file;
    }
    // A missing or non-executable candidate is skipped without a trace; only the final not-found
    // error is reported.
    if (FindExecutable(path) != 0) continue;
    // Relative entries such as "bin" also land here, since "bin/tool" does not start with a slash.
    if (path.front() != '/') {
      // Running whatever a relative PATH entry finds would depend on the current directory.
      return LookupError(file, absl::StatusCode::kFailedPrecondition,
                         "cannot run executable found relative to current directory");
    }
    return path;
  }
  return LookupError(file, absl::StatusCode::kNotFound, "executable file not found in $PATH");
}

Command NewCommand(std::string name, std::vector<std::string> args, std::string_view search_path) {
  Command cmd;
  cmd.path = name;
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name, search_path);
    if (found.ok()) {
      cmd.path = *std::move(found);
    } else {
      cmd.lookup_error = found.status();
    }
  }
  cmd.args.reserve(args.size() + 1);
  // argv[0] is the name as given, not the resolved path.
  cmd.args.push_back(std::move(name));
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

Command NewCommand(std::string name, std::vector<std::string> args) {
  // An unset PATH counts as empty, which searches only the current directory.
  const char* path = std::getenv("PATH");
  return NewCommand(std::move(name), std::move(args), path == nullptr ? "" : path);
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra) {
  std::vector<const std::string*> all;
  all.reserve(base.size() + extra.size());
  for (const auto& kv : base) all.push_back(&kv);
  for (const auto& kv : extra) all.push_back(&kv);

  // Walk backwards so that the last entry of a name is the one kept, at its own position.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  // For example, base {"A=1","B=2"} and extra {"A=3"} keep A=3 and B=2 and skip A=1; reversing
  // then gives B=2, A=3.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::string& kv = **it;
    size_t eq = kv.find('=');
    // A name may itself start with "=" (some shells keep such entries); its end is the next one.
    if (eq == 0) eq = kv.find('=', 1);
    if (eq == std::string::npos) {
      // Entries without "=" are never deduplicated; empty strings are dropped.
      if (!kv.empty()) out.push_back(kv);
      continue;
    }
    // seen holds views into the input strings, which outlive this call.
    if (!seen.insert(std::string_view(kv).substr(0, eq)).second) continue;
    out.push_back(kv);
  }
  return std::vector<std::string>(out.rbegin(), out.rend());
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  // The null check covers an environment array that was cleared entirely.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace tolvex::executor
