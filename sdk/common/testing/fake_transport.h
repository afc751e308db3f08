// A dispatcher for tests: records each request (with its body read out) and answers from a
// handler or a queue of scripted replies. Response bodies it hands out record whether they
// were closed, so tests can check that every body is closed on every path.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/common/http.h"

namespace tolvex::sdk {

// A response body over fixed bytes that counts reads and notes its closing.
class TrackedBody final : public BodyReader {
 public:
  explicit TrackedBody(std::string data) : data_(std::move(data)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  absl::Status Close() override;
  bool closed() const { return closed_; }
  size_t bytes_read() const { return offset_; }

 private:
  std::string data_;
  size_t offset_ = 0;
  std::atomic<bool> closed_{false};
};

// What a test saw of one request.
struct RecordedRequest {
  std::string method;
  std::string url;          // Url::String()
  std::string request_uri;  // Url::RequestURI()
  Headers header;
  std::string body;  // read whole when the request had one
  bool had_body = false;
  int64_t content_length = 0;
};

class FakeTransport final : public HTTPRequestDispatcher {
 public:
  using Handler = std::function<absl::StatusOr<HttpResponse>(HttpRequest& request)>;

  // A response with `status`, `body` (a TrackedBody) and headers.
  static HttpResponse Response(int status, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {});

  // Answers every request with `handler` (after the queue is empty).
  void SetHandler(Handler handler);
  // Queues one reply (a response or an error) for the next request.
  void Push(absl::StatusOr<HttpResponse> reply);

  absl::StatusOr<HttpResponse> Do(HttpRequest& request) override;

  std::vector<RecordedRequest> Requests() const;
  // The bodies of every response handed out so far.
  std::vector<std::shared_ptr<TrackedBody>> Bodies() const;
  // Whether every response body handed out has been closed.
  bool AllBodiesClosed() const;

 private:
  mutable std::mutex mu_;
  Handler handler_;                                   // guarded by mu_
  std::deque<absl::StatusOr<HttpResponse>> replies_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;             // guarded by mu_
  std::vector<std::shared_ptr<TrackedBody>> bodies_;  // guarded by mu_
};

}  // namespace tolvex::sdk
