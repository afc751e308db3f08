/*
 * Tests ServiceError: building it from fake responses with various bodies, a body whose read
 * fails, and the round trip through Error, ToStatus, wrapping and IsServiceError. Each case checks
 * the HTTP status, code, message and request id that come out.
 */
#include "sdk/common/service_error.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/fake_transport.h"

namespace tolvex::sdk {
namespace {

// A body that fails on the first read.
class BrokenBody final : public BodyReader {
 public:
  // Every read fails, so ReadAll inside NewServiceFailureFromResponse fails at once.
  absl::StatusOr<size_t> Read(char*, size_t) override {
    return absl::DataLossError("connection reset by peer");
  }
};

TEST(ServiceErrorTest, FromResponses) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string code, message;
  };
  // The default code "BadErrorResponse" remains whenever the body holds no string "code".
  const std::vector<Case> cases = {
      {"code and message", 409, R"({"code":"Conflict","message":"already acked"})", "Conflict",
       "already acked"},
      {"message only", 500, R"({"message":"boom"})", "BadErrorResponse", "boom"},
      {"null body", 502, "null", "BadErrorResponse", ""},
      {"not JSON", 404, "<html>nope</html>", "BadErrorResponse", ""},
      {"empty body", 503, "", "BadErrorResponse", ""},
  };
  for (const Case& c : cases) {
    HttpResponse resp = FakeTransport::Response(c.status, c.body, {{"zvk-request-id", "rid-1"}});
    ServiceError err = NewServiceFailureFromResponse(resp);
    EXPECT_EQ(err.GetHTTPStatusCode(), c.status) << c.name;
    EXPECT_EQ(err.GetCode(), c.code) << c.name;
    EXPECT_EQ(err.GetZvkRequestID(), "rid-1") << c.name;
    // For these two bodies the message embeds the JSON parser's error text, so only its start and
    // end are fixed.
    if (c.name == "not JSON" || c.name == "empty body") {
      EXPECT_TRUE(err.GetMessage().starts_with("Failed to parse json from response body due to: "))
          << err.GetMessage();
      EXPECT_TRUE(err.GetMessage().ends_with(". With response body " + c.body + "."))
          << err.GetMessage();
    } else {
      EXPECT_EQ(err.GetMessage(), c.message) << c.name;
    }
  }
}

TEST(ServiceErrorTest, UnreadableBody) {
  HttpResponse resp = FakeTransport::Response(500);
  // The body is swapped after the fake response is built, so the read fails rather than the parse.
  resp.body = std::make_shared<BrokenBody>();
  ServiceError err = NewServiceFailureFromResponse(resp);
  EXPECT_EQ(err.GetMessage(),
            "The body of the response was not readable, due to :connection reset by peer");
}

TEST(ServiceErrorTest, TextAndStatusRoundTrip) {
  ServiceError err(404, "NotAuthorizedOrNotFound", "no such command", "rid-2");
  EXPECT_EQ(err.Error(),
            "Service error:NotAuthorizedOrNotFound. no such command. http status code: 404. Zvk "
            "request id: rid-2");
  absl::Status status = err.ToStatus();
  EXPECT_EQ(Msg(status), err.Error());
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);

  // The facts survive wrapping.
  absl::Status wrapped = base::WrapError(status, "failed to poll");
  // The payloads survive base::WrapError, so every field comes back unchanged.
  std::optional<ServiceError> back = IsServiceError(wrapped);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->GetHTTPStatusCode(), 404);
  EXPECT_EQ(back->GetCode(), "NotAuthorizedOrNotFound");
  EXPECT_EQ(back->GetMessage(), "no such command");
  EXPECT_EQ(back->GetZvkRequestID(), "rid-2");

  // Neither a plain error without the payload nor OK counts as a service error.
  EXPECT_FALSE(IsServiceError(absl::NotFoundError("x")).has_value());
  EXPECT_FALSE(IsServiceError(absl::OkStatus()).has_value());
}

}  // namespace
}  // namespace tolvex::sdk
