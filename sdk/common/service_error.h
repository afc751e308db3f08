// The error of a failed response (status 400 to 599): HTTP status, the service's error code
// and message, and the request id. It travels inside an absl::Status as payloads, so it
// survives copying and wrapping (base::WrapError, WithMessage).
#pragma once

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "sdk/common/http.h"

namespace tolvex::sdk {

class ServiceError {
 public:
  ServiceError() = default;
  ServiceError(int status_code, std::string code, std::string message, std::string request_id)
      : StatusCode(status_code),
        Code(std::move(code)),
        Message(std::move(message)),
        ZvkRequestID(std::move(request_id)) {}

  int GetHTTPStatusCode() const { return StatusCode; }
  const std::string& GetMessage() const { return Message; }
  const std::string& GetCode() const { return Code; }
  const std::string& GetZvkRequestID() const { return ZvkRequestID; }

  // "Service error:%s. %s. http status code: %d. Zvk request id: %s".
  std::string Error() const;
  // The error as a status: Error() as message, a code that follows the HTTP status, and the
  // record as payloads.
  absl::Status ToStatus() const;

  int StatusCode = 0;
  std::string Code = "BadErrorResponse";
  std::string Message;
  std::string ZvkRequestID;
};

// Builds the error of a failed response. Reads the body (at most `body_limit` bytes) for the
// JSON members "code" and "message"; the body is consumed but not closed.
ServiceError NewServiceFailureFromResponse(HttpResponse& response, size_t body_limit = 1024000);

// The service error carried by `status`, if it is one.
std::optional<ServiceError> IsServiceError(const absl::Status& status);

}  // namespace tolvex::sdk
