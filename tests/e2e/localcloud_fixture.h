// For end-to-end tests: runs the local cloud double (localcloud/localcloud.py) as a child
// process, reads its addresses line and talks to its control interface. The child stops when
// the fixture is destroyed (and, through --exit-on-stdin-eof, when the test process dies).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "sdk/common/http.h"
#include "sdk/common/region/region.h"

namespace tolvex::e2e {

// The source tree (TOLVEX_SOURCE_DIR, which the test runner sets).
absl::StatusOr<std::string> SourceDir();

// Where this test leaves what its runs produced for the leak scan that runs after the suite
// (TOLVEX_E2E_LEFTOVERS, which the test runner sets per test; made if missing), or nullopt when
// it is not set (a test run by hand cleans up after itself).
std::optional<std::string> LeftoversDir();
// A new directory `<parent>/<prefix>XXXXXX`; its path.
absl::StatusOr<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix);

class LocalCloud {
 public:
  // Starts `/usr/bin/python3 localcloud/localcloud.py --exit-on-stdin-eof <extra_args>` from
  // the source tree and waits (at most a minute) for its addresses line. Under a leftovers
  // directory its data directory is a new one there, kept after the end, where it records the
  // secrets it hands out and the messages it receives (planted.jsonl, received.jsonl).
  static absl::StatusOr<std::unique_ptr<LocalCloud>> Start(
      std::vector<std::string> extra_args = {});
  ~LocalCloud();
  LocalCloud(const LocalCloud&) = delete;
  LocalCloud& operator=(const LocalCloud&) = delete;

  // The addresses line as printed.
  const nlohmann::json& addresses() const { return addresses_; }
  // A text member of the addresses ("imds", "commands", "caFile", "tenancyId", ...).
  std::string Address(std::string_view key) const;
  // The installation settings for this cloud: metadataAddress, endpointOverrides, trustedCAFile.
  std::string metadata_address() const { return Address("metadataAddress"); }
  std::string ca_file() const { return Address("caFile"); }
  sdk::EndpointOverrides endpoint_overrides() const;

  // A request to the control interface with an optional JSON body; the JSON answer, or an error
  // naming the status and body for anything but 200.
  absl::StatusOr<nlohmann::json> Admin(std::string_view method, std::string_view path_and_query,
                                       const nlohmann::json* body = nullptr) const;
  // The same with bytes in and out, for bodies that are not JSON (an object's bytes).
  absl::StatusOr<std::string> AdminBytes(
      std::string_view method, std::string_view path_and_query, const std::string* body = nullptr,
      std::string_view content_type = "application/octet-stream") const;
  // POST /settings with `settings` (e.g. {"v2NotFound": true}).
  absl::Status Set(const nlohmann::json& settings) const;
  // The request log entries matching `query` (e.g. "service=imds&op=cert").
  absl::StatusOr<nlohmann::json> Requests(std::string_view query = "") const;

  // The longest wait the local cloud serves within the control client's time-out.
  static constexpr int kMaxWaitSeconds = 25;
  // Conditions of a command wait, as name and value: "state" (a list, or "terminal"),
  // "delivery", "minUpdates", "minAcks".
  using Conditions = std::vector<std::pair<std::string, std::string>>;
  // Waits in the local cloud, up to `timeout_seconds`, until the command `id` meets all
  // `conditions`; the answer {"matched", "command"} (the command's view as it then is).
  absl::StatusOr<nlohmann::json> WaitCommand(std::string_view id, const Conditions& conditions,
                                             int timeout_seconds = kMaxWaitSeconds) const;
  // Waits until `count` logged requests match `filter` (e.g. "op=poll&status=200&since=12");
  // the answer {"matched", "requests"}.
  absl::StatusOr<nlohmann::json> WaitRequests(std::string_view filter, int count,
                                              int timeout_seconds = kMaxWaitSeconds) const;
  // The sequence number of the latest logged request (0 when none): a `since` for later waits.
  absl::StatusOr<int64_t> LastRequestSeq() const;

  // A libcurl client that trusts the local cloud's CA (and the system roots).
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> TrustingClient() const;

  pid_t pid() const { return pid_; }

 private:
  LocalCloud() = default;
  void Stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // our end of the child's standard input
  int stdout_fd_ = -1;  // our end of the child's standard output
  nlohmann::json addresses_;
  std::shared_ptr<sdk::HTTPRequestDispatcher> admin_client_;
};

}  // namespace tolvex::e2e
