// Archive expansion of a deployment's artifact (tar.gz, tar, zip; anything else is left as it
// is). The input is written, as the artifact, into a fresh working directory a few levels
// below a fresh temporary root, expanded in place, and the root is removed again.
//
// Beyond "no crash": nothing appears outside the working directory (the levels above it are
// inside the root, so a ".." that got through lands where it is seen), and everything the
// expansion created is a directory or a regular file with one link (no symbolic link, no hard
// link to a file elsewhere, no device or FIFO).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz/fuzz_util.h"
#include "plugins/tolvex/deploy/deployutils/deploy_download_expand.h"

namespace tolvex::fuzz {
namespace {

namespace fs = std::filesystem;

std::string NewRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolvex-expand-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
  return pattern;
}

// Everything below `root` must be one of the levels down to `wd`, or inside `wd` and a
// directory or a regular file with a single link.
void CheckTree(const fs::path& root, const fs::path& wd) {
  const std::string inside = wd.string() + "/";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string path = p.string();
    if (path.compare(0, inside.size(), inside) != 0) {
      // One of the levels from the root down to the working directory itself.
      FUZZ_CHECK(inside.compare(0, path.size() + 1, path + "/") == 0,
                 "written outside the working directory: " + path);
      continue;
    }
    struct stat st;
    FUZZ_CHECK(lstat(path.c_str(), &st) == 0, "lstat " + path);
    const bool dir = S_ISDIR(st.st_mode);
    FUZZ_CHECK(dir || S_ISREG(st.st_mode), "neither a directory nor a regular file: " + path);
    FUZZ_CHECK(dir || st.st_nlink == 1, "a regular file with another link: " + path);
  }
  FUZZ_CHECK(!ec, "walk " + root.string() + ": " + ec.message());
}

}  // namespace
}  // namespace tolvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  namespace du = tolvex::plugin::deployutils;
  const fs::path root = tolvex::fuzz::NewRoot();
  const fs::path wd = root / "a" / "b" / "c" / "wd";
  fs::create_directories(wd);
  const fs::path artifact = wd / "artifact";
  {
    std::ofstream out(artifact, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), "write " + artifact.string());
  }
  // A small bound keeps a run's disk use small; the check of the bound is exercised all the
  // same.
  const du::ExpandLimit limit{.base_bytes = 1 << 20, .ratio = 16};
  (void)du::Expand(artifact.string(), wd.string(), nullptr, limit);
  tolvex::fuzz::CheckTree(root, wd);
  std::error_code ec;
  fs::remove_all(root, ec);
  FUZZ_CHECK(!ec, "remove " + root.string() + ": " + ec.message());
  return 0;
}
