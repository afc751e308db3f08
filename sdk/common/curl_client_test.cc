/*
 * Tests the libcurl-backed client over real loopback sockets. An in-process certificate authority
 * issues a localhost server certificate, a small threaded HTTP(S) server parses each request and
 * records its raw bytes, and a holding server accepts one connection and then goes silent. Each
 * test builds a client with chosen options, sends requests through Do, and checks status, headers,
 * body, error kind and message, or what the server saw on the wire. The signing tests also compare
 * the Content-Length and Host sent on the wire with the values the request signer put into its
 * signing string. Environment variables for proxies and system trust anchors are set per test and
 * restored afterwards.
 */
#include "sdk/common/curl_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/waitable.h"
#include "sdk/common/crypto.h"
#include "sdk/common/marshal.h"
#include "sdk/common/signer.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/test_provider.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::sdk {
namespace {

// ------------------------------------------------------------------ test certificates

struct Pki {
  // PEM text of the test CA certificate, which clients add as a trust anchor; the CA's key itself
  // is not kept.
  std::string ca_pem;
  // Key and certificate the TLS test server presents; they stay alive for the whole process
  // because every TestServer uses them.
  EVP_PKEY* server_key = nullptr;
  X509* server_cert = nullptr;
};

X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // Length -1 takes the length of the NUL-terminated `cn`; location -1 appends the entry at the
  // end of the name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  // The context names the issuer (the certificate itself when self-signed) and the subject, so
  // extension values that refer to either can be resolved.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so the local extension is freed straight away.
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

// Built once, on first use, and never freed, so the references it hands out stay valid in every
// test and in every server thread. Both keys are P-256. The CA key is freed after signing the
// server certificate, so only the CA's PEM survives.
const Pki& TestPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = MakeCert(ca_key, ca_key, nullptr, "tolvex test CA", true);
    p->server_key = EVP_EC_gen("P-256");
    p->server_cert = MakeCert(p->server_key, ca_key, ca, "localhost", false);
    // The memory BIO's data pointer is not NUL-terminated and belongs to the BIO, so it is copied
    // by length before BIO_free.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    p->ca_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return p;
  }();
  return *pki;
}

// ------------------------------------------------------------------ a tiny HTTP(S) server

struct ServerRequest {
  // `target` is the request-target exactly as sent, for example "/echo/a%20b?x=1&y=2".
  std::string method, target;
  // A header sent twice keeps only its last value here; tests that need every value read `raw`
  // instead.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;  // the bytes as they came off the wire: head, framing and body
  // An absent header and an empty one both give "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One accepted connection, plain when `ssl_` is null and TLS otherwise. It owns both the socket
// and the SSL object. `buf_` keeps bytes read past the current request, so the next request on a
// kept-alive connection starts from them.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }
  // Loops because SSL_write and send may take only part of the data. MSG_NOSIGNAL makes a write to
  // a closed peer return an error instead of raising SIGPIPE in the test process. Any result of
  // zero or less gives false.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                   : static_cast<int>(send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads one request; false at the end of the connection.
  bool ReadRequest(ServerRequest& req) {
    // Reads until the blank line that ends the head. The head excludes the CRLFCRLF, but Take
    // moves all end+4 bytes into `raw`.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = buf_.substr(0, end);
    Take(req, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The method runs up to the first space and the target lies between the first and the last
    // space; "GET /two HTTP/1.1" gives "GET" and "/two".
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // With no CRLF the head is only the request line, so pos starts at its end and no header is
    // parsed.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      req.headers[ToLower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
      pos = next + 2;
    }
    // Content-Length is checked before chunked framing. Bytes past `len` stay in `buf_` for the
    // next request.
    if (req.headers.count("content-length")) {
      size_t len = std::stoul(req.headers["content-length"]);
      while (buf_.size() < len) {
        if (!Fill()) return false;
      }
      req.body = buf_.substr(0, len);
      Take(req, len);
    } else if (req.Header("transfer-encoding") == "chunked") {
      while (true) {
        while (buf_.find("\r\n") == std::string::npos) {
          if (!Fill()) return false;
        }
        // The chunk-size line is hex: "1a\r\n" gives 26. It then waits for 26 data bytes plus
        // their CRLF. A zero-size chunk consumes its CRLF and ends the body.
        size_t size = std::stoul(buf_.substr(0, buf_.find("\r\n")), nullptr, 16);
        Take(req, buf_.find("\r\n") + 2);
        while (buf_.size() < size + 2) {
          if (!Fill()) return false;
        }
        req.body += buf_.substr(0, size);
        Take(req, size + 2);
        if (size == 0) break;
      }
    }
    return true;
  }
  // Unblocks a worker waiting in recv or SSL_read, so the server's destructor can join it. The
  // descriptor is closed later, by ~Conn.
  void Shutdown() { shutdown(fd_, SHUT_RDWR); }

 private:
  // Consumes the first `n` buffered bytes into the request's raw record.
  void Take(ServerRequest& req, size_t n) {
    req.raw.append(buf_, 0, n);
    buf_.erase(0, n);
  }
  // One read of up to 64 KiB. End of stream or an error gives false, and ReadRequest then gives
  // up.
  bool Fill() {
    char tmp[65536];
    int n =
        ssl_ ? SSL_read(ssl_, tmp, sizeof(tmp)) : static_cast<int>(recv(fd_, tmp, sizeof(tmp), 0));
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  SSL* ssl_;
  std::string buf_;
};

// Listens on a kernel-chosen loopback port. An accept thread starts one worker per connection, and
// each worker loops ReadRequest then handler until the handler returns false or the peer closes.
// accepted() counts connections, which is how connection reuse is checked.
class TestServer {
 public:
  // Returns false to close the connection after the response.
  using Handler = std::function<bool(Conn&, const ServerRequest&)>;

  // `restrict_tls` narrows what the TLS server accepts (versions, suites, groups).
  TestServer(bool tls, Handler handler, const std::function<void(SSL_CTX*)>& restrict_tls = nullptr)
      : handler_(std::move(handler)) {
    // The restriction runs after the certificate and key are loaded, so it can narrow versions,
    // suites and groups without touching them.
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, TestPki().server_cert);
      SSL_CTX_use_PrivateKey(ctx_, TestPki().server_key);
      if (restrict_tls) restrict_tls(ctx_);
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `addr` is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads that
    // port back.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, once ctx_ and port_ are set, because AcceptLoop and Serve read
    // them.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // Order matters. The listening socket is shut down so accept fails and the acceptor returns, and
  // it is joined before workers_ is read, so no worker can be added during the joins. Live
  // connections are then shut down so blocked reads return. A handler blocked on a test's own
  // signal must be released before this runs, or the join waits for ever.
  ~TestServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Conn* c : conns_) c->Shutdown();
    }
    for (std::thread& t : workers_) t.join();
    close(listen_fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  // A failing accept, as after the destructor's shutdown, ends the loop. The connection is counted
  // before its worker starts.
  void AcceptLoop() {
    while (!stopping_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // A failed TLS handshake, as in the policy cases a server refuses, drops the connection without
  // calling the handler.
  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        return;
      }
    }
    Conn conn(fd, ssl);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The stack address is registered so the destructor can shut the connection down. It is
      // removed under mu_ before `conn` goes out of scope, because the lock is released before
      // `conn` is destroyed.
      conns_.push_back(&conn);
    }
    ServerRequest req;
    while (conn.ReadRequest(req)) {
      if (!handler_(conn, req)) break;
      // Starts each request on the same connection with empty headers, body and raw record.
      req = ServerRequest();
    }
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(std::find(conns_.begin(), conns_.end(), &conn));
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<Conn*> conns_;          // guarded by mu_
};

// Builds a complete response with Content-Length. The reason phrase is "OK" for 200 and "Other"
// for any other status, so Reply(302, "", {"Location: /new"}) gives "HTTP/1.1 302
// Other\r\nContent-Length: 0\r\nLocation: /new\r\n\r\n".
std::string Reply(int status, std::string_view body, std::vector<std::string> extra_headers = {}) {
  std::string out = Cat("HTTP/1.1 ", status, " ", status == 200 ? "OK" : "Other", "\r\n",
                        "Content-Length: ", body.size(), "\r\n");
  for (const std::string& h : extra_headers) out += Cat(h, "\r\n");
  out += "\r\n";
  out.append(body);
  return out;
}

// Parse must succeed for the text given; the malformed requests in RequestsThatCannotBeSent still
// parse and are rejected by Do.
HttpRequest Get(std::string url_text) {
  HttpRequest r;
  r.method = "GET";
  r.url = *Url::Parse(url_text);
  return r;
}

// Trusts only the test CA, with the system roots switched off, so results do not depend on the
// host's trust store.
HttpClientOptions Trusting() {
  HttpClientOptions o;
  o.use_system_roots = false;
  o.ca_pems = {TestPki().ca_pem};
  return o;
}

// Uses EXPECT rather than ASSERT because the helper returns a value; a failing Create is reported
// with its status.
std::shared_ptr<CurlHttpClient> Client(HttpClientOptions options = Trusting()) {
  absl::StatusOr<std::shared_ptr<CurlHttpClient>> c = CurlHttpClient::Create(options);
  EXPECT_TRUE(c.ok()) << c.status();
  return *c;
}

// The values of header `name` (any case) in a raw request, in the order they were sent.
std::vector<std::string> RawHeaderValues(const std::string& raw, std::string_view name) {
  // Walks the header lines between the request line and the blank line, keeping duplicates and
  // matching names in any case. For "PUT /o HTTP/1.1\r\nHost: h\r\ncontent-length: 4\r\n\r\npart"
  // and "Content-Length" it gives {"4"}; a header sent twice gives two values.
  std::vector<std::string> values;
  size_t end = raw.find("\r\n\r\n");
  for (size_t pos = raw.find("\r\n") + 2; pos < end;) {
    size_t next = raw.find("\r\n", pos);
    std::string_view line(raw.data() + pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoreCase(line.substr(0, colon), name)) {
      values.emplace_back(TrimSpace(line.substr(colon + 1)));
    }
    pos = next + 2;
  }
  return values;
}

// The value of `name` in a signing string, or nullopt when it is not signed.
std::optional<std::string> SignedValue(const std::string& signing_string, std::string_view name) {
  // Splits on '\n'. The last line has no newline, so `next` is clamped to the size. The prefix
  // match on "name: " is case-sensitive: "host: h\ncontent-length: 7" with "content-length" gives
  // "7".
  for (size_t pos = 0; pos <= signing_string.size();) {
    size_t next = std::min(signing_string.find('\n', pos), signing_string.size());
    std::string_view line(signing_string.data() + pos, next - pos);
    if (line.starts_with(Cat(name, ": "))) return std::string(line.substr(name.size() + 2));
    pos = next + 1;
  }
  return std::nullopt;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Remembers the previous value, so the destructor restores it, or unsets the variable when it
  // had none. Only the `name` pointer is kept, so the string must outlive the object; the tests
  // pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Lower-case hex of SHA-256, 64 characters, so the echo server can report a multi-megabyte body by
// its digest.
std::string HexSha(std::string_view data) {
  std::string d = Sha256(data);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// ---------------------------------------------------------------------------- tests

TEST(CurlClientTest, TlsWithOwnTrustAnchors) {
  // The reply echoes method, target and the x-test header, so the body shows exactly what arrived.
  // X-Reply and the request-id header are fetched with other cases to check that header lookup
  // ignores case.
  TestServer server(true, [](Conn& c, const ServerRequest& r) {
    return c.Write(Reply(200, Cat(r.method, " ", r.target, " ", r.Header("x-test")),
                         {"X-Reply: yes", "zvk-request-id: rid-1"}));
  });
  auto client = Client();
  // The percent-encoding and the query must reach the server unchanged.
  HttpRequest r = Get(Cat("https://localhost:", server.port(), "/echo/a%20b?x=1&y=2"));
  r.header.Set("x-test", "hello");
  absl::StatusOr<HttpResponse> resp = client->Do(r);
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->header.Get("x-reply"), "yes");
  EXPECT_EQ(resp->header.Get("Zvk-Request-Id"), "rid-1");
  EXPECT_EQ(*ReadAll(*resp->body), "GET /echo/a%20b?x=1&y=2 hello");
  resp->body->Close().IgnoreError();

  // Also by IP address, and again on the same connection.
  HttpRequest again = Get(Cat("https://127.0.0.1:", server.port(), "/two"));
  absl::StatusOr<HttpResponse> resp2 = client->Do(again);
  ASSERT_TRUE(resp2.ok()) << resp2.status();
  EXPECT_EQ(*ReadAll(*resp2->body), "GET /two ");
}

TEST(CurlClientTest, ConnectionsAreReused) {
  // The handler returns true and so keeps the connection open. Each body is read to the end and
  // closed before the next Do, and all three requests must share a single accepted connection.
  TestServer server(false, [](Conn& c, const ServerRequest&) { return c.Write(Reply(200, "x")); });
  auto client = Client();
  for (int i = 0; i < 3; ++i) {
    HttpRequest r = Get(Cat("http://127.0.0.1:", server.port(), "/"));
    absl::StatusOr<HttpResponse> resp = client->Do(r);
    ASSERT_TRUE(resp.ok()) << resp.status();
    EXPECT_EQ(*ReadAll(*resp->body), "x");
    resp->body->Close().IgnoreError();
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST(CurlClientTest, UntrustedServerIsATlsError) {
  TestServer server(true, [](Conn& c, const ServerRequest&) { return c.Write(Reply(200, "")); });
  // Default options: the system roots only.
  HttpClientOptions system_only;  // the test CA is not among the system's roots
  auto client = Client(system_only);
  HttpRequest r = Get(Cat("https://localhost:", server.port(), "/secret/path"));
  absl::StatusOr<HttpResponse> resp = client->Do(r);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(GetTransportErrorKind(resp.status()), TransportErrorKind::kTls) << resp.status();
  // Errors name the scheme and host only.
  EXPECT_TRUE(
      Msg(resp.status()).starts_with(Cat("GET \"https://localhost:", server.port(), "\": ")))
      << resp.status();
  // The request path must never appear in the error text.
  EXPECT_EQ(Msg(resp.status()).find("secret"), std::string_view::npos);
}

// The transport keeps to the agent's TLS policy: a server that offers only what the policy
// leaves out gets no connection.
TEST(CurlClientTest, ConnectionsKeepToTheAgentTlsPolicy) {
  struct Case {
    const char* name;
    int version;  // the only one the server speaks
    const char* suites;
    const char* groups;
    bool connects;
  };
  // In each case the server offers only its listed version, suites and groups, and `connects` says
  // whether the client's policy accepts that offer. The TLS 1.1 suite string adds @SECLEVEL=0 so
  // the server's own OpenSSL security level does not rule the old version out before the client
  // can.
  const Case cases[] = {
      {"TLS 1.2 ECDHE AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256", true},
      {"TLS 1.2 ECDHE AES-256-GCM on P-384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384",
       "P-384", true},
      {"TLS 1.3 AES-256-GCM", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "P-256", true},
      {"TLS 1.2 ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "P-256", false},
      {"TLS 1.2 AES-CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", "P-256", false},
      {"TLS 1.3 ChaCha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "P-256", false},
      {"TLS 1.3 on X25519 only", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519", false},
      {"TLS 1.1", TLS1_1_VERSION, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", "P-256", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside this callback leaves only the callback, but it still marks the test failed.
    TestServer server(
        true, [](Conn& conn, const ServerRequest&) { return conn.Write(Reply(200, "ok")); },
        [&c](SSL_CTX* ctx) {
          SSL_CTX_set_min_proto_version(ctx, c.version);
          SSL_CTX_set_max_proto_version(ctx, c.version);
          if (c.version == TLS1_3_VERSION) {
            ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, c.suites), 1);
          } else {
            ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, c.suites), 1);
          }
          ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, c.groups), 1);
        });
    // A new client for each case, so no connection from an earlier case is reused.
    auto client = Client();
    HttpRequest r = Get(Cat("https://localhost:", server.port(), "/"));
    absl::StatusOr<HttpResponse> resp = client->Do(r);
    if (c.connects) {
      ASSERT_TRUE(resp.ok()) << resp.status();
      EXPECT_EQ(*ReadAll(*resp->body), "ok");
      resp->body->Close().IgnoreError();
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(GetTransportErrorKind(resp.status()), TransportErrorKind::kTls) << resp.status();
    }
  }
}

// Anchors from a file are added to the system's roots. An unreadable file and a bundle without a
// certificate must both fail in Create, before any request is made.
TEST(CurlClientTest, TrustAnchorsFromAFile) {
  testing_util::TempDir dir("tolvex-ca");
  const std::string file = dir.Path("ca.pem");
  testing_util::WriteFile(file, TestPki().ca_pem);
  TestServer server(true, [](Conn& c, const ServerRequest&) { return c.Write(Reply(200, "ok")); });
  HttpClientOptions o;
  o.ca_files = {file};  // added to the system's roots
  auto client = Client(o);
  HttpRequest r = Get(Cat("https://localhost:", server.port(), "/"));
  absl::StatusOr<HttpResponse> resp = client->Do(r);
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ(*ReadAll(*resp->body), "ok");

  HttpClientOptions missing;
  missing.ca_files = {"/nonexistent/ca.pem"};
  EXPECT_FALSE(CurlHttpClient::Create(missing).ok());
  HttpClientOptions garbage;
  garbage.ca_pems = {"not a certificate"};
  EXPECT_FALSE(CurlHttpClient::Create(garbage).ok());
}

// The system's anchors are read where OpenSSL finds them (SSL_CERT_FILE here) at the client's
// first TLS connection, not when the client is made: a client made while they name no
// certificate at all trusts them once they do (plain-HTTP clients never pay for parsing them).
TEST(CurlClientTest, SystemTrustAnchorsAreReadAtTheFirstTlsConnection) {
  // SSL_CERT_FILE names a file that does not exist yet when the client is made. This passes only
  // if the system anchors are read later, at the first handshake.
  testing_util::TempDir dir("tolvex-system-ca");
  const std::string file = dir.Path("system.pem");
  TestServer server(true, [](Conn& c, const ServerRequest&) { return c.Write(Reply(200, "ok")); });
  std::shared_ptr<CurlHttpClient> client;
  {
    ScopedEnv none("SSL_CERT_FILE", file.c_str());  // no such file yet
    // The first ScopedEnv's scope ends here, which restores the variable; it is set again below
    // before the first TLS connection.
    client = Client(HttpClientOptions{});
  }
  testing_util::WriteFile(file, TestPki().ca_pem);
  ScopedEnv system("SSL_CERT_FILE", file.c_str());
  HttpRequest r = Get(Cat("https://localhost:", server.port(), "/"));
  absl::StatusOr<HttpResponse> resp = client->Do(r);
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ(*ReadAll(*resp->body), "ok");
  resp->body->Close().IgnoreError();

  // Read once: replacing them afterwards changes nothing for this client's new connections.
  testing_util::WriteFile(file, "not a certificate");
  // Naming the host by IP keeps the earlier localhost connection from being reused, so a new
  // handshake happens while the file holds no certificate.
  HttpRequest again = Get(Cat("https://127.0.0.1:", server.port(), "/"));
  absl::StatusOr<HttpResponse> resp2 = client->Do(again);
  ASSERT_TRUE(resp2.ok()) << resp2.status();
  EXPECT_EQ(*ReadAll(*resp2->body), "ok");

  // Without the system's anchors, the same server is not trusted.
  HttpClientOptions own_only;
  // No system roots and no anchors given, so this client trusts nothing, though SSL_CERT_FILE is
  // still set.
  own_only.use_system_roots = false;
  HttpRequest third = Get(Cat("https://localhost:", server.port(), "/"));
  absl::StatusOr<HttpResponse> refused = Client(own_only)->Do(third);
  EXPECT_FALSE(refused.ok());
}

TEST(CurlClientTest, ModifyReplacesTrustAnchors) {
  TestServer server(true, [](Conn& c, const ServerRequest&) { return c.Write(Reply(200, "ok")); });
  // This client uses only the system roots, so the test server is untrusted for it.
  std::shared_ptr<HTTPRequestDispatcher> plain = Client(HttpClientOptions{});
  absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> modified =
      ModifyCurlClient(plain, [](HttpClientOptions& o) {
        o.use_system_roots = false;
        o.ca_pems = {TestPki().ca_pem};
        o.proxy_from_environment = false;
      });
  ASSERT_TRUE(modified.ok());
  HttpRequest r = Get(Cat("https://localhost:", server.port(), "/"));
  // The original client still refuses the server, so ModifyCurlClient built a new client and left
  // this one unchanged.
  EXPECT_FALSE(plain->Do(r).ok());
  HttpRequest r2 = Get(Cat("https://localhost:", server.port(), "/"));
  absl::StatusOr<HttpResponse> resp = (*modified)->Do(r2);
  ASSERT_TRUE(resp.ok()) << resp.status();
  // The returned dispatcher is a CurlHttpClient whose options carry the change.
  EXPECT_FALSE(dynamic_cast<CurlHttpClient&>(**modified).options().use_system_roots);
}

TEST(CurlClientTest, RefusedConnection) {
  // Binds a kernel-chosen port without listening, reads its number and closes the socket, so
  // connecting to it is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // nothing listens on this port now
  HttpRequest r = Get(Cat("http://127.0.0.1:", ntohs(addr.sin_port), "/"));
  absl::StatusOr<HttpResponse> resp = Client()->Do(r);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(GetTransportErrorKind(resp.status()), TransportErrorKind::kConnect) << resp.status();
}

// The handler blocks until released, so no response ever comes and the 200 ms overall limit ends
// the exchange. It is released only after Do returns, so the server's destructor can then join the
// worker.
TEST(CurlClientTest, ClientTimeout) {
  base::Signal release;
  TestServer server(false, [&](Conn&, const ServerRequest&) {
    release.Wait();
    return false;
  });
  HttpClientOptions o = Trusting();
  o.timeout = std::chrono::milliseconds(200);
  HttpRequest r = Get(Cat("http://127.0.0.1:", server.port(), "/slow"));
  absl::StatusOr<HttpResponse> resp = Client(o)->Do(r);
  release.Close();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(GetTransportErrorKind(resp.status()), TransportErrorKind::kTimeout) << resp.status();
  // A timeout transport error carries the DeadlineExceeded status code.
  EXPECT_EQ(resp.status().code(), absl::StatusCode::kDeadlineExceeded);
}

// `arrived` is closed only once the request has reached the server, so the cancel lands while Do
// waits for headers, not before anything is sent.
TEST(CurlClientTest, ContextCancelsTheExchange) {
  base::Signal arrived;
  base::Signal release;
  TestServer server(false, [&](Conn&, const ServerRequest&) {
    arrived.Close();
    release.Wait();
    return false;
  });
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    arrived.Wait();
    ctx->Cancel();
  });
  HttpRequest r = Get(Cat("http://127.0.0.1:", server.port(), "/"));
  r.context = ctx;
  absl::StatusOr<HttpResponse> resp = Client()->Do(r);
  canceller.join();
  release.Close();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(GetTransportErrorKind(resp.status()), TransportErrorKind::kCanceled) << resp.status();
  // The message ends with the context's reason.
  EXPECT_TRUE(Msg(resp.status()).ends_with(": context canceled")) << resp.status();
}

// Accepts one connection on 127.0.0.1; when `reply` is set, reads the request head and writes
// it. Then keeps the connection open, neither reading nor writing, until it is destroyed.
class HoldingServer {
 public:
  // Backlog 1: only one connection is served. With a reply, it reads up to the end of the head (or
  // until the read fails) and then sends the reply. An empty reply sends nothing, so the client
  // waits for headers. With no reply nothing is read at all, so an upload fills the socket
  // buffers. The destructor releases first so the thread closes the connection, then shuts the
  // listening socket so an accept still waiting returns.
  explicit HoldingServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd_, 1);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      if (reply_) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = recv(fd, buf, sizeof(buf), 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        send(fd, reply_->data(), reply_->size(), MSG_NOSIGNAL);
      }
      release_.Wait();
      close(fd);
    });
  }
  ~HoldingServer() {
    release_.Close();
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  std::optional<std::string> reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  base::Signal release_;
  std::thread thread_;
};

// An endless run of zeros, as much as the transport will take.
class Zeros final : public BodyReader {
 public:
  // Never returns 0, so the body never ends by itself; how much is sent is set by the request's
  // content_length.
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    std::memset(buf, 0, n);
    return n;
  }
};

TEST(CurlClientTest, AStallLimitEndsAnExchangeWhoseBytesStopMoving) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // unset: the server reads nothing either
    bool upload;
    std::string detail;
    bool failsInDo;
  };
  const std::vector<Case> cases = {
      {"no answer", "", false, "download stalled: no data received for 300ms", true},
      {"body breaks off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123", false,
       "download stalled: no data received for 300ms", false},
      {"request body not taken", std::nullopt, true, "upload stalled: no data sent for 300ms",
       true},
  };
  HttpClientOptions o = Trusting();
  o.stall_timeout = std::chrono::milliseconds(300);
  // One client serves all cases; each case's server listens on its own port.
  auto client = Client(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingServer server(c.reply);
    HttpRequest r = Get(Cat("http://127.0.0.1:", server.port(), "/p/secret/o"));
    if (c.upload) {
      r.method = "PUT";
      r.body = std::make_shared<Zeros>();
      // More than loopback buffers hold, so the sender must wait for the reader.
      r.content_length = int64_t{1} << 32;
    }
    absl::StatusOr<HttpResponse> resp = client->Do(r);
    absl::Status err = resp.status();
    ASSERT_EQ(!resp.ok(), c.failsInDo) << err;
    // When Do succeeded, the stall must surface while the body is read.
    if (resp.ok()) err = ReadAll(*resp->body).status();
    EXPECT_EQ(GetTransportErrorKind(err), TransportErrorKind::kTimeout) << err;
    EXPECT_EQ(Msg(err), Cat(c.upload ? "PUT" : "GET", " \"http://127.0.0.1:", server.port(),
                            "\": ", c.detail));
  }
}

// The headers are complete, so Do succeeds, and content_length reports the announced 100. The
// connection closes after 10 bytes, so ReadAll must fail with kDropped.
TEST(CurlClientTest, DroppedConnectionSurfacesWhileReadingTheBody) {
  TestServer server(false, [](Conn& c, const ServerRequest&) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    return false;  // closes after 10 of 100 bytes
  });
  HttpRequest r = Get(Cat("http://127.0.0.1:", server.port(), "/"));
  absl::StatusOr<HttpResponse> resp = Client()->Do(r);
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ(resp->content_length, 100);
  absl::StatusOr<std::string> body = ReadAll(*resp->body);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(GetTransportErrorKind(body.status()), TransportErrorKind::kDropped) << body.status();
}

TEST(CurlClientTest, StreamsRequestBodies) {
  TestServer server(false, [](Conn& c, const ServerRequest& r) {
    // Echoes method, body size, body digest, framing ("chunked" when Transfer-Encoding is present,
    // otherwise "length") and the Content-Length value, which is empty when absent.
    return c.Write(Reply(200, Cat(r.method, " ", r.body.size(), " ", HexSha(r.body), " ",
                                  r.headers.count("transfer-encoding") ? "chunked" : "length", " ",
                                  r.Header("content-length"))));
  });
  auto client = Client();

  // A generated stream of unknown length goes out in chunks.
  class Generated final : public BodyReader {
   public:
    // Yields `n` bytes of 'a'..'z' repeating. counter_ carries across reads, so the pattern
    // continues over buffer boundaries. Read returns 0 once left_ is used up, and Close records
    // that the transport closed the body.
    explicit Generated(size_t n) : left_(n) {}
    absl::StatusOr<size_t> Read(char* buf, size_t n) override {
      size_t take = std::min(n, left_);
      for (size_t i = 0; i < take; ++i) buf[i] = static_cast<char>('a' + (counter_++ % 26));
      left_ -= take;
      return take;
    }
    absl::Status Close() override {
      closed = true;
      return absl::OkStatus();
    }
    bool closed = false;

   private:
    size_t left_;
    size_t counter_ = 0;
  };
  std::string expected;
  // 3 MiB of the same pattern; index 27 gives 'b'.
  for (size_t i = 0; i < 3 * 1024 * 1024; ++i) expected += static_cast<char>('a' + (i % 26));

  HttpRequest chunked;
  chunked.method = "PUT";
  chunked.url = *Url::Parse(Cat("http://127.0.0.1:", server.port(), "/upload"));
  auto stream = std::make_shared<Generated>(expected.size());
  chunked.body = stream;
  // No content_length, so the body goes out chunked, and the echo ends with a space for the absent
  // Content-Length.
  absl::StatusOr<HttpResponse> resp = client->Do(chunked);
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ(*ReadAll(*resp->body),
            Cat("PUT ", expected.size(), " ", HexSha(expected), " chunked "));
  // The transport closes the request body by the time Do returns.
  EXPECT_TRUE(stream->closed);

  HttpRequest sized;
  sized.method = "POST";
  sized.url = *Url::Parse(Cat("http://127.0.0.1:", server.port(), "/upload"));
  sized.body = std::make_shared<Generated>(expected.size());
  // With a known length the body goes out with Content-Length and without chunking.
  sized.content_length = static_cast<int64_t>(expected.size());
  absl::StatusOr<HttpResponse> resp2 = client->Do(sized);
  ASSERT_TRUE(resp2.ok()) << resp2.status();
  EXPECT_EQ(*ReadAll(*resp2->body),
            Cat("POST ", expected.size(), " ", HexSha(expected), " length ", expected.size()));

  HttpRequest empty_post;
  empty_post.method = "POST";
  empty_post.url = *Url::Parse(Cat("http://127.0.0.1:", server.port(), "/empty"));
  // A POST with no body still sends Content-Length: 0.
  absl::StatusOr<HttpResponse> resp3 = client->Do(empty_post);
  ASSERT_TRUE(resp3.ok()) << resp3.status();
  EXPECT_EQ(*ReadAll(*resp3->body), Cat("POST 0 ", HexSha(""), " length 0"));
}

// What the signer put into the signature must be what the server receives: a server that
// checks the signature reads Content-Length off the wire.
TEST(CurlClientTest, TheBodyLengthOnTheWireIsTheSignedOne) {
  // The handler runs on a server worker thread, so `seen` is guarded by `mu`.
  std::vector<ServerRequest> seen;
  std::mutex mu;
  TestServer recording(false, [&](Conn& c, const ServerRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return c.Write(Reply(200, ""));
  });
  auto keys = std::make_shared<fakes::TestProvider>();
  // `hashing` is the default signer; `upload` wraps it with NeverHashBody. Only signers that hash
  // the body have their signed length compared below.
  std::shared_ptr<HTTPRequestSigner> hashing = DefaultRequestSigner(keys);
  std::shared_ptr<HTTPRequestSigner> upload =
      *NewSignerFromZRIRequestSigner(hashing, NeverHashBody);
  struct Case {
    std::string name;
    std::string method;
    std::shared_ptr<HTTPRequestSigner> signer;
    std::function<void(HttpRequest&)> set_body;
    std::string want_body;
    std::string want_length;  // on the wire; for hashing signers also the signed value
  };
  // Each case gives the body and the single Content-Length expected on the wire. Even a stream
  // with no content_length is expected with a Content-Length and no Transfer-Encoding.
  const std::vector<Case> cases = {
      {"empty body that is not null", "POST", hashing,
       [](HttpRequest& r) { r.body = std::make_shared<BytesReader>(""); }, "", "0"},
      {"empty in-memory body", "PUT", hashing, [](HttpRequest& r) { r.SetBytesBody(""); }, "", "0"},
      {"no body", "POST", hashing, [](HttpRequest&) {}, "", "0"},
      {"JSON body", "POST", hashing, [](HttpRequest& r) { r.SetBytesBody(R"({"a":1})"); },
       R"({"a":1})", "7"},
      {"stream of unknown length, hashed", "PUT", hashing,
       [](HttpRequest& r) { r.body = std::make_shared<BytesReader>("streamed"); }, "streamed", "8"},
      {"empty upload stream, not hashed", "PUT", upload,
       [](HttpRequest& r) {
         r.body = std::make_shared<BytesReader>("");
         r.header.Set("Content-Length", "0");
       },
       "", "0"},
      {"upload stream of known length, not hashed", "PUT", upload,
       [](HttpRequest& r) {
         r.body = std::make_shared<BytesReader>("part");
         r.content_length = 4;
         r.header.Set("Content-Length", "4");
       },
       "part", "4"},
  };
  auto client = Client();
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request comes from the fake clock, and its URL is set before signing, so the signature
    // covers the server's host.
    HttpRequest r = MakeDefaultHTTPRequest(c.method, "", clock);
    r.url = *Url::Parse(Cat("http://127.0.0.1:", recording.port(), "/o"));
    r.header.Set("Content-Type", "application/json");
    c.set_body(r);
    ASSERT_TRUE(c.signer->Sign(r).ok());
    const auto& zri = dynamic_cast<const ZriRequestSigner&>(*c.signer);
    // Read from the signing string of the request as signed, before it is sent.
    std::optional<std::string> signed_length =
        SignedValue(zri.SigningString(r, zri.ShouldHashBody(r)), "content-length");
    absl::StatusOr<HttpResponse> resp = client->Do(r);
    ASSERT_TRUE(resp.ok()) << resp.status();
    ASSERT_TRUE(ReadAll(*resp->body).ok());

    ServerRequest got;
    {
      std::lock_guard lock(mu);
      // Cases run one at a time and Do waits for the response, so the last recorded request is
      // this case's.
      ASSERT_FALSE(seen.empty());
      got = seen.back();
    }
    EXPECT_EQ(RawHeaderValues(got.raw, "Content-Length"), std::vector<std::string>{c.want_length})
        << got.raw;
    EXPECT_TRUE(RawHeaderValues(got.raw, "Transfer-Encoding").empty()) << got.raw;
    EXPECT_EQ(got.body, c.want_body);
    // Only a signer that hashes the body puts the length into the signature.
    if (zri.ShouldHashBody(r)) {
      EXPECT_EQ(signed_length, c.want_length);
    }
  }

  // A stream whose length is unknown and that fails at its first read is not sent at all.
  class Broken final : public BodyReader {
   public:
    // Fails at the first read, so Do must fail with kRequestBody and end its message with the
    // reader's own text.
    absl::StatusOr<size_t> Read(char*, size_t) override { return absl::DataLossError("gone"); }
  };
  HttpRequest broken;
  broken.method = "PUT";
  broken.url = *Url::Parse(Cat("http://127.0.0.1:", recording.port(), "/o"));
  broken.body = std::make_shared<Broken>();
  absl::StatusOr<HttpResponse> failed = client->Do(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(GetTransportErrorKind(failed.status()), TransportErrorKind::kRequestBody)
      << failed.status();
  EXPECT_TRUE(Msg(failed.status()).ends_with(": gone")) << failed.status();
}

// A URL that names its scheme's default port is signed with that port; the server must see the
// same Host, or the signature does not verify.
TEST(CurlClientTest, TheHostOnTheWireIsTheSignedHost) {
  std::vector<ServerRequest> seen;
  std::mutex mu;
  TestServer server(false, [&](Conn& c, const ServerRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return c.Write(Reply(200, ""));
  });
  // The server stands in as the proxy of every plain-HTTP request, so that any port can be
  // named in the URL while the connection goes to the server.
  ScopedEnv proxy("http_proxy", Cat("http://127.0.0.1:", server.port()).c_str());
  // Empty, so no host bypasses the proxy.
  ScopedEnv no_proxy("no_proxy", "");
  auto client = Client();
  auto signer = DefaultRequestSigner(std::make_shared<fakes::TestProvider>());
  const auto& zri = dynamic_cast<const ZriRequestSigner&>(*signer);
  base::FakeClock clock;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://wire.localhost:80/a", "wire.localhost:80"},
      {"http://wire.localhost/a", "wire.localhost"},
      {"http://wire.localhost:8080/a?x=1", "wire.localhost:8080"},
  };
  for (const auto& [url, want_host] : cases) {
    SCOPED_TRACE(url);
    // Each URL is sent as GET and as POST; the signed host and the Host on the wire must match for
    // both.
    for (const char* method : {"GET", "POST"}) {
      HttpRequest r = MakeDefaultHTTPRequest(method, "", clock);
      r.url = *Url::Parse(url);
      ASSERT_TRUE(signer->Sign(r).ok());
      EXPECT_EQ(SignedValue(zri.SigningString(r, zri.ShouldHashBody(r)), "host"), want_host);
      absl::StatusOr<HttpResponse> resp = client->Do(r);
      ASSERT_TRUE(resp.ok()) << resp.status();
      ASSERT_TRUE(ReadAll(*resp->body).ok());
      std::lock_guard lock(mu);
      ASSERT_FALSE(seen.empty());
      // Exactly one Host header, with the explicit :80 kept when the URL names it and no port when
      // it does not.
      EXPECT_EQ(RawHeaderValues(seen.back().raw, "Host"), std::vector<std::string>{want_host})
          << seen.back().raw;
    }
  }
}

TEST(CurlClientTest, StreamsLargeResponsesAndStopsEarly) {
  // 8 MiB, read 64 KiB at a time until Read returns 0; the total must match.
  const std::string big(8 * 1024 * 1024, 'z');
  TestServer server(false, [&](Conn& c, const ServerRequest&) { return c.Write(Reply(200, big)); });
  auto client = Client();
  HttpRequest r = Get(Cat("http://127.0.0.1:", server.port(), "/big"));
  absl::StatusOr<HttpResponse> resp = client->Do(r);
  ASSERT_TRUE(resp.ok()) << resp.status();
  size_t total = 0;
  char buf[65536];
  while (true) {
    absl::StatusOr<size_t> n = resp->body->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok()) << n.status();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, big.size());

  // Closing after a few bytes ends the transfer; the client keeps working.
  HttpRequest r2 = Get(Cat("http://127.0.0.1:", server.port(), "/big"));
  absl::StatusOr<HttpResponse> partial = client->Do(r2);
  ASSERT_TRUE(partial.ok());
  ASSERT_TRUE(partial->body->Read(buf, 100).ok());
  ASSERT_TRUE(partial->body->Close().ok());
  EXPECT_FALSE(partial->body->Read(buf, 100).ok());
  HttpRequest r3 = Get(Cat("http://127.0.0.1:", server.port(), "/big"));
  absl::StatusOr<HttpResponse> again = client->Do(r3);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(ReadAll(*again->body)->size(), big.size());
}

TEST(CurlClientTest, FollowsRedirects) {
  // The relative Location "/new" must be resolved against the request URL. Returning Write's
  // result keeps the connection open.
  TestServer server(false, [](Conn& c, const ServerRequest& r) {
    if (r.target == "/old") return c.Write(Reply(302, "", {"Location: /new"}));
    return c.Write(Reply(200, "at " + r.target));
  });
  HttpRequest r = Get(Cat("http://127.0.0.1:", server.port(), "/old"));
  absl::StatusOr<HttpResponse> resp = Client()->Do(r);
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(*ReadAll(*resp->body), "at /new");

  HttpClientOptions no_follow = Trusting();
  no_follow.follow_redirects = false;
  HttpRequest r2 = Get(Cat("http://127.0.0.1:", server.port(), "/old"));
  absl::StatusOr<HttpResponse> resp2 = Client(no_follow)->Do(r2);
  // Without following, the 302 itself is the response, with its Location header intact.
  ASSERT_TRUE(resp2.ok());
  EXPECT_EQ(resp2->status_code, 302);
  EXPECT_EQ(resp2->header.Get("Location"), "/new");
}

TEST(CurlClientTest, RequestsThatCannotBeSent) {
  auto client = Client();
  struct Case {
    std::string name;
    HttpRequest request;
    std::string want;
  };
  // None of these may reach the network. The third names port 1 and carries a CR LF inside a
  // header value; each must fail as kInvalidRequest with the listed text at the end of its
  // message.
  HttpRequest no_host = Get("https:///path");
  HttpRequest bad_scheme = Get("ftp://h/x");
  HttpRequest injected = Get("http://127.0.0.1:1/x");
  injected.header.Set("X-Evil", "a\r\nInjected: yes");
  std::vector<Case> cases = {
      {"no host", no_host, "http: no Host in request URL"},
      {"scheme", bad_scheme, "unsupported protocol scheme \"ftp\""},
      {"header injection", injected, "invalid header field value for \"X-Evil\""},
  };
  for (Case& c : cases) {
    absl::StatusOr<HttpResponse> resp = client->Do(c.request);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(GetTransportErrorKind(resp.status()), TransportErrorKind::kInvalidRequest) << c.name;
    EXPECT_TRUE(Msg(resp.status()).ends_with(c.want)) << c.name << ": " << resp.status();
  }
}

TEST(CurlClientTest, EnvironmentProxyCanBeSwitchedOff) {
  TestServer server(false,
                    [](Conn& c, const ServerRequest&) { return c.Write(Reply(200, "direct")); });
  // A proxy that refuses connections.
  const char* old = std::getenv("http_proxy");
  std::string saved = old ? old : "";
  // Set by hand and restored before the assertions, so a failing ASSERT cannot leave http_proxy
  // set for later tests.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  HttpClientOptions with_env = Trusting();
  HttpClientOptions without_env = Trusting();
  without_env.proxy_from_environment = false;
  HttpRequest r1 = Get(Cat("http://localhost:", server.port(), "/"));
  // This client reads http_proxy and so connects to the refusing proxy; the other ignores it and
  // reaches the server directly.
  absl::StatusOr<HttpResponse> via_proxy = Client(with_env)->Do(r1);
  HttpRequest r2 = Get(Cat("http://localhost:", server.port(), "/"));
  absl::StatusOr<HttpResponse> direct = Client(without_env)->Do(r2);
  if (old) {
    setenv("http_proxy", saved.c_str(), 1);
  } else {
    unsetenv("http_proxy");
  }
  EXPECT_FALSE(via_proxy.ok());
  ASSERT_TRUE(direct.ok()) << direct.status();
  EXPECT_EQ(*ReadAll(*direct->body), "direct");
}

}  // namespace
}  // namespace tolvex::sdk
