/*
 * Table-driven checks that ErrnoError gives Go-style texts, the expected status codes and an errno
 * payload that reads back. Other tests check that payloads survive WrapError, are absent until
 * set, and are never attached to an OK status, and that ErrorText shows "<nil>" for OK.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

namespace tolvex::base {
namespace {

TEST(ErrnoErrorTest, GoLikeTextsAndCodes) {
  const struct {
    std::string_view op;
    std::string_view path;
    int err;
    std::string_view text;
    absl::StatusCode code;
  } cases[] = {
      {"open", "/x", ENOENT, "open /x: no such file or directory", absl::StatusCode::kNotFound},
      {"mkdir", "/var/lib/zrarun", EACCES, "mkdir /var/lib/zrarun: permission denied",
       absl::StatusCode::kPermissionDenied},
      {"open", "/etc", EISDIR, "open /etc: is a directory", absl::StatusCode::kFailedPrecondition},
      {"link", "/a", EEXIST, "link /a: file exists", absl::StatusCode::kAlreadyExists},
      {"write", "/out", ENOSPC, "write /out: no space left on device",
       absl::StatusCode::kResourceExhausted},
      {"fork", "", EAGAIN, "fork: resource temporarily unavailable",
       absl::StatusCode::kUnavailable},
      {"read", "/x", 0, "read /x: errno 0", absl::StatusCode::kUnknown},
      {"read", "/x", 9999, "read /x: errno 9999", absl::StatusCode::kUnknown},
  };
  // For the 0 and 9999 rows the text falls back to "errno N" and the code is Unknown. ErrnoOf
  // still returns the exact input, even 0.
  for (const auto& c : cases) {
    absl::Status s = ErrnoError(c.op, c.path, c.err);
    EXPECT_EQ(std::string(s.message()), c.text);
    EXPECT_EQ(s.code(), c.code) << c.text;
    EXPECT_EQ(ErrnoOf(s), c.err);
  }
}

TEST(ErrnoErrorTest, AcronymsKeepTheirCase) {
  // "RFS specific error" must not become "rFS specific error".
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
  // Only a capital followed by a lower-case letter is lowered, so "Operation" becomes "operation"
  // while "RFS" is kept.
  EXPECT_EQ(ErrnoText(EPERM), "operation not permitted");
}

TEST(ErrnoErrorTest, ReadsCurrentErrno) {
  // errno is set right before the call, with literal arguments, so nothing in between can change
  // it.
  errno = ENOTDIR;
  absl::Status s = ErrnoError("stat", "/a/b");
  EXPECT_EQ(std::string(s.message()), "stat /a/b: not a directory");
}

TEST(WrapErrorTest, KeepsCodeAndPayloads) {
  absl::Status base = absl::UnavailableError("connection refused");
  SetHttpStatus(base, 503);
  SetServiceCode(base, "ServiceUnavailable");
  SetRequestId(base, "req-123");

  // The wrapped message gains the prefix, while the code and all three payloads must read back
  // unchanged.
  absl::Status wrapped = WrapError(base, "failed to renew security token");
  EXPECT_EQ(std::string(wrapped.message()), "failed to renew security token: connection refused");
  EXPECT_EQ(wrapped.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(HttpStatusOf(wrapped), 503);
  EXPECT_EQ(ServiceCodeOf(wrapped), "ServiceUnavailable");
  EXPECT_EQ(RequestIdOf(wrapped), "req-123");

  EXPECT_TRUE(WrapError(absl::OkStatus(), "ctx").ok());
}

TEST(PayloadTest, AbsentUntilSetAndIgnoredOnOk) {
  absl::Status s = absl::InternalError("x");
  EXPECT_EQ(HttpStatusOf(s), std::nullopt);
  EXPECT_EQ(ServiceCodeOf(s), std::nullopt);
  EXPECT_EQ(RequestIdOf(s), std::nullopt);
  EXPECT_EQ(ErrnoOf(s), std::nullopt);

  absl::Status ok;
  // SetHttpStatus on an OK status does nothing, so the status stays OK and there is no payload to
  // read.
  SetHttpStatus(ok, 200);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(HttpStatusOf(ok), std::nullopt);
}

TEST(ErrorTextTest, MessageOrNil) {
  EXPECT_EQ(ErrorText(absl::OkStatus()), "<nil>");
  EXPECT_EQ(ErrorText(absl::DeadlineExceededError("context deadline exceeded")),
            "context deadline exceeded");
}

}  // namespace
}  // namespace tolvex::base
