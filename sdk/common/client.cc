/*
 * Implements the base client's call path. PrepareRequest fills User-Agent, Date, scheme, host and
 * the base-path prefix. The interceptor and the chosen signer then run, and only after them does
 * the request reach the dispatcher. Around the send, request and response bodies may be peeked up
 * to kMaxBodyLenForDebug bytes for the SDK log. A peeked stream is replaced by a reader that
 * serves the taken bytes in front of the rest, so the dispatcher and the caller still see the
 * whole body. The factories assemble a client from a signer and dispatcher, or from a
 * configuration provider.
 */
#include "sdk/common/client.h"

#include <stdexcept>
#include <vector>

#include "sdk/common/curl_client.h"
#include "sdk/common/sdk_time.h"
#include "sdk/common/service_error.h"
#include "sdk/common/strings.h"
#include "sdk/common/version.h"

namespace tolvex::sdk {
namespace {

// The front of a body, read for the SDK log without holding more than the cap.
struct BodyPeek {
  std::string bytes;
  bool complete = false;  // the whole body is in `bytes`
  absl::Status error;
};

// Reads until the body ends or cap + 1 bytes are held; that one extra byte tells a body of exactly
// cap bytes (ended by a zero read, so complete) from a longer one. Example with cap 10 and a
// 15-byte stream: want is 11, 11 bytes arrive, the loop test 11 <= 10 fails, and the peek comes
// back incomplete with 11 bytes that the caller must put back. A read error returns the bytes
// taken so far, with complete false.
BodyPeek PeekBody(BodyReader& body, size_t cap) {
  BodyPeek peek;
  char buf[16384];
  while (peek.bytes.size() <= cap) {
    // want never lets the total pass cap + 1, so at most one byte beyond the cap is ever held.
    size_t want = std::min(sizeof(buf), cap + 1 - peek.bytes.size());
    absl::StatusOr<size_t> n = body.Read(buf, want);
    if (!n.ok()) {
      peek.error = n.status();
      return peek;
    }
    if (*n == 0) {
      peek.complete = true;
      return peek;
    }
    peek.bytes.append(buf, *n);
  }
  return peek;
}

// Holds a request body of at most kMaxBodyLenForDebug bytes in memory so that it can be
// dumped; a longer (or unreadable) stream keeps flowing with the bytes already taken in front.
// Returns the bytes when the whole body is in memory.
std::optional<std::string> BufferRequestBody(HttpRequest& request) {
  std::shared_ptr<BodyReader> original = request.body;
  BodyPeek peek = PeekBody(*original, kMaxBodyLenForDebug);
  // An incomplete peek (too long, or a failed read) must not lose what was read: PrefixedReader
  // serves those bytes first and then continues from the original stream.
  if (!peek.complete) {
    request.body = std::make_shared<PrefixedReader>(std::move(peek.bytes), original);
    return std::nullopt;
  }
  // The whole body is now in memory, so the original stream is no longer needed; a failed close
  // does not affect the call.
  original->Close().IgnoreError();
  auto bytes = std::make_shared<const std::string>(std::move(peek.bytes));
  request.body = std::make_shared<BytesReader>(bytes);
  // Each get_body call hands out a fresh reader over the same shared bytes, so the body can be
  // produced from its start regardless of how far request.body was read.
  request.get_body = [bytes]() -> absl::StatusOr<std::shared_ptr<BodyReader>> {
    return std::make_shared<BytesReader>(bytes);
  };
  return *bytes;
}

// The same for a response body; the caller still reads the whole body afterwards.
std::optional<std::string> BufferResponseBody(HttpResponse& response) {
  if (!response.body) return std::nullopt;
  std::shared_ptr<BodyReader> original = response.body;
  BodyPeek peek = PeekBody(*original, kMaxBodyLenForDebug);
  if (!peek.complete) {
    response.body = std::make_shared<PrefixedReader>(std::move(peek.bytes), original);
    return std::nullopt;
  }
  // The connection is done with; the in-memory copy closes nothing further.
  std::string bytes = peek.bytes;
  // The taken bytes go back in front of the original stream so the caller still reads the body
  // from its start.
  response.body = std::make_shared<PrefixedReader>(std::move(peek.bytes), original);
  return bytes;
}

// Replaces only the text between the first keyId="ST$ and the next quote (or the end of the value)
// with <redacted>. Example: keyId="ST$abc",x becomes keyId="ST$<redacted>",x. A value without that
// marker comes back unchanged.
std::string MaskAuthorization(const std::string& value) {
  constexpr std::string_view kTokenKey = "keyId=\"ST$";
  size_t start = value.find(kTokenKey);
  if (start == std::string::npos) return value;
  start += kTokenKey.size();
  size_t end = value.find('"', start);
  if (end == std::string::npos) end = value.size();
  return Cat(value.substr(0, start), "<redacted>", value.substr(end));
}

// A header with several values gives one "name: value" line per value, each ended by CRLF.
void AppendHeaders(std::string& out, const Headers& headers) {
  for (const auto& [name, values] : headers.fields()) {
    for (const std::string& v : values) {
      std::string shown = v;
      if (name == "Authorization") shown = MaskAuthorization(v);
      if (name == "Zvk-Obo-Token") shown = "<redacted>";
      out += Cat(name, ": ", shown, "\r\n");
    }
  }
}

}  // namespace

// The request line uses the request URI, and the Host line comes from request.host when set and
// from the URL otherwise. The body follows the blank line only when one is given.
std::string DumpRequestOut(const HttpRequest& request, const std::string* body) {
  std::string out = Cat(request.method, " ", request.url.RequestURI(), " HTTP/1.1\r\n");
  out += Cat("Host: ", request.host.empty() ? request.url.host : request.host, "\r\n");
  AppendHeaders(out, request.header);
  out += "\r\n";
  if (body != nullptr) out += *body;
  return out;
}

std::string DumpResponse(const HttpResponse& response, const std::string* body) {
  std::string out = Cat(response.proto, " ", response.status, "\r\n");
  AppendHeaders(out, response.header);
  out += "\r\n";
  if (body != nullptr) out += *body;
  return out;
}

// Empty and "." segments are dropped, and ".." removes the last kept segment. A ".." with nothing
// to remove is dropped in a rooted path and kept in a relative one. Example: "//a/./b/../c/" keeps
// a, b, then ".." pops b, then c, giving "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::string_view seg : segments) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." only cancels a real segment, never an earlier kept "..", so "../../a" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  out += Join(parts, "/");
  if (out.empty()) return ".";
  return out;
}

const SdkLogger& BaseClient::log() const { return Logger ? *Logger : *DefaultSdkLogger(); }

// The test looks for "http" anywhere in Host, so a host that already carries a scheme is used as
// written.
std::string BaseClient::Endpoint() const {
  if (Host.find("http") != std::string::npos) return Host;
  return Cat("https://", Host);
}

// An empty UserAgent fails before anything is set. Date comes from the client's Clock, so a fake
// clock fixes the header.
absl::Status BaseClient::PrepareRequest(HttpRequest& request) const {
  if (UserAgent.empty()) return absl::InvalidArgumentError("user agent can not be blank");
  request.header.Set("User-Agent", UserAgent);
  request.header.Set("Date", FormatHTTPDate(Clock->Now()));
  absl::StatusOr<Url> host = Url::Parse(Endpoint());
  if (!host.ok()) {
    return absl::InvalidArgumentError(Cat("host is invalid. ", Msg(host.status())));
  }
  request.url.scheme = host->scheme;
  request.url.host = host->host;
  // The prefix is added only when "/" + BasePath occurs nowhere in the path, so "/20180530/x" is
  // not doubled. The joined path is cleaned, so an empty path gives just "/v1/x509" for base path
  // "v1/x509".
  if (request.url.path.find(Cat("/", BasePath)) == std::string::npos) {
    request.url.SetPath(CleanPath(Cat("/", BasePath, "/", request.url.path)));
  }
  return absl::OkStatus();
}

CallResult BaseClient::Call(const base::ContextPtr& ctx, HttpRequest request) const {
  return CallWithDetails(ctx, std::move(request), ClientCallDetails{Signer});
}

CallResult BaseClient::CallWithDetails(const base::ContextPtr& ctx, HttpRequest request,
                                       const ClientCallDetails& details) const {
  const SdkLogger& log = this->log();
  ZSDK_DEBUG(log, "Atempting to call downstream service");
  // A null context throws rather than returning a status.
  if (!ctx) throw std::invalid_argument("sdk: a call needs a context");
  request.context = ctx;

  if (absl::Status s = PrepareRequest(request); !s.ok()) return {std::nullopt, s};
  if (Interceptor) {
    if (absl::Status s = Interceptor(request); !s.ok()) return {std::nullopt, s};
  }
  // A per-call signer takes precedence over the client's own.
  const std::shared_ptr<HTTPRequestSigner>& signer = details.Signer ? details.Signer : Signer;
  if (!signer) return {std::nullopt, absl::FailedPreconditionError("sdk: client has no signer")};
  if (absl::Status s = signer->Sign(request); !s.ok()) return {std::nullopt, s};

  // Bodies are only ever written at info level or above; below it there is nothing to hold.
  std::optional<std::string> request_body;
  bool too_big = false;
  // Buffering follows signing, so the signer sees the original stream. A declared length above the
  // cap skips reading entirely, while a small or unknown (0) length tries the peek, which stops at
  // cap + 1.
  if (request.body && log.IfInfo()) {
    if (request.content_length <= kMaxBodyLenForDebug) {
      request_body = BufferRequestBody(request);
      too_big = !request_body.has_value();
    } else {
      too_big = true;
    }
  }
  // For a sensitive client dumpable stays null, which keeps the request body out of every dump
  // below.
  const std::string* dumpable = request_body && !SensitiveBodies ? &request_body.value() : nullptr;
  if (log.IfDebug()) {
    ZSDK_DEBUG(log, "Dump Request {}",
               DumpRequestOut(request, log.IfVerbose() ? dumpable : nullptr));
    if (log.IfVerbose() && too_big) ZSDK_DEBUG(log, "not dumping body too big\n");
  }

  if (!HTTPClient) {
    return {std::nullopt, absl::FailedPreconditionError("sdk: client has no HTTP dispatcher")};
  }
  absl::StatusOr<HttpResponse> response = HTTPClient->Do(request);
  if (!response.ok()) {
    ZSDK_INFO(log, "{}\n", Msg(response.status()));
    return {std::nullopt, response.status()};
  }

  // At info level without verbose, the earlier dump carried no body, so the request and any
  // buffered body are written here.
  if (response->status_code >= 400 && response->status_code <= 599) {
    if (log.IfInfo() && !log.IfVerbose()) {
      ZSDK_INFO(log, "Dump Request {}", DumpRequestOut(request, nullptr));
      ZSDK_INFO(log, "Dump Request Body: \n{}", dumpable ? *dumpable : std::string());
    }
    if (log.IfInfo()) {
      std::optional<std::string> body = BufferResponseBody(*response);
      ZSDK_INFO(log, "Dump Response {}",
                DumpResponse(*response, body && !SensitiveBodies ? &body.value() : nullptr));
    }
    ServiceError failure = NewServiceFailureFromResponse(*response);
    // The response is returned with the error so the caller can still read it, and it must close
    // its body.
    return {*std::move(response), failure.ToStatus()};
  }
  // On success the response body is peeked only at verbose level.
  if (log.IfDebug()) {
    std::optional<std::string> body;
    if (log.IfVerbose()) body = BufferResponseBody(*response);
    ZSDK_DEBUG(log, "Dump Response {}",
               DumpResponse(*response, body && !SensitiveBodies ? &body.value() : nullptr));
  }
  return {*std::move(response), absl::OkStatus()};
}

BaseClient NewBaseClient(std::shared_ptr<HTTPRequestSigner> signer,
                         std::shared_ptr<HTTPRequestDispatcher> dispatcher) {
  ReseedSdkRandom(base::Clock::Real().Now().time_since_epoch().count());
  BaseClient client;
  client.UserAgent = DefaultUserAgent();
  client.Signer = std::move(signer);
  client.HTTPClient = std::move(dispatcher);
  return client;
}

absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> DefaultHTTPDispatcher() {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  absl::StatusOr<std::shared_ptr<CurlHttpClient>> client = CurlHttpClient::Create(options);
  if (!client.ok()) return client.status();
  return std::shared_ptr<HTTPRequestDispatcher>(*std::move(client));
}

absl::StatusOr<BaseClient> NewClientWithConfig(std::shared_ptr<ConfigurationProvider> provider) {
  absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> dispatcher = DefaultHTTPDispatcher();
  if (!dispatcher.ok()) return dispatcher.status();
  return NewClientWithConfig(std::move(provider), *std::move(dispatcher));
}

absl::StatusOr<BaseClient> NewClientWithConfig(
    const std::shared_ptr<ConfigurationProvider>& provider,
    std::shared_ptr<HTTPRequestDispatcher> dispatcher) {
  // The provider is checked before anything is built, and its error message is wrapped.
  if (absl::Status valid = IsConfigurationProviderValid(*provider); !valid.ok()) {
    return WithMessage(valid, Cat("can not create client, bad configuration: ", Msg(valid)));
  }
  BaseClient client = NewBaseClient(DefaultRequestSigner(provider), std::move(dispatcher));
  absl::StatusOr<AuthConfig> auth = provider->AuthType();
  // A failing AuthType is not an error here; it only means no delegation token is added.
  if (auth.ok() && auth->OboToken) {
    std::string token = *auth->OboToken;
    client.Interceptor = [token](HttpRequest& request) {
      request.header.Set("zvk-obo-token", token);
      return absl::OkStatus();
    };
    std::vector<std::string> generic = DefaultGenericHeaders();
    generic.emplace_back("zvk-obo-token");
    // The signer is replaced with one that also signs zvk-obo-token. The interceptor runs before
    // signing in CallWithDetails, so the header it sets is covered by the signature.
    client.Signer = RequestSigner(provider, std::move(generic), DefaultBodyHeaders());
  }
  return client;
}

}  // namespace tolvex::sdk
