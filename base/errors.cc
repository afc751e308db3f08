/*
 * Builds absl::Status errors with Go-like messages and carries extra facts as text payloads under
 * fixed type URLs. ErrnoError composes "op path: text" and stores the errno value. WrapError
 * prefixes context and copies the code and all payloads, so facts set by SetHttpStatus,
 * SetServiceCode or SetRequestId survive any number of wraps. The readers parse the payloads back
 * and return nullopt when a payload is absent or is not a whole integer.
 */
#include "base/errors.h"

#include <string.h>

#include <charconv>

#include "absl/strings/cord.h"

namespace tolvex::base {
namespace {

// Each fact has its own payload key, so setting one fact again replaces only that fact.
constexpr char kErrnoUrl[] = "type.tolvex/errno";
constexpr char kHttpStatusUrl[] = "type.tolvex/http-status";
constexpr char kServiceCodeUrl[] = "type.tolvex/service-code";
constexpr char kRequestIdUrl[] = "type.tolvex/request-id";

void SetPayloadText(absl::Status& status, const char* url, std::string_view text) {
  if (status.ok()) return;  // an OK status carries no payloads
  status.SetPayload(url, absl::Cord(absl::string_view(text.data(), text.size())));
}

std::optional<std::string> PayloadText(const absl::Status& status, const char* url) {
  auto payload = status.GetPayload(url);
  if (!payload) return std::nullopt;
  return std::string(*payload);
}

std::optional<int> PayloadInt(const absl::Status& status, const char* url) {
  auto text = PayloadText(status, url);
  if (!text) return std::nullopt;
  int v = 0;
  auto res = std::from_chars(text->data(), text->data() + text->size(), v);
  // Rejects trailing text as well as overflow: "503x" stops from_chars at the x, so the result is
  // nullopt.
  if (res.ec != std::errc() || res.ptr != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

std::string ErrnoText(int err) {
  // Go has no text for 0 either.
  const char* desc = err == 0 ? nullptr : strerrordesc_np(err);
  // A null or empty description falls back to "errno N"; for example, 9999 gives "errno 9999".
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(err);
  std::string text(desc);
  // "No such file" -> "no such file", but an acronym such as "RFS specific error" stays.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

absl::Status ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(err);
  // ENOENT maps to NotFound and EACCES to PermissionDenied; values with no mapping come back as
  // Unknown.
  absl::StatusCode code = absl::ErrnoToStatusCode(err);
  // errno 0 would make an OK status; an error was reported, so keep it one.
  if (code == absl::StatusCode::kOk) code = absl::StatusCode::kUnknown;
  absl::Status status(code, msg);
  // Stored as decimal text so ErrnoOf can read it back through PayloadInt, including the value 0.
  SetPayloadText(status, kErrnoUrl, std::to_string(err));
  return status;
}

std::optional<int> ErrnoOf(const absl::Status& status) { return PayloadInt(status, kErrnoUrl); }

absl::Status WrapError(const absl::Status& status, std::string_view context) {
  // An OK status is returned as it is, so wrapping never turns success into an error.
  if (status.ok()) return status;
  std::string msg(context);
  msg += ": ";
  msg.append(status.message().data(), status.message().size());
  absl::Status wrapped(status.code(), msg);
  // Copying every payload lets HttpStatusOf, ServiceCodeOf, RequestIdOf and ErrnoOf still answer
  // on the wrapped error.
  status.ForEachPayload(
      [&](absl::string_view url, const absl::Cord& payload) { wrapped.SetPayload(url, payload); });
  return wrapped;
}

std::string ErrorText(const absl::Status& status) {
  if (status.ok()) return "<nil>";
  return std::string(status.message());
}

void SetHttpStatus(absl::Status& status, int http_status) {
  SetPayloadText(status, kHttpStatusUrl, std::to_string(http_status));
}
std::optional<int> HttpStatusOf(const absl::Status& status) {
  return PayloadInt(status, kHttpStatusUrl);
}
void SetServiceCode(absl::Status& status, std::string_view code) {
  SetPayloadText(status, kServiceCodeUrl, code);
}
std::optional<std::string> ServiceCodeOf(const absl::Status& status) {
  return PayloadText(status, kServiceCodeUrl);
}
void SetRequestId(absl::Status& status, std::string_view request_id) {
  SetPayloadText(status, kRequestIdUrl, request_id);
}
std::optional<std::string> RequestIdOf(const absl::Status& status) {
  return PayloadText(status, kRequestIdUrl);
}

}  // namespace tolvex::base
