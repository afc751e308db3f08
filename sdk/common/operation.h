// The pattern every generated service operation follows, as two templates:
//
//   PollThingsResponse response;
//   OperationOutcome<PollThingsResponse> out = RunOperation<PollThingsResponse>(
//       client, ctx, request, "GET", "/things");
//
// RunOperation picks the retry policy (the request's RequestMetadata.RetryPolicy, else the
// client's configured one, else NoRetryPolicy), runs CallOperation under Retry on a copy of
// the client, and returns the typed response record. Operations with a "zvk-retry-token"
// header fill it first with FillRetryToken.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "sdk/common/client.h"
#include "sdk/common/marshal.h"
#include "sdk/common/retry.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {

template <typename Response>
struct OperationOutcome {
  Response response;
  absl::Status error;
};

// One attempt: builds the HTTP request from the record, calls, keeps the raw response in the
// response record and decodes it. The response body is closed when the attempt ends, unless
// the record takes the body as a stream and the attempt succeeded (the caller then owns it).
template <TaggedRecord Response, TaggedRecord Request>
OperationResult CallOperation(const BaseClient& client, const base::ContextPtr& ctx,
                              const Request& request, std::string_view method,
                              std::string_view path,
                              const std::shared_ptr<HTTPRequestSigner>& signer = nullptr) {
  static_assert(std::is_base_of_v<ZRIResponse, Response>,
                "response records derive from ZRIResponse");
  HttpRequest http;
  absl::Status err = MakeDefaultHTTPRequestWithTaggedStruct(method, path, request, &http,
                                                            *client.Clock, client.log());
  if (!err.ok()) return {nullptr, err};
  CallResult call = client.CallWithDetails(ctx, std::move(http),
                                           ClientCallDetails{signer ? signer : client.Signer});
  auto response = std::make_shared<Response>();
  if (call.response)
    response->RawResponse = std::make_shared<HttpResponse>(*std::move(call.response));
  absl::Status status = call.error;
  if (status.ok() && response->RawResponse) {
    status = UnmarshalResponse(*response->RawResponse, response.get(), client.log());
  }
  if (!status.ok() || !TakesBodyStream(Response::Fields())) {
    CloseBodyIfValid(response->RawResponse);
  }
  return {response, status};
}

// The public operation: policy, Retry, and the typed record. On failure the record holds the
// raw response (when there was one) and its "zvk-request-id" in the record's request-id header
// field.
template <TaggedRecord Response, TaggedRecord Request>
OperationOutcome<Response> RunOperation(const BaseClient& client, const base::ContextPtr& ctx,
                                        const Request& request, std::string_view method,
                                        std::string_view path,
                                        std::shared_ptr<HTTPRequestSigner> signer = nullptr) {
  RetryPolicy policy = NoRetryPolicy();
  bool chosen = false;
  if constexpr (requires { request.RequestMetadata.RetryPolicy; }) {
    if (request.RequestMetadata.RetryPolicy) {
      policy = *request.RequestMetadata.RetryPolicy;
      chosen = true;
    }
  }
  if (!chosen && client.Configuration.RetryPolicy) policy = *client.Configuration.RetryPolicy;

  auto copy = std::make_shared<const BaseClient>(client);
  auto req = std::make_shared<const Request>(request);
  std::string m(method);
  std::string p(path);
  OperationResult result = Retry(
      ctx,
      [copy, req, m, p, signer](const base::ContextPtr& c) {
        return CallOperation<Response>(*copy, c, *req, m, p, signer);
      },
      policy, RetryOptions{copy->Sleeper, copy->Logger});

  OperationOutcome<Response> out;
  if (!result.error.ok()) {
    out.error = result.error;
    if (result.response && result.response->RawResponse) {
      out.response.RawResponse = result.response->RawResponse;
      std::string id = result.response->RawResponse->header.Get("zvk-request-id");
      for (const FieldDescriptor& f : Response::Fields()) {
        if (f.tags.presentIn != nullptr && std::string_view(f.tags.presentIn) == "header" &&
            f.tags.name != nullptr && std::string_view(f.tags.name) == "zvk-request-id") {
          f.ops->SetHeaderText(f.GetMut(&out.response), id, false).IgnoreError();
        }
      }
    }
    return out;
  }
  auto typed = std::dynamic_pointer_cast<Response>(result.response);
  if (!typed) {
    out.error = absl::InternalError(
        Cat("failed to convert ZRIResponse into ", ShortTypeName(typeid(Response))));
    return out;
  }
  out.response = *typed;
  return out;
}

}  // namespace tolvex::sdk
