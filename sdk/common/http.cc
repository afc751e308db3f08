/*
 * Supplies the HTTP pieces the SDK's requests use. It offers body readers over shared bytes or
 * over a prefix followed by another reader, plus a bounded ReadAll. It stores headers under
 * canonical names, escapes URLs, and encodes and parses queries. A URL parser keeps the written
 * path whenever re-escaping would change it. Status codes get reason text, and transport errors
 * carry their kind as a status payload. Readers are pulled by repeated Read calls until one
 * returns 0, and Parse, EscapedPath and String share the escape predicates below.
 */
#include "sdk/common/http.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

// Uppercase digits for percent escapes: byte 0x2F becomes "%2F" from kHex[2] and kHex[15].
constexpr char kHex[] = "0123456789ABCDEF";
// Payload type URL under which TransportError stores the kind's name and GetTransportErrorKind
// looks it up.
constexpr std::string_view kTransportPayload = "type.tolvex/sdk.TransportError";

// Letters, digits and the four marks listed are never escaped by either QueryEscape or PathEscape.
bool IsUnreserved(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Adds the sub-delimiters and '/' that PathEscape leaves as written, so "/a b" escapes to "/a%20b"
// while its '/' stays.
bool PathKeeps(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Bytes that may appear unescaped in a path as written (Go's validEncoded set).
bool ValidInRawPath(unsigned char c) {
  if (PathKeeps(c)) return true;
  switch (c) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// Returns -1 for a non-hex character, which Unescape treats as an invalid escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts printable ASCII other than space that is not one of the listed separators;
// CanonicalHeaderKey leaves any name containing another byte unchanged.
bool IsTokenByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    if (absl::ascii_isalnum(c)) continue;
    // std::strchr also matches the string's terminating NUL, so c == 0 is checked separately to
    // reject a NUL byte in the host.
    if (std::strchr("-._~!$&'()*+,;=:[]%", c) == nullptr || c == 0) return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------------ bodies

absl::StatusOr<size_t> BytesReader::Read(char* buf, size_t n) {
  if (closed_) return absl::FailedPreconditionError("read on closed body");
  // data_ is shared, so reading only advances this reader's offset_ and never touches the bytes
  // that other readers over them see.
  size_t left = data_->size() - offset_;
  size_t take = std::min(left, n);
  if (take > 0) std::memcpy(buf, data_->data() + offset_, take);
  offset_ += take;
  return take;
}

absl::Status BytesReader::Close() {
  closed_ = true;
  return absl::OkStatus();
}

absl::StatusOr<size_t> PrefixedReader::Read(char* buf, size_t n) {
  // Serves the prefix first and never mixes prefix and rest_ bytes in one call: with a 4-byte
  // prefix and n 10 it returns 4, and the next call reads from rest_.
  if (offset_ < prefix_.size()) {
    size_t take = std::min(prefix_.size() - offset_, n);
    std::memcpy(buf, prefix_.data() + offset_, take);
    offset_ += take;
    return take;
  }
  if (!rest_) return size_t{0};
  return rest_->Read(buf, n);
}

absl::Status PrefixedReader::Close() {
  // With the prefix dropped, any later Read goes straight to rest_.
  prefix_.clear();
  offset_ = 0;
  if (!rest_) return absl::OkStatus();
  return rest_->Close();
}

absl::StatusOr<std::string> ReadAll(BodyReader& reader, std::optional<size_t> limit,
                                    bool* truncated) {
  if (truncated) *truncated = false;
  std::string out;
  char buf[16384];
  while (true) {
    size_t want = sizeof(buf);
    if (limit) {
      // Reads up to one byte past the limit so an over-long body can be told from one exactly at
      // it: with limit 10, a 10-byte body ends when Read returns 0, while an 11th byte sets
      // *truncated and stops with 11 bytes in out.
      size_t cap = *limit + 1;
      if (out.size() >= cap) {
        if (truncated) *truncated = true;
        break;
      }
      // Never asks for more than cap minus what is already read, so out never grows past limit + 1
      // bytes.
      want = std::min(want, cap - out.size());
    }
    absl::StatusOr<size_t> n = reader.Read(buf, want);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void HttpRequest::SetBytesBody(std::string data) {
  // The bytes are held once behind a shared pointer; body and every reader made by get_body read
  // that same string, each from its own offset.
  auto bytes = std::make_shared<const std::string>(std::move(data));
  content_length = static_cast<int64_t>(bytes->size());
  body = std::make_shared<BytesReader>(bytes);
  get_body = [bytes]() -> absl::StatusOr<std::shared_ptr<BodyReader>> {
    return std::make_shared<BytesReader>(bytes);
  };
}

void CloseBodyIfValid(HttpResponse* response) {
  // Close errors are dropped, and a null response or one without a body is left alone.
  if (response != nullptr && response->body) response->body->Close().IgnoreError();
}

// ----------------------------------------------------------------------------------- headers

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // Names with a byte outside the token set are kept exactly as given.
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? absl::ascii_toupper(static_cast<unsigned char>(c))
              : absl::ascii_tolower(static_cast<unsigned char>(c));
    // Uppercases the first letter and each letter after '-' and lowercases the rest:
    // "content-LENGTH" becomes "Content-Length".
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string value) {
  // All Headers methods key by the canonical name, so "etag" and "ETag" both address "Etag".
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  auto& values = fields_[CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  const std::vector<std::string>* values = Values(name);
  // A missing header and an empty value list both give an empty string.
  if (values == nullptr || values->empty()) return "";
  return values->front();
}

const std::vector<std::string>* Headers::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

void Headers::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

// -------------------------------------------------------------------------------------- URLs

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Unlike QueryEscape, a space here becomes "%20" and '/' is kept.
    if (PathKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

absl::StatusOr<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must follow the '%': "%4" at the end of the input or "%zz" fails, quoting
      // the offending text.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return absl::InvalidArgumentError(Cat("invalid URL escape \"", bad, "\""));
      }
      // hi and lo each range from 0 to 15, so the byte is 0 to 255: "%2F" gives 2 * 16 + 15 = 47,
      // which is '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  // Each value repeats its key, so name a with values 1 and 2 encodes as "a=1&a=2"; '&' goes only
  // between pairs.
  for (const auto& [name, list] : values) {
    std::string key = QueryEscape(name);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // Empty pairs, from "&&" or a trailing '&', are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A pair without '=' gets an empty value, so "b" parses as b with value "".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    absl::StatusOr<std::string> key = Unescape(k, true);
    absl::StatusOr<std::string> value = Unescape(v, true);
    // A pair with a malformed escape is dropped rather than failing the whole query.
    if (!key.ok() || !value.ok()) continue;
    values[*key].push_back(*value);
  }
  return values;
}

absl::StatusOr<Url> Url::Parse(std::string_view text) {
  Url url;
  std::string_view rest = text;
  // The fragment is split off first, so a '?' or ':' inside it is never taken for a query or
  // scheme.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view scheme = rest.substr(0, colon);
    bool valid = absl::ascii_isalpha(static_cast<unsigned char>(scheme[0]));
    for (unsigned char c : scheme) {
      if (!absl::ascii_isalnum(c) && c != '+' && c != '-' && c != '.') valid = false;
    }
    if (valid) {
      url.scheme = ToLower(scheme);
      rest = rest.substr(colon + 1);
    } else if (scheme.find('/') == std::string_view::npos) {
      return absl::InvalidArgumentError(
          Cat("parse \"", text, "\": first path segment in URL cannot contain colon"));
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Only text starting with "//" after the scheme has an authority; otherwise everything left is
  // the path.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);  // user information is never used
    }
    if (!ValidHost(authority)) {
      return absl::InvalidArgumentError(
          Cat("parse \"", text, "\": invalid character in host name"));
    }
    // A port, when present, is digits only.
    size_t close = authority.rfind(']');
    size_t colon = authority.rfind(':');
    // A colon counts as a port separator only after the last ']', so "[::1]:80" has port "80" and
    // "[::1]" has no port.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      std::string_view port = authority.substr(colon + 1);
      for (unsigned char c : port) {
        if (!absl::ascii_isdigit(c)) {
          return absl::InvalidArgumentError(
              Cat("parse \"", text, "\": invalid port \":", port, "\" after host"));
        }
      }
    }
    // The host is stored lowercased, with its port included.
    url.host = ToLower(authority);
  }
  // Path escapes are decoded with '+' kept as '+', unlike in queries.
  absl::StatusOr<std::string> path = Unescape(rest, false);
  if (!path.ok()) {
    return absl::InvalidArgumentError(Cat("parse \"", text, "\": ", Msg(path.status())));
  }
  url.path = *std::move(path);
  // raw_path keeps the written form only when re-escaping the decoded path would not reproduce it:
  // "/a%2Fb" decodes to "/a/b", which escapes back to "/a/b", so raw_path is "/a%2Fb".
  if (PathEscape(url.path) != rest) url.raw_path = std::string(rest);
  return url;
}

std::string Url::EscapedPath() const {
  // raw_path is used only if every byte may appear unescaped and it still decodes to path, so a
  // path changed after parsing is escaped afresh.
  if (!raw_path.empty()) {
    bool valid = std::all_of(raw_path.begin(), raw_path.end(),
                             [](char c) { return ValidInRawPath(static_cast<unsigned char>(c)); });
    absl::StatusOr<std::string> decoded = Unescape(raw_path, false);
    if (valid && decoded.ok() && *decoded == path) return raw_path;
  }
  return PathEscape(path);
}

std::string Url::RequestURI() const {
  std::string uri = EscapedPath();
  // An empty path is sent as "/".
  if (uri.empty()) uri.push_back('/');
  if (!raw_query.empty()) {
    uri.push_back('?');
    uri.append(raw_query);
  }
  return uri;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += Cat(scheme, ":");
  if (!scheme.empty() || !host.empty()) out += Cat("//", host);
  std::string p = EscapedPath();
  // After a host, a path that does not start with '/' gets one, so host h and path p give "//h/p".
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  out += p;
  if (!raw_query.empty()) out += Cat("?", raw_query);
  if (!fragment.empty()) out += Cat("#", fragment);
  return out;
}

std::string Url::Redacted() const {
  std::string out;
  // Only scheme and host are kept; path, query and fragment are left out.
  if (!scheme.empty()) out += Cat(scheme, "://");
  out += host;
  return out;
}

std::string RedactedUrl(std::string_view url) {
  absl::StatusOr<Url> parsed = Url::Parse(url);
  if (!parsed.ok()) return std::string(kUnparsableUrl);
  return parsed->Redacted();
}

std::string StatusText(int code) {
  static const std::map<int, std::string_view> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(code);
  // A code missing from the table returns the number and a space, e.g. "599 ".
  if (it == kReasons.end()) return std::to_string(code) + " ";
  return Cat(code, " ", it->second);
}

// ------------------------------------------------------------------------- transport errors

std::string_view TransportErrorKindName(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::kInvalidRequest:
      return "invalid-request";
    case TransportErrorKind::kDns:
      return "dns";
    case TransportErrorKind::kConnect:
      return "connect";
    case TransportErrorKind::kTls:
      return "tls";
    case TransportErrorKind::kTimeout:
      return "timeout";
    case TransportErrorKind::kDropped:
      return "dropped";
    case TransportErrorKind::kCanceled:
      return "canceled";
    case TransportErrorKind::kRequestBody:
      return "request-body";
    case TransportErrorKind::kOther:
      return "other";
  }
  // Reached only for a value outside the listed kinds.
  return "other";
}

absl::Status TransportError(TransportErrorKind kind, std::string message) {
  // kDns, kConnect, kTls and kDropped keep kUnavailable.
  absl::StatusCode code = absl::StatusCode::kUnavailable;
  switch (kind) {
    case TransportErrorKind::kInvalidRequest:
      code = absl::StatusCode::kInvalidArgument;
      break;
    case TransportErrorKind::kTimeout:
      code = absl::StatusCode::kDeadlineExceeded;
      break;
    case TransportErrorKind::kCanceled:
      code = absl::StatusCode::kCancelled;
      break;
    case TransportErrorKind::kRequestBody:
    case TransportErrorKind::kOther:
      code = absl::StatusCode::kUnknown;
      break;
    default:
      break;
  }
  absl::Status status(code, message);
  // The kind's name travels as a payload so it survives WithMessage and can be read back by
  // GetTransportErrorKind.
  status.SetPayload(AV(kTransportPayload), absl::Cord(AV(TransportErrorKindName(kind))));
  return status;
}

std::optional<TransportErrorKind> GetTransportErrorKind(const absl::Status& status) {
  if (status.ok()) return std::nullopt;
  absl::optional<absl::Cord> payload = status.GetPayload(AV(kTransportPayload));
  // A failing status without the payload is not a transport error.
  if (!payload) return std::nullopt;
  std::string name(*payload);
  for (TransportErrorKind kind :
       {TransportErrorKind::kInvalidRequest, TransportErrorKind::kDns, TransportErrorKind::kConnect,
        TransportErrorKind::kTls, TransportErrorKind::kTimeout, TransportErrorKind::kDropped,
        TransportErrorKind::kCanceled, TransportErrorKind::kRequestBody}) {
    if (name == TransportErrorKindName(kind)) return kind;
  }
  // kOther is left out of the loop, so its name, or any name not listed, falls through to kOther.
  return TransportErrorKind::kOther;
}

absl::Status WithMessage(const absl::Status& status, std::string_view message) {
  if (status.ok()) return status;
  // Keeps the code and copies every payload, so a transport error's kind is still found after the
  // message is replaced.
  absl::Status out(status.code(), AV(message));
  status.ForEachPayload(
      [&](absl::string_view url, const absl::Cord& payload) { out.SetPayload(url, payload); });
  return out;
}

}  // namespace tolvex::sdk
