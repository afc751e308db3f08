// Error helpers: errno turned into an absl::Status with Go-like texts ("open /x: no such file
// or directory"), wrapping with context, the %v text of an error, and the few facts a failed
// service call carries along (HTTP status, service error code, request id) as payloads.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace tolvex::base {

// The system's text of an errno value as Go prints it: strerror's text with a lower-case
// first letter ("no such file or directory"); "errno N" for an unknown value.
std::string ErrnoText(int err);

// "op path: text", e.g. "open /etc/x: permission denied"; "op: text" when `path` is empty.
// The code follows the errno (ENOENT: NotFound, EACCES: PermissionDenied, ...) and the errno
// value travels as a payload (see ErrnoOf).
absl::Status ErrnoError(std::string_view op, std::string_view path, int err);
// The same with the current errno. Call it straight after the failing call, with arguments
// whose evaluation cannot change errno (plain texts, not freshly built strings).
inline absl::Status ErrnoError(std::string_view op, std::string_view path) {
  return ErrnoError(op, path, errno);
}
// The errno value of an error made by ErrnoError, if any.
std::optional<int> ErrnoOf(const absl::Status& status);

// The error with `context` put before its message ("context: message"); the code and payloads
// stay. OK stays OK.
absl::Status WrapError(const absl::Status& status, std::string_view context);

// %v of an error: its message, or "<nil>" when OK. (absl's ToString adds the code name, which
// the system's texts never show.)
std::string ErrorText(const absl::Status& status);

// Facts of a failed service call, kept as payloads so they survive wrapping.
void SetHttpStatus(absl::Status& status, int http_status);
std::optional<int> HttpStatusOf(const absl::Status& status);
void SetServiceCode(absl::Status& status, std::string_view code);
std::optional<std::string> ServiceCodeOf(const absl::Status& status);
void SetRequestId(absl::Status& status, std::string_view request_id);
std::optional<std::string> RequestIdOf(const absl::Status& status);

}  // namespace tolvex::base
