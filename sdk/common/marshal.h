// Building HTTP requests from tagged request records and filling tagged response records from
// HTTP responses (see fields.h for the tables).
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/clock.h"
#include "sdk/common/fields.h"
#include "sdk/common/http.h"
#include "sdk/common/sdk_log.h"

namespace tolvex::sdk {

// A new request with the default headers (Content-Length "0", Date now, "zvk-client-info",
// Accept "*/*"), the method and the operation's path template as URL path.
HttpRequest MakeDefaultHTTPRequest(std::string_view method, std::string_view path,
                                   base::Clock& clock = base::Clock::Real());

// Applies a record's fields to `request` in declaration order; stops at the first error.
absl::Status HTTPRequestMarshaller(const FieldTable& table, const void* record,
                                   HttpRequest& request, const SdkLogger& log);

template <TaggedRecord R>
absl::Status HTTPRequestMarshaller(const R& record, HttpRequest& request,
                                   const SdkLogger& log = *DefaultSdkLogger()) {
  return HTTPRequestMarshaller(R::Fields(), &record, request, log);
}
template <TaggedRecord R>
absl::Status HTTPRequestMarshaller(const R* record, HttpRequest& request,
                                   const SdkLogger& log = *DefaultSdkLogger()) {
  if (record == nullptr) {
    return absl::InvalidArgumentError("can not marshal to request a pointer to structure");
  }
  return HTTPRequestMarshaller(R::Fields(), record, request, log);
}

// MakeDefaultHTTPRequest followed by HTTPRequestMarshaller. `*request` is filled even when
// marshalling fails.
template <TaggedRecord R>
absl::Status MakeDefaultHTTPRequestWithTaggedStruct(std::string_view method, std::string_view path,
                                                    const R& record, HttpRequest* request,
                                                    base::Clock& clock = base::Clock::Real(),
                                                    const SdkLogger& log = *DefaultSdkLogger()) {
  *request = MakeDefaultHTTPRequest(method, path, clock);
  return HTTPRequestMarshaller(R::Fields(), &record, *request, log);
}

// Fills a response record from `response`, walking its fields in declaration order. JSON and
// plain-text bodies are read whole; a binary body is handed over as the open stream.
absl::Status UnmarshalResponse(HttpResponse& response, const FieldTable& table, void* record,
                               const SdkLogger& log);

template <TaggedRecord R>
absl::Status UnmarshalResponse(HttpResponse& response, R* record,
                               const SdkLogger& log = *DefaultSdkLogger()) {
  if (record == nullptr) {
    return absl::InvalidArgumentError("can not unmarshal to response a pointer to nil structure");
  }
  return UnmarshalResponse(response, R::Fields(), record, log);
}

// Whether a response table takes the body as a byte stream (the caller then owns the body).
bool TakesBodyStream(const FieldTable& table);

// 32 lower-case hexadecimal digits from 16 cryptographically random bytes.
absl::StatusOr<std::string> GenerateRequestId();

}  // namespace tolvex::sdk
