/*
 * Builds ServiceError records from failed HTTP responses and moves them into and out of
 * absl::Status. NewServiceFailureFromResponse reads the body up to a limit and takes "code" and
 * "message" from a JSON object. When the body cannot be read or parsed, it writes an explanatory
 * message instead. ToStatus keeps the HTTP status, service code and request id through the
 * base/errors.h helpers, and keeps the raw message under a payload of its own. IsServiceError
 * treats that payload as the marker and rebuilds the record from the payloads.
 */
#include "sdk/common/service_error.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "base/errors.h"
#include "sdk/common/fields.h"
#include "sdk/common/sdk_log.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

// Marks a status as a service error and carries its message (the other facts use the
// payloads of base/errors.h).
constexpr std::string_view kServiceErrorPayload = "type.tolvex/sdk.ServiceError";

// 409 gives kAborted, 502 falls to kInternal because it is 500 or above, and 418 gives kUnknown.
absl::StatusCode CodeForHttpStatus(int status) {
  switch (status) {
    case 400:
      return absl::StatusCode::kInvalidArgument;
    case 401:
      return absl::StatusCode::kUnauthenticated;
    case 403:
      return absl::StatusCode::kPermissionDenied;
    case 404:
      return absl::StatusCode::kNotFound;
    case 409:
      return absl::StatusCode::kAborted;
    case 412:
      return absl::StatusCode::kFailedPrecondition;
    case 429:
      return absl::StatusCode::kResourceExhausted;
    case 501:
      return absl::StatusCode::kUnimplemented;
    case 503:
      return absl::StatusCode::kUnavailable;
    default:
      return status >= 500 ? absl::StatusCode::kInternal : absl::StatusCode::kUnknown;
  }
}

}  // namespace

std::string ServiceError::Error() const {
  return Cat("Service error:", Code, ". ", Message, ". http status code: ", StatusCode,
             ". Zvk request id: ", ZvkRequestID);
}

absl::Status ServiceError::ToStatus() const {
  absl::Status status(CodeForHttpStatus(StatusCode), Error());
  base::SetHttpStatus(status, StatusCode);
  base::SetServiceCode(status, Code);
  base::SetRequestId(status, ZvkRequestID);
  // The status message holds the whole Error() text, so the raw message is kept here for
  // IsServiceError to recover.
  status.SetPayload(AV(kServiceErrorPayload), absl::Cord(Message));
  return status;
}

ServiceError NewServiceFailureFromResponse(HttpResponse& response, size_t body_limit) {
  ServiceError err;
  err.StatusCode = response.status_code;
  err.ZvkRequestID = response.header.Get("zvk-request-id");
  // A response without a body reads as an empty one.
  absl::StatusOr<std::string> body =
      response.body ? ReadAll(*response.body, body_limit) : absl::StatusOr<std::string>("");
  // A read failure keeps the default Code and leaves the JSON unread.
  if (!body.ok()) {
    err.Message = Cat("The body of the response was not readable, due to :", Msg(body.status()));
    return err;
  }
  absl::StatusOr<nlohmann::json> json = ParseJson(*body);
  // Arrays, numbers and strings become errors here. JSON null is accepted and leaves Code and
  // Message at their defaults.
  if (json.ok() && !json->is_object() && !json->is_null()) {
    json = absl::InvalidArgumentError(Cat("json: cannot unmarshal ", json->type_name(),
                                          " into Go value of type common.servicefailure"));
  }
  if (!json.ok()) {
    ZSDK_DEBUG(*DefaultSdkLogger(), "Error response could not be parsed due to: {}",
               Msg(json.status()));
    // The raw body goes into the message, so a response that is not JSON, or is empty, still shows
    // what came back.
    err.Message = Cat("Failed to parse json from response body due to: ", Msg(json.status()),
                      ". With response body ", *body, ".");
    return err;
  }
  if (json->is_object()) {
    // A member is taken only when it is a string; otherwise the default stays.
    if (auto it = json->find("code"); it != json->end() && it->is_string()) {
      err.Code = it->get<std::string>();
    }
    if (auto it = json->find("message"); it != json->end() && it->is_string()) {
      err.Message = it->get<std::string>();
    }
  }
  return err;
}

std::optional<ServiceError> IsServiceError(const absl::Status& status) {
  if (status.ok()) return std::nullopt;
  absl::optional<absl::Cord> message = status.GetPayload(AV(kServiceErrorPayload));
  // Only the message payload decides the result; the other facts default to 0 or "" when their
  // payloads are missing.
  if (!message) return std::nullopt;
  ServiceError err;
  err.StatusCode = base::HttpStatusOf(status).value_or(0);
  err.Code = base::ServiceCodeOf(status).value_or("");
  err.Message = std::string(*message);
  err.ZvkRequestID = base::RequestIdOf(status).value_or("");
  return err;
}

}  // namespace tolvex::sdk
