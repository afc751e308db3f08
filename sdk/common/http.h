// The HTTP model of the SDK: requests and responses with canonical headers, URLs with Go's
// path and query encodings, streamed bodies, and the dispatcher interface that sends one
// request. Transports (curl_client.h, testing/fake_transport.h) implement the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"

namespace tolvex::sdk {

// ---------------------------------------------------------------------------------------------
// Bodies

// A stream of bytes that is read once, front to back, and then closed. Request bodies are
// pulled by the transport; response bodies are pulled by the caller. Not thread-safe.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`. Returns the count read; 0 means the end of the stream.
  virtual absl::StatusOr<size_t> Read(char* buf, size_t n) = 0;
  // Releases the stream (and, for a response, its connection). Idempotent.
  virtual absl::Status Close() { return absl::OkStatus(); }
};

// A body that can give a new reader over the same bytes from their start. A request built
// from a record whose byte-stream body is one of these reads a fresh reader and can be resent
// (get_body), so every attempt of a retried operation sends the whole body, never what an
// earlier attempt left of a stream. Reopen is safe to call from several threads at once.
class ReopenableBody : public BodyReader {
 public:
  virtual absl::StatusOr<std::shared_ptr<BodyReader>> Reopen() const = 0;
};

// A body over bytes held in memory. Cheap to re-create over the same bytes for a resend.
class BytesReader final : public BodyReader {
 public:
  explicit BytesReader(std::string data)
      : data_(std::make_shared<const std::string>(std::move(data))) {}
  explicit BytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  absl::Status Close() override;
  const std::shared_ptr<const std::string>& data() const { return data_; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t offset_ = 0;
  bool closed_ = false;
};

// Bytes already taken from a stream, followed by the rest of that stream. Closing closes the
// stream. Lets code peek at the front of a body without holding all of it.
class PrefixedReader final : public BodyReader {
 public:
  PrefixedReader(std::string prefix, std::shared_ptr<BodyReader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  absl::Status Close() override;

 private:
  std::string prefix_;
  size_t offset_ = 0;
  std::shared_ptr<BodyReader> rest_;
};

// Reads a stream to its end. Fails with the stream's error; when `limit` is given and the
// stream holds more than `limit` bytes, stops after limit + 1 bytes and sets *truncated.
absl::StatusOr<std::string> ReadAll(BodyReader& reader, std::optional<size_t> limit = std::nullopt,
                                    bool* truncated = nullptr);

// ---------------------------------------------------------------------------------------------
// Headers

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen upper
// case, all other letters lower case. Names holding a blank or a control byte stay unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields by canonical name, each with its list of values in the order added.
class Headers {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Adds a value under the canonical form of `name`.
  void Add(std::string_view name, std::string value);
  // Replaces all values of `name` by `value`.
  void Set(std::string_view name, std::string value);
  // The first value of `name`, or empty text.
  std::string Get(std::string_view name) const;
  // All values of `name`, or nullptr.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Del(std::string_view name);
  bool empty() const { return fields_.empty(); }
  const Map& fields() const { return fields_; }

 private:
  Map fields_;
};

// ---------------------------------------------------------------------------------------------
// URLs

// Query escaping: letters, digits, '-', '.', '_', '~' stay; a blank becomes '+'; every other
// byte becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Path escaping: as QueryEscape, but '$', '&', '+', ',', '/', ':', ';', '=', '@' also stay and
// a blank becomes %20.
std::string PathEscape(std::string_view s);
// Undoes %XX escapes (and '+' as a blank when `plus_is_space`); fails on a malformed escape.
absl::StatusOr<std::string> Unescape(std::string_view s, bool plus_is_space);

// Query parameters by name (sorted by byte order), values in the order added.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// "a=1&a=2&b=x+y": names in ascending byte order, each pair escaped with QueryEscape.
std::string EncodeQuery(const QueryValues& values);
// Parses an encoded query; pairs that do not decode are skipped.
QueryValues ParseQuery(std::string_view raw_query);

struct Url {
  std::string scheme;     // "https"
  std::string host;       // host, with ":port" when the URL names one
  std::string path;       // decoded path
  std::string raw_path;   // the path as written, when it differs from PathEscape(path)
  std::string raw_query;  // encoded query, without '?'
  std::string fragment;

  // Parses an absolute or relative URL text.
  static absl::StatusOr<Url> Parse(std::string_view text);
  // The path as sent: raw_path when it is a valid form of path, else PathEscape(path).
  std::string EscapedPath() const;
  // EscapedPath() plus "?" + raw_query when there is a query ("/" for an empty path).
  std::string RequestURI() const;
  // scheme://host + RequestURI().
  std::string String() const;
  // scheme://host only: the form used in errors and logs, so that secrets carried in paths
  // (pre-authenticated URLs) never appear.
  std::string Redacted() const;
  // Sets a new decoded path (dropping any raw form).
  void SetPath(std::string p) {
    path = std::move(p);
    raw_path.clear();
  }
};

// A URL text as logs and errors may show it: Url::Redacted() of the parsed text, so that the
// path and query, where a pre-authenticated URL carries its credential, never appear. A text
// that does not parse shows as kUnparsableUrl (the parser's own error would quote it whole).
inline constexpr std::string_view kUnparsableUrl = "<unparsable URL>";
std::string RedactedUrl(std::string_view url);

// ---------------------------------------------------------------------------------------------
// Requests and responses

struct HttpRequest {
  std::string method = "GET";
  Url url;
  Headers header;
  // Streamed to the server; null when the request has no body.
  std::shared_ptr<BodyReader> body;
  // The body's length in bytes. With a body, 0 means unknown (the transport then sends the
  // body in chunks).
  int64_t content_length = 0;
  // Gives a new reader over the same body for a resend; empty when the body cannot be re-read.
  std::function<absl::StatusOr<std::shared_ptr<BodyReader>>()> get_body;
  // The Host header value, when it differs from url.host.
  std::string host;
  // Cancels the exchange when it ends; may be null.
  base::ContextPtr context;

  // Replaces the body by bytes held in memory (re-readable), setting content_length.
  void SetBytesBody(std::string data);
  // The Host header the request is signed with and sent with, exactly as written (a port the
  // URL names stays, even its scheme's default): `host` when set, else url.host.
  const std::string& HostHeader() const { return host.empty() ? url.host : host; }
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  Headers header;
  // The body, streamed; null when there is none. Whoever holds the response closes it
  // (CloseBodyIfValid); transports also release it when the last reference goes.
  std::shared_ptr<BodyReader> body;
  int64_t content_length = -1;  // -1 when unknown
};

// Closes the response body when there is a response and a body.
void CloseBodyIfValid(HttpResponse* response);
inline void CloseBodyIfValid(const std::shared_ptr<HttpResponse>& response) {
  CloseBodyIfValid(response.get());
}

// "200 OK" for a status code (the reason phrase is empty for unknown codes).
std::string StatusText(int code);

// ---------------------------------------------------------------------------------------------
// Dispatch

// Sends one HTTP request. A transport failure (see TransportError) comes back as an error; an
// HTTP status of any value comes back as a response. Thread-safe.
class HTTPRequestDispatcher {
 public:
  virtual ~HTTPRequestDispatcher() = default;
  virtual absl::StatusOr<HttpResponse> Do(HttpRequest& request) = 0;
};

// Kinds of transport failure. Everything that keeps a request from getting an HTTP answer is
// one of these, never an HTTP status.
enum class TransportErrorKind {
  kInvalidRequest,  // the request cannot be sent as it is (bad URL, unsupported scheme)
  kDns,             // name resolution failed
  kConnect,         // no connection
  kTls,             // handshake or certificate verification failed
  kTimeout,         // the client's time-out passed
  kDropped,         // the connection broke or closed early
  kCanceled,        // the request's context ended
  kRequestBody,     // reading the request body failed
  kOther,
};

std::string_view TransportErrorKindName(TransportErrorKind kind);
// An error of the given kind with `message` as its text; the kind rides as a payload.
absl::Status TransportError(TransportErrorKind kind, std::string message);
// The kind of a transport error, or nullopt for any other status.
std::optional<TransportErrorKind> GetTransportErrorKind(const absl::Status& status);
inline bool IsTransportError(const absl::Status& status) {
  return GetTransportErrorKind(status).has_value();
}

// A copy of `status` with a new message, keeping its code and payloads (transport and
// service error details survive wrapping).
absl::Status WithMessage(const absl::Status& status, std::string_view message);

}  // namespace tolvex::sdk
