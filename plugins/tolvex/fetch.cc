/*
 * Fetches a command's content record and script before it runs. fetchCommand asks the command
 * service for the record, retrying once on a fallback host when the first call got no HTTP answer.
 * It then stores a copy of the record with pre-authenticated URLs redacted in the local command
 * store, and dispatches on the source kind to write the script file. Text is written as is, a URL
 * is downloaded with the pre-authenticated HTTP client, and a namespace/bucket/object tuple goes
 * through the object storage client. Any error that occurs once the context has ended is reported
 * as the context's own error.
 */
#include "plugins/tolvex/fetch.h"

#include <stdexcept>
#include <utility>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"
#include "sdk/common/http.h"
#include "sdk/common/service_error.h"

namespace tolvex::plugin {
namespace {

using instanceagent::GetInstanceAgentCommandContentInfoRequest;
using instanceagent::GetInstanceAgentCommandContentInfoResponse;
using instanceagent::InstanceAgentCommandOutputViaObjectStorageUriDetails;
using instanceagent::InstanceAgentCommandSourceViaObjectStorageTupleDetails;
using instanceagent::InstanceAgentCommandSourceViaObjectStorageUriDetails;
using instanceagent::InstanceAgentCommandSourceViaTextDetails;

// Used for the "took" fields in the logs.
base::Duration Since(ExecutionDeps& deps, base::MonoTime start) {
  return deps.clock().MonoNow() - start;
}

// The content-info call to `host` (the client's own host when empty).
sdk::OperationOutcome<GetInstanceAgentCommandContentInfoResponse> callFrom(
    ExecutionDeps& deps, const std::string& commandId, const std::string& host,
    const base::ContextPtr& ctx) {
  sdk::OperationOutcome<GetInstanceAgentCommandContentInfoResponse> out;
  // A client can be returned OK yet still be null; both cases end up in out.error, so callers need
  // to check only that one field.
  absl::StatusOr<std::shared_ptr<CommandServiceClient>> client = deps.getCommandInternalClient();
  if (!client.ok() || *client == nullptr) {
    out.error =
        client.ok() ? absl::FailedPreconditionError("no command internal client") : client.status();
    TLOG("could not initialize command internal client, {}", base::ErrorText(out.error));
    return out;
  }
  // An empty host leaves the client's current host as it is.
  if (!host.empty()) (*client)->SetHost(host);
  // Timed from after the client is ready, so "took" covers only the call itself.
  const base::MonoTime start = deps.clock().MonoNow();
  GetInstanceAgentCommandContentInfoRequest request;
  request.InstanceAgentCommandId = commandId;
  out = (*client)->GetInstanceAgentCommandContentInfo(ctx, request);
  const std::string took = base::FormatElapsed(Since(deps, start));
  if (!out.error.ok()) {
    TLOG("failed to get command from ias: {} took: {}, {}\n", commandId, took,
         base::ErrorText(out.error));
    return out;
  }
  // A status of 0 is logged when no raw response is attached.
  TLOG("got command from ias: {} status: {}; took: {}; with zvk-request-id:{}; ", commandId,
       out.response.RawResponse ? out.response.RawResponse->status_code : 0, took,
       out.response.ZvkRequestId.value_or(""));
  return out;
}

// Copies a response body into the command's script file and closes the body. A read error of
// the body is returned in place of the store's less telling one.
absl::Status writeScriptFromBody(store::CmdStore& store, const std::string& commandId,
                                 const std::shared_ptr<sdk::BodyReader>& body) {
  absl::Status st;
  // A null body still produces a script file, an empty one.
  if (body == nullptr) {
    st = store.WriteScript(commandId, "");
  } else {
    BodyIStream in(*body);
    st = store.WriteScriptStream(commandId, in);
    // If the store failed but the stream saw no read error, the store's own error stands.
    if (!st.ok() && !in.error().ok()) st = in.error();
    // Closed whether or not the write succeeded; st already holds the outcome, so the close error
    // is dropped.
    body->Close().IgnoreError();
  }
  return st;
}

// The content record as the store keeps it: a pre-authenticated URL (source or output) as
// scheme and host only, since its path and query are the access right. The run uses the
// record as fetched; the stored one is only ever shown.
InstanceAgentCommandContentInfo StoredForm(const InstanceAgentCommandContentInfo& content) {
  // A new details object replaces each redacted variant instead of editing through the copied
  // pointer, which still points at the fetched record's object.
  InstanceAgentCommandContentInfo stored = content;
  if (content.Content.Source != nullptr &&
      content.Content.Source->Kind() == instanceagent::VariantKind::kObjectStorageUri) {
    auto source = std::make_shared<InstanceAgentCommandSourceViaObjectStorageUriDetails>(
        static_cast<const InstanceAgentCommandSourceViaObjectStorageUriDetails&>(
            *content.Content.Source));
    source->SourceUri = sdk::RedactedUrl(source->SourceUri);
    stored.Content.Source = std::move(source);
  }
  if (content.Content.Output != nullptr &&
      content.Content.Output->Kind() == instanceagent::VariantKind::kObjectStorageUri) {
    auto output = std::make_shared<InstanceAgentCommandOutputViaObjectStorageUriDetails>(
        static_cast<const InstanceAgentCommandOutputViaObjectStorageUriDetails&>(
            *content.Content.Output));
    output->OutputUri = sdk::RedactedUrl(output->OutputUri);
    stored.Content.Output = std::move(output);
  }
  return stored;
}

// Every path that finds no store returns this same error.
absl::Status StoreNotOpen() {
  return absl::FailedPreconditionError("local command store is not open");
}

// A step that failed once `ctx` had ended failed because of it: the context's own error, so
// that the command is seen as cancelled (or out of time), not as a failed download.
absl::Status ContextErrorOr(const base::ContextPtr& ctx, const absl::Status& err) {
  // Err() is OK while the context is still live; the step's own error is returned then.
  absl::Status ended = ctx->Err();
  return ended.ok() ? err : ended;
}

}  // namespace

InternalCommandServiceClient::InternalCommandServiceClient(
    std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> client)
    : client_(std::move(client)) {}

// callFrom calls this only with a non-empty host, that is, for the fallback.
void InternalCommandServiceClient::SetHost(std::string host) { client_->SetHost(std::move(host)); }

sdk::OperationOutcome<instanceagent::GetInstanceAgentCommandContentInfoResponse>
InternalCommandServiceClient::GetInstanceAgentCommandContentInfo(
    const base::ContextPtr& ctx,
    const instanceagent::GetInstanceAgentCommandContentInfoRequest& request) {
  return client_->GetInstanceAgentCommandContentInfo(ctx, request);
}

sdk::OperationOutcome<instanceagent::UpdateInstanceAgentCommandExecutionResponse>
InternalCommandServiceClient::UpdateInstanceAgentCommandExecution(
    const base::ContextPtr& ctx,
    instanceagent::UpdateInstanceAgentCommandExecutionRequest request) {
  return client_->UpdateInstanceAgentCommandExecution(ctx, std::move(request));
}

std::pair<std::optional<InstanceAgentCommandContentInfo>, absl::Status> fetchCommand(
    ExecutionDeps& deps, const store::CommandHeader& header, const base::ContextPtr& ctx) {
  const std::string& commandId = header.commandid();
  // Checked before any call, so a command whose context has already ended makes no request.
  if (absl::Status ended = ctx->Err(); !ended.ok()) return {std::nullopt, ended};
  sdk::OperationOutcome<GetInstanceAgentCommandContentInfoResponse> out =
      callFrom(deps, commandId, "", ctx);
  const std::string fallback = deps.fallbackIasHost();
  // Only a request that got no HTTP answer at all is worth sending elsewhere: an error status
  // is the service's answer.
  if (!out.error.ok() && sdk::IsTransportError(out.error) && !fallback.empty() && !ctx->Done()) {
    // The first error is logged before the retry, because the retry's outcome replaces it.
    TLOG("{}\n", base::ErrorText(out.error));
    TLOG("Falling back to {}\n", fallback);
    // If both calls fail, only the fallback's error is returned.
    out = callFrom(deps, commandId, fallback, ctx);
  }
  if (!out.error.ok()) return {std::nullopt, ContextErrorOr(ctx, out.error)};

  // The unredacted record, which the run uses and which is returned to the caller.
  InstanceAgentCommandContentInfo content = std::move(out.response.InstanceAgentCommandContentInfo);
  store::CmdStore* store = deps.commandStore();
  // A null store then takes the same failure path as a failed put.
  absl::Status stored = StoreNotOpen();
  if (store != nullptr) {
    absl::StatusOr<std::string> json = instanceagent::EncodeStoredContentInfo(StoredForm(content));
    stored = json.ok() ? store->CommandContentPut(commandId, *json) : json.status();
  }
  if (!stored.ok()) {
    TLOG("failed to store command content to local store, err :{}", base::ErrorText(stored));
    // The record is returned even when storing fails, so the caller still has it.
    return {std::move(content), stored};
  }
  // Checked here as well, for clients that only look at the context while they wait.
  if (absl::Status ended = ctx->Err(); !ended.ok()) return {std::move(content), ended};
  if (absl::Status err = fetchViaCommandSource(deps, commandId, content, ctx); !err.ok()) {
    TLOG("failed to download command script");
    return {std::move(content), ContextErrorOr(ctx, err)};
  }
  return {std::move(content), absl::OkStatus()};
}

absl::Status fetchViaCommandSource(ExecutionDeps& deps, const std::string& commandId,
                                   const InstanceAgentCommandContentInfo& content,
                                   const base::ContextPtr& ctx) {
  // A record without a source needs no download and succeeds.
  const auto* source = content.Content.Source.get();
  if (source == nullptr) return absl::OkStatus();
  switch (source->Kind()) {
    case instanceagent::VariantKind::kText:
      return fetchViaText(
          deps, commandId,
          static_cast<const InstanceAgentCommandSourceViaTextDetails*>(source)->Text);
    case instanceagent::VariantKind::kObjectStorageUri:
      return fetchViaObjectStorageURI(
          deps, commandId,
          *static_cast<const InstanceAgentCommandSourceViaObjectStorageUriDetails*>(source), ctx);
    case instanceagent::VariantKind::kObjectStorageTuple:
      return fetchViaObjectStorageTuple(
          deps, commandId,
          *static_cast<const InstanceAgentCommandSourceViaObjectStorageTupleDetails*>(source), ctx);
    case instanceagent::VariantKind::kUndecoded:
      break;
  }
  // The command then runs whatever script its working directory already holds.
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> objectStorageClientOf(
    ExecutionDeps& deps) {
  absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> client =
      deps.getObjectStorageClient();
  // A client returned OK but null counts as a failure.
  if (client.ok() && *client != nullptr) return client;
  TLOG("failed to initialize objectstorage client");
  return client.ok() ? absl::FailedPreconditionError("no object storage client") : client.status();
}

absl::Status fetchViaText(ExecutionDeps& deps, const std::string& commandId,
                          const std::string& text) {
  store::CmdStore* store = deps.commandStore();
  // The text is written as the script file exactly as received.
  absl::Status st = store != nullptr ? store->WriteScript(commandId, text) : StoreNotOpen();
  if (!st.ok()) {
    TLOG("failed to fetch command via text, commandID: {}, err {}", commandId, base::ErrorText(st));
  }
  return st;
}

absl::Status fetchViaObjectStorageURI(
    ExecutionDeps& deps, const std::string& commandId,
    const InstanceAgentCommandSourceViaObjectStorageUriDetails& source,
    const base::ContextPtr& ctx) {
  // The URL carries its own access right: only its scheme and host are ever written out.
  const std::string shown = sdk::RedactedUrl(source.SourceUri);
  TLOG("fetching command script via uri {}", shown);
  const base::MonoTime start = deps.clock().MonoNow();

  // The lambda gathers the three early failures into one status, so they share the log line and
  // return below.
  absl::StatusOr<sdk::HttpResponse> response = [&]() -> absl::StatusOr<sdk::HttpResponse> {
    absl::StatusOr<sdk::Url> url = sdk::Url::Parse(source.SourceUri);
    if (!url.ok()) {
      // The parser's error quotes the whole URL.
      return sdk::TransportError(sdk::TransportErrorKind::kInvalidRequest,
                                 "GET " + base::Quote(shown) + ": invalid URL");
    }
    std::shared_ptr<sdk::HTTPRequestDispatcher> http = deps.preauthHttpClient();
    if (http == nullptr) return absl::FailedPreconditionError("no HTTP client");
    sdk::HttpRequest request;
    request.method = "GET";
    request.url = *std::move(url);
    // The download is tied to the command's context, so it ends when the context ends.
    request.context = ctx;
    return http->Do(request);
  }();
  if (!response.ok()) {
    TLOG("failed to fetch command script via uri, commandid:{}, url:{}, err:{}", commandId, shown,
         base::ErrorText(response.status()));
    // Returned as is; fetchCommand swaps in the context's error when the context has ended.
    return response.status();
  }
  // Any status other than 200, including other 2xx codes, counts as a failure.
  if (response->status_code != 200) {
    // Closed here because this body is never read.
    sdk::CloseBodyIfValid(&*response);
    absl::Status err = absl::UnavailableError(
        fmt::format("failed to fetch command script via uri, commandid:{}, url:{}, status:{}",
                    commandId, shown, response->status_code));
    // The HTTP status is attached to the error, so callers can read it from the status.
    base::SetHttpStatus(err, response->status_code);
    TLOG("{}", base::ErrorText(err));
    return err;
  }
  TLOG("fetched command script via uri: {} status: {}; took: {};", shown, response->status_code,
       base::FormatElapsed(Since(deps, start)));
  store::CmdStore* store = deps.commandStore();
  if (store == nullptr) {
    // The body is closed, since without a store nothing will read it.
    sdk::CloseBodyIfValid(&*response);
    return StoreNotOpen();
  }
  // writeScriptFromBody closes the body on every path.
  return writeScriptFromBody(*store, commandId, response->body);
}

absl::Status fetchViaObjectStorageTuple(
    ExecutionDeps& deps, const std::string& commandId,
    const InstanceAgentCommandSourceViaObjectStorageTupleDetails& tuple,
    const base::ContextPtr& ctx) {
  objectstorage::GetObjectRequest request;
  request.NamespaceName = tuple.NamespaceName;
  request.BucketName = tuple.BucketName;
  request.ObjectName = tuple.ObjectName;
  // The log shows the namespace, bucket and object, not a URL.
  TLOG("fetching command script via tuple {}", request.String());

  absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> client =
      objectStorageClientOf(deps);
  if (!client.ok()) return client.status();
  const base::MonoTime start = deps.clock().MonoNow();
  sdk::OperationOutcome<objectstorage::GetObjectResponse> out = (*client)->GetObject(ctx, request);
  if (!out.error.ok()) {
    TLOG(
        "failed to fetch command script from object storage tuple, namespace:[{}], bucket:[{}], "
        "objectName:[{}], err: [{}]",
        tuple.NamespaceName, tuple.BucketName, tuple.ObjectName, base::ErrorText(out.error));
    // On error the raw response's body may still be open, so it is closed before returning.
    sdk::CloseBodyIfValid(out.response.RawResponse);
    return out.error;
  }
  TLOG(
      "fetched command script via object storage tuple: {} status: {}; took: {}; with "
      "zvk-request-id:{}; ",
      commandId, out.response.RawResponse ? out.response.RawResponse->status_code : 0,
      base::FormatElapsed(Since(deps, start)), out.response.ZvkRequestId.value_or(""));
  store::CmdStore* store = deps.commandStore();
  if (store == nullptr) {
    // Both the content stream and the raw response are closed, since no script will be written.
    if (out.response.Content) out.response.Content->Close().IgnoreError();
    sdk::CloseBodyIfValid(out.response.RawResponse);
    return StoreNotOpen();
  }
  absl::Status st = writeScriptFromBody(*store, commandId, out.response.Content);
  // writeScriptFromBody has already closed the content stream; the raw response is closed after
  // it, whatever the result of the write.
  sdk::CloseBodyIfValid(out.response.RawResponse);
  return st;
}

}  // namespace tolvex::plugin
