#include "sdk/common/curl_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/errors.h"
#include "base/format.h"
#include "sdk/common/strings.h"
#include "sdk/common/tls_policy.h"

namespace tolvex::sdk {
namespace {

// Response bytes buffered ahead of the reader before the transfer is paused.
constexpr size_t kHighWater = size_t{256} * 1024;
// How often a waiting transfer looks at its request's context.
constexpr int kPollMillis = 100;

std::once_flag g_curl_init;

void InitCurl() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds every certificate of a PEM text to `store`; fails when there is none.
absl::Status AddPemCertificates(X509_STORE* store, std::string_view pem, std::string_view what) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return absl::InternalError("can not read trust anchors: out of memory");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate that is already present is not an error.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();
  BIO_free(bio);
  if (added == 0) {
    return absl::InvalidArgumentError(Cat("no PEM certificate found in trust anchors from ", what));
  }
  return absl::OkStatus();
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

TransportErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return TransportErrorKind::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorKind::kDns;
    case CURLE_COULDNT_CONNECT:
      return TransportErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return TransportErrorKind::kTls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return TransportErrorKind::kDropped;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportErrorKind::kRequestBody;
    default:
      return TransportErrorKind::kOther;
  }
}

}  // namespace

struct CurlHttpClient::Shared {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Shared by every TLS connection; constant once the system's anchors are in (AddSystemRoots).
  X509_STORE* store = nullptr;
  std::once_flag system_roots_once;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
    if (store != nullptr) X509_STORE_free(store);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
  // The system's trust anchors join the store at the client's first TLS connection, not when
  // it is made: parsing the system's bundle costs tens of milliseconds of CPU and most of a
  // megabyte, and many clients never open one (the metadata service's, made anew for each
  // read, speak plain HTTP). Every connection passes here before it uses the store.
  void AddSystemRoots() {
    if (!options.use_system_roots) return;
    std::call_once(system_roots_once, [this] {
      if (X509_STORE_set_default_paths(store) != 1) ERR_clear_error();
    });
  }

  // Every TLS connection verifies against this client's anchors only and keeps to the
  // agent's TLS policy (applied last, over libcurl's own choices).
  static CURLcode SslContext(CURL*, void* ssl_ctx, void* user) {
    auto* shared = static_cast<Shared*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    shared->AddSystemRoots();
    SSL_CTX_set1_cert_store(ctx, shared->store);
    if (!ApplyTlsPolicy(ctx, AgentTlsPolicy()).ok()) return CURLE_SSL_CIPHER;
    return CURLE_OK;
  }
};

namespace {

// One exchange: the curl handles, the request body being pulled and the response bytes not
// yet read by the caller. Used by one thread at a time.
class Transfer {
 public:
  Transfer(std::shared_ptr<CurlHttpClient::Shared> shared, const HttpRequest& request)
      : shared_(std::move(shared)),
        request_body_(request.body),
        get_body_(request.get_body),
        ctx_(request.context),
        method_(request.method),
        shown_url_(request.url.Redacted()),
        stall_timeout_(shared_->options.stall_timeout),
        body_length_(request.content_length),
        request_sent_(request.body == nullptr) {
    errbuf_[0] = '\0';
  }
  ~Transfer() { Close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  absl::Status Start(const HttpRequest& request);
  // Runs the transfer until the response headers are complete.
  absl::Status AwaitHeaders();
  HttpResponse TakeHead();
  absl::StatusOr<size_t> Read(char* buf, size_t n);
  void Close();

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static size_t OnWrite(char* data, size_t size, size_t count, void* user);
  static size_t OnRead(char* data, size_t size, size_t count, void* user);
  static int OnSeek(void* user, curl_off_t offset, int origin);

  // The length the request body goes out with: 0 without a body, the known length, or -1
  // (chunked) for a non-empty body of unknown length. Reads the first byte of such a body.
  absl::StatusOr<curl_off_t> BodySize();
  // Drives the transfer until `ready()` holds or it ends.
  template <typename Pred>
  absl::Status Drive(Pred ready);
  absl::Status Failure() const;
  absl::Status Error(TransportErrorKind kind, std::string_view detail) const {
    return TransportError(kind, Cat(method_, " ", base::Quote(shown_url_), ": ", detail));
  }

  std::shared_ptr<CurlHttpClient::Shared> shared_;
  std::shared_ptr<BodyReader> request_body_;
  std::function<absl::StatusOr<std::shared_ptr<BodyReader>>()> get_body_;
  base::ContextPtr ctx_;
  std::string method_;
  std::string shown_url_;
  const base::Duration stall_timeout_;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  HttpResponse head_;
  bool headers_done_ = false;
  std::string buffer_;
  size_t offset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  absl::Status body_error_;  // a failure of the request body stream
  absl::Status ctx_error_;   // the context ended the transfer
  // Set by the callbacks when a byte moved; Drive turns it into last_progress_.
  bool progressed_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  const int64_t body_length_;  // the request body's length when known (above 0)
  int64_t body_taken_ = 0;     // request body bytes handed to the transport
  bool request_sent_;          // the whole request body has gone out
  bool stalled_ = false;       // nothing moved for stall_timeout_
};

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->progressed_ = true;
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim or a followed redirect).
    t->head_ = HttpResponse();
    std::string_view rest = TrimSpace(line);
    size_t sp = rest.find(' ');
    t->head_.proto = std::string(rest.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view status = TrimSpace(rest.substr(sp + 1));
      std::string_view code = status.substr(0, status.find(' '));
      int value = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), value).ec == std::errc()) {
        t->head_.status_code = value;
      }
      std::string_view reason =
          code.size() < status.size() ? TrimSpace(status.substr(code.size())) : std::string_view();
      t->head_.status = reason.empty() ? StatusText(value) : Cat(value, " ", reason);
    }
    return line.size();
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    int code = t->head_.status_code;
    bool interim = code < 200;
    bool redirect = t->shared_->options.follow_redirects &&
                    (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                    t->head_.header.Has("Location");
    if (!interim && !redirect) t->headers_done_ = true;
    return line.size();
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = TrimSpace(trimmed.substr(0, colon));
    std::string_view value = TrimSpace(trimmed.substr(colon + 1));
    t->head_.header.Add(name, std::string(value));
  }
  return line.size();
}

size_t Transfer::OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->buffer_.size() - t->offset_ >= kHighWater) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->offset_ > 0 && t->offset_ == t->buffer_.size()) {
    t->buffer_.clear();
    t->offset_ = 0;
  }
  t->buffer_.append(data, n);
  t->headers_done_ = true;
  t->progressed_ = true;
  return n;
}

size_t Transfer::OnRead(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request_body_) return 0;
  absl::StatusOr<size_t> n = t->request_body_->Read(data, size * count);
  if (!n.ok()) {
    t->body_error_ = n.status();
    return CURL_READFUNC_ABORT;
  }
  // The whole body is sent: release its stream now rather than with the response.
  if (*n == 0) {
    t->request_body_->Close().IgnoreError();
    t->request_sent_ = true;
  }
  // With a known length the transport stops asking at that length, without a last read of 0.
  t->body_taken_ += static_cast<int64_t>(*n);
  if (t->body_length_ > 0 && t->body_taken_ >= t->body_length_) t->request_sent_ = true;
  t->progressed_ = true;
  return *n;
}

int Transfer::OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!t->request_body_) return CURL_SEEKFUNC_OK;
  if (!t->get_body_) return CURL_SEEKFUNC_CANTSEEK;
  absl::StatusOr<std::shared_ptr<BodyReader>> again = t->get_body_();
  if (!again.ok()) return CURL_SEEKFUNC_FAIL;
  t->request_body_->Close().IgnoreError();
  t->request_body_ = *std::move(again);
  t->body_taken_ = 0;
  t->request_sent_ = false;
  return CURL_SEEKFUNC_OK;
}

absl::Status Transfer::Start(const HttpRequest& request) {
  const HttpClientOptions& options = shared_->options;
  if (request.url.scheme != "http" && request.url.scheme != "https") {
    return Error(TransportErrorKind::kInvalidRequest,
                 Cat("unsupported protocol scheme ", base::Quote(request.url.scheme)));
  }
  if (request.url.host.empty()) {
    return Error(TransportErrorKind::kInvalidRequest, "http: no Host in request URL");
  }
  for (const auto& [name, values] : request.header.fields()) {
    if (!ValidHeaderName(name)) {
      return Error(TransportErrorKind::kInvalidRequest,
                   Cat("invalid header field name ", base::Quote(name)));
    }
    // Content-Length and Host come from the request itself; the transport frames the body.
    if (name == "Content-Length" || name == "Host" || name == "Transfer-Encoding") continue;
    for (const std::string& value : values) {
      if (!ValidHeaderValue(value)) {
        return Error(TransportErrorKind::kInvalidRequest,
                     Cat("invalid header field value for ", base::Quote(name)));
      }
      std::string line = value.empty() ? Cat(name, ";") : Cat(name, ": ", value);
      headers_ = curl_slist_append(headers_, line.c_str());
    }
  }
  // Always our own Host line: libcurl would drop a default port that the URL names, and the
  // signature covers the host as the request carries it.
  if (!ValidHeaderValue(request.HostHeader())) {
    return Error(TransportErrorKind::kInvalidRequest, "invalid Host header");
  }
  headers_ = curl_slist_append(headers_, Cat("Host: ", request.HostHeader()).c_str());
  // No "Expect: 100-continue" round trip before bodies.
  headers_ = curl_slist_append(headers_, "Expect:");

  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr || multi_ == nullptr) {
    return Error(TransportErrorKind::kOther, "can not create a transfer");
  }
  std::string url = Cat(request.url.scheme, "://", request.url.host, request.url.RequestURI());
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  // One exchange per connection at a time; the connections of a client are shared between
  // the transfers of all its callers.
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // TLS: always verified, against the client's own store only.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &CurlHttpClient::Shared::SslContext);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, shared_.get());
  if (!options.proxy_from_environment) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  if (options.timeout > base::Duration::zero()) {
    curl_easy_setopt(
        easy_, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count()));
  }
  if (options.connect_timeout > base::Duration::zero()) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           options.connect_timeout)
                                           .count()));
  }
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));

  const std::string& method = request.method;
  bool sends_body =
      request.body != nullptr || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    absl::StatusOr<curl_off_t> size = BodySize();
    if (!size.ok()) return size.status();
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, *size);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return Error(TransportErrorKind::kOther, "can not start a transfer");
  }
  return absl::OkStatus();
}

absl::StatusOr<curl_off_t> Transfer::BodySize() {
  if (!request_body_) return curl_off_t{0};
  if (body_length_ > 0) return static_cast<curl_off_t>(body_length_);
  // Length unknown. An empty body must still go out as "Content-Length: 0" (the length that was
  // signed, and what an empty upload needs), never as a chunked stream: a first read tells.
  char first = 0;
  absl::StatusOr<size_t> n = request_body_->Read(&first, 1);
  if (!n.ok()) {
    body_error_ = n.status();
    return Failure();
  }
  if (*n == 0) {
    request_body_->Close().IgnoreError();
    request_sent_ = true;
    return curl_off_t{0};
  }
  request_body_ = std::make_shared<PrefixedReader>(std::string(1, first), request_body_);
  return curl_off_t{-1};  // sent in chunks
}

template <typename Pred>
absl::Status Transfer::Drive(Pred ready) {
  // Stalls are counted only while the caller waits here: time the caller spends elsewhere
  // (writing what it read) is not the peer's silence.
  last_progress_ = std::chrono::steady_clock::now();
  while (!done_ && !ready()) {
    if (ctx_ && ctx_->Done()) {
      ctx_error_ = ctx_->Err();
      Close();
      return Failure();
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return Error(TransportErrorKind::kOther, curl_multi_strerror(mc));
    }
    const auto now = std::chrono::steady_clock::now();
    if (progressed_) {
      progressed_ = false;
      last_progress_ = now;
    } else if (stall_timeout_ > base::Duration::zero() && now - last_progress_ >= stall_timeout_) {
      stalled_ = true;
      Close();
      return Failure();
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || ready()) break;
    if (paused_) break;  // the caller drains the buffer, then resumes the transfer
    curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
  }
  // What arrived before a failure is served first; the failure shows on the next read.
  if (done_ && result_ != CURLE_OK && !ready()) return Failure();
  return absl::OkStatus();
}

absl::Status Transfer::Failure() const {
  if (!ctx_error_.ok()) {
    bool deadline = ctx_error_.code() == absl::StatusCode::kDeadlineExceeded;
    return Error(deadline ? TransportErrorKind::kTimeout : TransportErrorKind::kCanceled,
                 Msg(ctx_error_));
  }
  if (!body_error_.ok()) {
    return Error(TransportErrorKind::kRequestBody, Msg(body_error_));
  }
  if (stalled_) {
    return Error(TransportErrorKind::kTimeout,
                 Cat(request_sent_ ? "download stalled: no data received for "
                                   : "upload stalled: no data sent for ",
                     base::FormatGoDuration(stall_timeout_)));
  }
  if (closed_ && !done_) return Error(TransportErrorKind::kOther, "read on closed response body");
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
  return Error(KindOf(result_), detail);
}

absl::Status Transfer::AwaitHeaders() {
  return Drive([this] { return headers_done_; });
}

HttpResponse Transfer::TakeHead() {
  HttpResponse response = std::move(head_);
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
    response.content_length = static_cast<int64_t>(length);
  }
  return response;
}

absl::StatusOr<size_t> Transfer::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  while (offset_ == buffer_.size()) {
    if (closed_) return done_ && result_ == CURLE_OK ? absl::StatusOr<size_t>(0) : Failure();
    if (done_) {
      if (result_ != CURLE_OK) return Failure();
      return size_t{0};
    }
    if (paused_) {
      paused_ = false;
      buffer_.clear();
      offset_ = 0;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
      if (offset_ < buffer_.size()) break;
    }
    absl::Status s = Drive([this] { return offset_ < buffer_.size(); });
    if (!s.ok()) return s;
  }
  size_t take = std::min(n, buffer_.size() - offset_);
  std::memcpy(buf, buffer_.data() + offset_, take);
  offset_ += take;
  return take;
}

void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
  easy_ = nullptr;
  multi_ = nullptr;
  headers_ = nullptr;
  buffer_.clear();
  offset_ = 0;
  if (request_body_) request_body_->Close().IgnoreError();
  request_body_.reset();
}

// The response body: pulls the rest of the transfer as the caller reads. Closing (or dropping
// the last reference) ends the transfer and releases its connection.
class CurlBody final : public BodyReader {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~CurlBody() override { transfer_->Close(); }
  absl::StatusOr<size_t> Read(char* buf, size_t n) override { return transfer_->Read(buf, n); }
  absl::Status Close() override {
    transfer_->Close();
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

absl::StatusOr<std::shared_ptr<CurlHttpClient>> CurlHttpClient::Create(HttpClientOptions options) {
  InitCurl();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      !std::string_view(info->ssl_version).starts_with("OpenSSL")) {
    return absl::FailedPreconditionError("libcurl is not built with OpenSSL");
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->store = X509_STORE_new();
  if (shared->store == nullptr) return absl::InternalError("can not create a certificate store");
  for (size_t i = 0; i < shared->options.ca_pems.size(); ++i) {
    absl::Status s =
        AddPemCertificates(shared->store, shared->options.ca_pems[i], Cat("bundle #", i + 1));
    if (!s.ok()) return s;
  }
  for (const std::string& path : shared->options.ca_files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return base::WrapError(base::ErrnoError("open", path), "can not read CA file");
    }
    std::stringstream text;
    text << in.rdbuf();
    absl::Status s = AddPemCertificates(shared->store, text.str(), path);
    if (!s.ok()) return s;
  }
  shared->share = curl_share_init();
  if (shared->share == nullptr) return absl::InternalError("can not create a connection cache");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return std::shared_ptr<CurlHttpClient>(new CurlHttpClient(std::move(shared)));
}

CurlHttpClient::CurlHttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

CurlHttpClient::~CurlHttpClient() = default;

const HttpClientOptions& CurlHttpClient::options() const { return shared_->options; }

absl::StatusOr<HttpResponse> CurlHttpClient::Do(HttpRequest& request) {
  auto transfer = std::make_shared<Transfer>(shared_, request);
  if (absl::Status s = transfer->Start(request); !s.ok()) {
    transfer->Close();
    return s;
  }
  if (absl::Status s = transfer->AwaitHeaders(); !s.ok()) {
    transfer->Close();
    return s;
  }
  HttpResponse response = transfer->TakeHead();
  response.body = std::make_shared<CurlBody>(transfer);
  return response;
}

absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> ModifyCurlClient(
    const std::shared_ptr<HTTPRequestDispatcher>& dispatcher,
    const std::function<void(HttpClientOptions&)>& change) {
  auto* curl = dynamic_cast<CurlHttpClient*>(dispatcher.get());
  if (curl == nullptr) return dispatcher;
  HttpClientOptions options = curl->options();
  change(options);
  absl::StatusOr<std::shared_ptr<CurlHttpClient>> client = CurlHttpClient::Create(options);
  if (!client.ok()) return client.status();
  return std::shared_ptr<HTTPRequestDispatcher>(*std::move(client));
}

}  // namespace tolvex::sdk
