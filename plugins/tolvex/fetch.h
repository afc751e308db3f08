// Command content fetch: asks the command service for a command's content record (where its
// script comes from, where its output goes, how long it may run), keeps a copy in the local
// store, and writes the command's script into its working directory as an executable file.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/instance_agent_command_content_info.h"
#include "base/context.h"
#include "plugins/tolvex/execution_deps.h"
#include "plugins/tolvex/store/store.h"
#include "sdk/common/body_istream.h"
#include "sdk/common/http.h"
#include "sdk/objectstorage/objectstorage_client.h"

namespace tolvex::plugin {

// The object storage client, or why there is none (logged).
absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> objectStorageClientOf(
    ExecutionDeps& deps);

using instanceagent::InstanceAgentCommandContentInfo;

// Fetches the content record of the command `header` names (one call, and one more to
// fallbackIasHost() when the first failed at transport level), stores it (content/<id>) and
// writes the script (wd/<id>/script.sh, mode 0700). The content is returned whenever the
// service answered, also together with the error of a later step; it is absent only when the
// service call itself failed. Ending `ctx` (a cancel of the command, the agent's stop) ends a
// call or download in progress; the error is then the context's own ("context canceled").
std::pair<std::optional<InstanceAgentCommandContentInfo>, absl::Status> fetchCommand(
    ExecutionDeps& deps, const store::CommandHeader& header, const base::ContextPtr& ctx);

// Writes the script of command `commandId` (the command asked for, which is the one that will
// run, whatever identifier the record itself carries) from the content's source. A source of
// none of the three kinds (or none) writes nothing and is no error.
absl::Status fetchViaCommandSource(ExecutionDeps& deps, const std::string& commandId,
                                   const InstanceAgentCommandContentInfo& content,
                                   const base::ContextPtr& ctx);
absl::Status fetchViaText(ExecutionDeps& deps, const std::string& commandId,
                          const std::string& text);
// Plain GET of the pre-authenticated URL; only status 200 is accepted; the body is streamed to
// the script file. Logs and errors show the URL as scheme and host only. How long the download
// may stall is the pre-authenticated client's setting (sdk::HttpClientOptions::stall_timeout).
absl::Status fetchViaObjectStorageURI(
    ExecutionDeps& deps, const std::string& commandId,
    const instanceagent::InstanceAgentCommandSourceViaObjectStorageUriDetails& source,
    const base::ContextPtr& ctx);
// Signed GetObject of namespace, bucket and object; the object is streamed to the script file.
absl::Status fetchViaObjectStorageTuple(
    ExecutionDeps& deps, const std::string& commandId,
    const instanceagent::InstanceAgentCommandSourceViaObjectStorageTupleDetails& tuple,
    const base::ContextPtr& ctx);

// A std::istream view of an SDK body stream (read errors in error()).
using BodyIStream = sdk::BodyIStream;

}  // namespace tolvex::plugin
