// The deployment manifest: the parser of the model (agent/zri/clouddeploy) and the check that
// tells a deployment from a script (isCodeDeployContent, which reads a file and looks at it as
// a stream before it parses it).
//
// Beyond "no crash": a manifest that parses writes out as JSON that parses to a manifest with
// the same JSON; the file parser agrees with the text parser; and for an input that starts like
// a JSON object, isCodeDeployContent takes it as a deployment exactly when the text parses as a
// manifest with a non-empty deploymentId.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "agent/zri/clouddeploy/clouddeploy.h"
#include "fuzz/fuzz_util.h"
#include "plugins/tolvex/deploy.h"

namespace tolvex::fuzz {
namespace {

namespace cd = clouddeploy;

// The input as a file, for the parsers that read one; removed when this goes.
class TempFile {
 public:
  TempFile(const uint8_t* data, size_t size) {
    const char* tmp = std::getenv("TMPDIR");
    path_ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolvex-manifest-fuzz-XXXXXX";
    const int fd = mkstemp(path_.data());
    FUZZ_CHECK(fd >= 0, "mkstemp " + path_);
    close(fd);
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), "write " + path_);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Json(const cd::DeploymentManifest& manifest) {
  absl::StatusOr<std::string> text = cd::ToJson(manifest);
  FUZZ_CHECK(text.ok(), text.status().ToString());
  return *text;
}

// Whether the first byte after JSON white space is "{": the inputs the deployment check
// parses at all.
bool StartsLikeAnObject(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

}  // namespace
}  // namespace tolvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cd = tolvex::clouddeploy;
  using tolvex::fuzz::Json;
  const std::string_view text = tolvex::fuzz::AsText(data, size);
  const tolvex::fuzz::TempFile file(data, size);

  absl::StatusOr<cd::DeploymentManifest> manifest = cd::ParseDeploymentManifest(text);
  absl::StatusOr<cd::DeploymentManifest> from_file = cd::ParseDeploymentManifestFile(file.path());
  FUZZ_CHECK(manifest.ok() == from_file.ok(),
             "text: " + manifest.status().ToString() + ", file: " + from_file.status().ToString());
  if (manifest.ok()) {
    (void)manifest->String();
    const std::string first = Json(*manifest);
    FUZZ_CHECK(Json(*from_file) == first, "the file parser read " + Json(*from_file));
    absl::StatusOr<cd::DeploymentManifest> again = cd::ParseDeploymentManifest(first);
    FUZZ_CHECK(again.ok(), again.status().ToString() + " for " + first);
    const std::string second = Json(*again);
    FUZZ_CHECK(first == second, first + " became " + second);
  }

  const std::optional<cd::DeploymentManifest> deployment =
      tolvex::plugin::isCodeDeployContent(file.path());
  const bool is_deployment =
      manifest.ok() && manifest->DeploymentId && !manifest->DeploymentId->empty();
  if (deployment) {
    FUZZ_CHECK(is_deployment, "a deployment that does not parse as one");
    FUZZ_CHECK(Json(*deployment) == Json(*manifest), "the deployment is another manifest");
  } else if (tolvex::fuzz::StartsLikeAnObject(text)) {
    FUZZ_CHECK(!is_deployment, "a manifest with deploymentId " + *manifest->DeploymentId +
                                   " is taken for a script");
  }
  return 0;
}
