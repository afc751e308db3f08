/*
 * Validates keys and file names, builds the state paths from one root, and creates directories
 * with exact modes. Key builders such as ScriptKey validate their parts and join them into a key
 * relative to <root>/commands. The file-path methods of StateLayout call a builder and then
 * AbsPath, which validates the composed key again before adding the commands root. MkdirAll is the
 * only function here that touches the filesystem.
 */
#include "plugins/tolvex/store/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "plugins/tolvex/store/str.h"

namespace tolvex::store {
namespace {

// Double-quotes a string for error messages. A quote or backslash gets a backslash, and control
// bytes and DEL become \xNN in lowercase hex, so a key a<NUL>b prints as "a\x00b".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Fails an empty segment (from a doubled, leading or trailing slash), "." or "..", or one holding
// a NUL byte. Dots elsewhere are ordinary characters.
bool BadSegment(std::string_view seg) {
  return seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos;
}

}  // namespace

// Checks the key segment by segment: a/../b fails on its second segment, and a/ fails on its empty
// last one. An empty or absolute key never enters the loop.
absl::Status ValidateKey(std::string_view key) {
  bool ok = !key.empty() && key.front() != '/';
  for (size_t start = 0; ok;) {
    const size_t slash = key.find('/', start);
    // With no slash left, npos as the length takes the rest of the key as the last segment.
    ok = !BadSegment(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!ok) return absl::InvalidArgumentError(internal::Cat("invalid key ", Quote(key)));
  return absl::OkStatus();
}

// A name must be one valid segment, so any slash is refused.
absl::Status ValidateFileName(std::string_view name) {
  if (BadSegment(name) || name.find('/') != std::string_view::npos) {
    return absl::InvalidArgumentError(internal::Cat("invalid file name ", Quote(name)));
  }
  return absl::OkStatus();
}

// Works top down: the parent is made recursively before the directory itself. Recursion stops at a
// path with no slash or one directly under /.
absl::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing directory is accepted with its mode untouched. An existing non-directory fails
  // with ENOTDIR naming that path.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return base::ErrnoError("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    absl::Status parent = MkdirAll(path.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) return base::ErrnoError("mkdir", path, errno);
    // Lost a race with another creator: fine if what is there now is a directory.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::ErrnoError("mkdir", path, ENOTDIR);
    }
    return absl::OkStatus();
  }
  // mkdir applied the umask; the directory we made gets exactly `mode`. Through a descriptor
  // opened without following links, so that nothing swapped in at the path is changed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("mkdir", path, errno);
  // errno is read before close can change it.
  const bool changed = ::fchmod(fd, mode) == 0;
  const int err = errno;
  ::close(fd);
  if (!changed) return base::ErrnoError("chmod", path, err);
  return absl::OkStatus();
}

// Trailing slashes are dropped so that joins don't double them, e.g. /tmp/x/ becomes /tmp/x; a
// root of just / is kept.
StateLayout::StateLayout(std::string_view stateRoot) : root_(stateRoot) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string StateLayout::DatabaseDir() const { return internal::Cat(root_, "/db"); }
std::string StateLayout::DatabasePath() const { return internal::Cat(root_, "/db/tolvex.db"); }
std::string StateLayout::CommandsRoot() const { return internal::Cat(root_, "/commands"); }
std::string StateLayout::ContentDir() const { return internal::Cat(root_, "/commands/content"); }
std::string StateLayout::WorkingDirRoot() const { return internal::Cat(root_, "/commands/wd"); }

// ContentStore resolves each key here, so an unchecked key never reaches a file operation.
absl::StatusOr<std::string> StateLayout::AbsPath(std::string_view storeKey) const {
  if (absl::Status st = ValidateKey(storeKey); !st.ok()) return st;
  return internal::Cat(CommandsRoot(), "/", storeKey);
}

// Validates the identifier itself, which may contain slashes as any key may.
absl::StatusOr<std::string> StateLayout::AbsCommandWD(std::string_view commandId) const {
  if (absl::Status st = ValidateKey(commandId); !st.ok()) return st;
  return internal::Cat(WorkingDirRoot(), "/", commandId);
}

// The builder validates the id, and AbsPath checks the composed key wd/<id>/script.sh again.
absl::StatusOr<std::string> StateLayout::AbsScriptFilePath(std::string_view commandId) const {
  auto key = ScriptKey(commandId);
  if (!key.ok()) return key.status();
  return AbsPath(*key);
}

absl::StatusOr<std::string> StateLayout::AbsCombinedOutputFilePath(
    std::string_view commandId) const {
  auto key = CombinedOutputKey(commandId);
  if (!key.ok()) return key.status();
  return AbsPath(*key);
}

absl::StatusOr<std::string> StateLayout::AbsObjectFilePath(std::string_view key,
                                                           std::string_view name) const {
  auto k = ObjectKey(key, name);
  if (!k.ok()) return k.status();
  return AbsPath(*k);
}

absl::StatusOr<std::string> StateLayout::AbsDeploymentKeyPath(std::string_view key,
                                                              std::string_view name) const {
  return AbsObjectFilePath(key, name);
}

absl::StatusOr<std::string> StateLayout::AbsDeploymentPhaseStepScript(
    std::string_view key, std::string_view stepKey) const {
  auto k = PhaseStepScriptKey(key, stepKey);
  if (!k.ok()) return k.status();
  return AbsPath(*k);
}

absl::StatusOr<std::string> ContentKey(std::string_view commandId) {
  if (absl::Status st = ValidateKey(commandId); !st.ok()) return st;
  return internal::Cat("content/", commandId);
}

absl::StatusOr<std::string> ScriptKey(std::string_view commandId) {
  if (absl::Status st = ValidateKey(commandId); !st.ok()) return st;
  return internal::Cat("wd/", commandId, "/script.sh");
}

absl::StatusOr<std::string> CombinedOutputKey(std::string_view commandId) {
  if (absl::Status st = ValidateKey(commandId); !st.ok()) return st;
  return internal::Cat("wd/", commandId, "/stdout");
}

// The key may span directories; the name is exactly one segment.
absl::StatusOr<std::string> ObjectKey(std::string_view key, std::string_view name) {
  if (absl::Status st = ValidateKey(key); !st.ok()) return st;
  if (absl::Status st = ValidateFileName(name); !st.ok()) return st;
  return internal::Cat("wd/", key, "/", name);
}

// Both parts may hold slashes: the key is a stage key like dep1/stage1, and stepKey may nest, as
// s1/s2 does.
absl::StatusOr<std::string> PhaseStepScriptKey(std::string_view key, std::string_view stepKey) {
  if (absl::Status st = ValidateKey(key); !st.ok()) return st;
  if (absl::Status st = ValidateKey(stepKey); !st.ok()) return st;
  return internal::Cat("wd/", key, "/phases/", stepKey, "/script.sh");
}

}  // namespace tolvex::store
