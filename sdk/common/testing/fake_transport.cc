/*
 * Implements the test transport. Do copies each request, reads and closes its body, then answers
 * with the oldest queued reply or, when the queue is empty, with the handler. Response bodies that
 * are TrackedBody objects are kept so tests can later check they were closed. One mutex guards the
 * handler, the queue, the recorded requests and the tracked bodies.
 */
#include "sdk/common/testing/fake_transport.h"

#include <cstring>

namespace tolvex::sdk {

absl::StatusOr<size_t> TrackedBody::Read(char* buf, size_t n) {
  // Reads after Close fail, which lets tests notice a body used after closing.
  if (closed_) return absl::FailedPreconditionError("read on closed body");
  // At the end, take is 0, so the read returns 0 bytes: with 5 bytes, offset 3 and n 4, take is 2,
  // then 0.
  size_t take = std::min(n, data_.size() - offset_);
  if (take > 0) std::memcpy(buf, data_.data() + offset_, take);
  offset_ += take;
  return take;
}

absl::Status TrackedBody::Close() {
  closed_ = true;
  return absl::OkStatus();
}

HttpResponse FakeTransport::Response(int status, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse r;
  r.status_code = status;
  r.status = StatusText(status);
  for (auto& [name, value] : headers) r.header.Add(name, std::move(value));
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<TrackedBody>(std::move(body));
  return r;
}

void FakeTransport::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeTransport::Push(absl::StatusOr<HttpResponse> reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back(std::move(reply));
}

absl::StatusOr<HttpResponse> FakeTransport::Do(HttpRequest& request) {
  RecordedRequest rec;
  rec.method = request.method;
  rec.url = request.url.String();
  rec.request_uri = request.url.RequestURI();
  rec.header = request.header;
  rec.content_length = request.content_length;
  if (request.body) {
    rec.had_body = true;
    absl::StatusOr<std::string> body = ReadAll(*request.body);
    // The close error is dropped, and the handler later receives this same request with its body
    // already read and closed.
    request.body->Close().IgnoreError();
    if (!body.ok()) return body.status();
    rec.body = *std::move(body);
  }
  Handler handler;
  std::optional<absl::StatusOr<HttpResponse>> reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded before a reply is chosen, so Requests() also lists requests that
    // found neither a queued reply nor a handler.
    requests_.push_back(rec);
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    } else {
      // The handler is copied under the lock and called outside it, so a handler may call Push or
      // SetHandler on this transport without deadlocking on the mutex.
      handler = handler_;
    }
  }
  if (!reply) {
    if (!handler) return absl::FailedPreconditionError("fake transport: no reply scripted");
    reply = handler(request);
  }
  if (reply->ok() && (*reply)->body) {
    // Only TrackedBody bodies are kept; other body types are handed out unrecorded and do not
    // affect AllBodiesClosed.
    if (auto tracked = std::dynamic_pointer_cast<TrackedBody>((*reply)->body)) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(tracked);
    }
  }
  return *std::move(reply);
}

std::vector<RecordedRequest> FakeTransport::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::shared_ptr<TrackedBody>> FakeTransport::Bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_;
}

bool FakeTransport::AllBodiesClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& body : bodies_) {
    if (!body->closed()) return false;
  }
  return true;
}

}  // namespace tolvex::sdk
