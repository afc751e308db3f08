/*
 * Signs HTTP requests in place by building an Authorization header. Sign asks the body predicate
 * whether to hash the body. If so, HashBody buffers the body, records its length and SHA-256, and
 * swaps the stream for the buffered bytes, so signing and sending see the same bytes.
 * SigningString renders the generic headers, plus the body headers when hashed, as "name: value"
 * lines in the same order the Authorization header lists them; those lines are signed with a key
 * taken from the provider. The factory functions all end in RequestSignerWithBodyHashingPredicate,
 * and NewSignerFromZRIRequestSigner reuses an existing signer's provider and lists with a new
 * predicate.
 */
#include "sdk/common/signer.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "sdk/common/crypto.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

// Reading consumes the stream, so the body is replaced by the read bytes and the request still
// carries its content when sent. The stream is closed even when the read failed, and a read error
// takes precedence over a close error in the message.
absl::Status HashBody(HttpRequest& request) {
  std::string bytes;
  if (request.body) {
    absl::StatusOr<std::string> read = ReadAll(*request.body);
    absl::Status closed = request.body->Close();
    if (!read.ok() || !closed.ok()) {
      const absl::Status& err = read.ok() ? closed : read.status();
      return absl::InvalidArgumentError(
          Cat("can not read body of request while calculating body hash: ", Msg(err)));
    }
    bytes = *std::move(read);
    // Content-Length comes from the bytes actually read, so a stream whose length was 0 (unknown)
    // still signs its real size; for example, 16 bytes give "16".
    request.header.Set("Content-Length", std::to_string(bytes.size()));
    // The hash is taken before the bytes are moved into the request body.
    std::string hash = Base64Encode(Sha256(bytes));
    request.SetBytesBody(std::move(bytes));
    request.header.Set("x-content-sha256", std::move(hash));
  } else {
    // With no body the signed body headers still get values, length 0 and the hash of empty input,
    // so a hashed request lists the same header names whether or not it has a body.
    request.content_length = 0;
    request.header.Set("Content-Length", "0");
    request.header.Set("x-content-sha256", Base64Encode(Sha256("")));
  }
  return absl::OkStatus();
}

}  // namespace

bool DefaultBodyHashPredicate(const HttpRequest& request) {
  return request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

bool NeverHashBody(const HttpRequest&) { return false; }

const std::vector<std::string>& DefaultGenericHeaders() {
  static const std::vector<std::string> headers = {"date", "(request-target)", "host"};
  return headers;
}

const std::vector<std::string>& DefaultBodyHeaders() {
  static const std::vector<std::string> headers = {"content-length", "content-type",
                                                   "x-content-sha256"};
  return headers;
}

ZriRequestSigner::ZriRequestSigner(std::shared_ptr<sdk::KeyProvider> key_provider,
                                   std::vector<std::string> generic_headers,
                                   std::vector<std::string> body_headers,
                                   BodyHashPredicate should_hash_body)
    : KeyProvider(std::move(key_provider)),
      GenericHeaders(std::move(generic_headers)),
      BodyHeaders(std::move(body_headers)),
      ShouldHashBody(std::move(should_hash_body)) {}

// Generic names come first, then body names; Sign uses this list both for the signing string and
// for the headers parameter, so the two stay in the same order.
std::vector<std::string> ZriRequestSigner::SignedHeaders(bool hashed) const {
  std::vector<std::string> names = GenericHeaders;
  if (hashed) names.insert(names.end(), BodyHeaders.begin(), BodyHeaders.end());
  return names;
}

std::string ZriRequestSigner::SigningString(const HttpRequest& request, bool hashed) const {
  std::string out;
  bool first = true;
  for (const std::string& header : SignedHeaders(hashed)) {
    // Names are lowered so that a configured "Host" or "(Request-Target)" still hits the special
    // cases, and the signed line always shows the lowered name.
    std::string name = ToLower(header);
    std::string value;
    if (name == "(request-target)") {
      // The method is lowered here, so POST to /v1/x gives "post /v1/x", followed by the path and
      // query as RequestURI returns them.
      value = Cat(ToLower(request.method), " ", request.url.RequestURI());
    } else if (name == "host") {
      value = request.HostHeader();
    } else {
      // Any other name is read from the request headers, so body headers only have values after
      // HashBody has set them.
      value = request.header.Get(name);
    }
    if (!first) out += '\n';
    first = false;
    out += Cat(name, ": ", value);
  }
  return out;
}

absl::Status ZriRequestSigner::Sign(HttpRequest& request) const {
  // An empty predicate counts as no hashing. Hashing must run before the signing string is built,
  // because it sets the Content-Length and x-content-sha256 values that the string reads.
  bool hashed = ShouldHashBody && ShouldHashBody(request);
  if (hashed) {
    absl::Status s = HashBody(request);
    if (!s.ok()) return s;
  }
  std::string signing_string = SigningString(request, hashed);
  // Key id and key from one snapshot: a token renewed between two separate questions would
  // pair the new key id with a signature of the old key.
  absl::StatusOr<SigningKey> key = KeyProvider->CurrentSigningKey();
  if (!key.ok()) return key.status();
  // The raw signature bytes are Base64-encoded only when written into the header.
  absl::StatusOr<std::string> signature = key->private_key.SignSHA256(signing_string);
  if (!signature.ok()) {
    return WithMessage(
        signature.status(),
        Cat("can not compute signature while signing the request ", Msg(signature.status()), ": "));
  }
  // The headers parameter is the space-joined name list, e.g. "date (request-target) host" for an
  // unhashed request.
  request.header.Set(
      "Authorization",
      Cat("Signature version=\"1\",headers=\"", Join(SignedHeaders(hashed), " "), "\",keyId=\"",
          key->key_id, "\",algorithm=\"rsa-sha256\",signature=\"", Base64Encode(*signature), "\""));
  return absl::OkStatus();
}

std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(std::shared_ptr<KeyProvider> provider) {
  return RequestSignerWithBodyHashingPredicate(std::move(provider), DefaultGenericHeaders(),
                                               DefaultBodyHeaders(), DefaultBodyHashPredicate);
}

std::shared_ptr<HTTPRequestSigner> RequestSigner(std::shared_ptr<KeyProvider> provider,
                                                 std::vector<std::string> generic_headers,
                                                 std::vector<std::string> body_headers) {
  return RequestSignerWithBodyHashingPredicate(std::move(provider), std::move(generic_headers),
                                               std::move(body_headers), DefaultBodyHashPredicate);
}

std::shared_ptr<HTTPRequestSigner> RequestSignerWithBodyHashingPredicate(
    std::shared_ptr<KeyProvider> provider, std::vector<std::string> generic_headers,
    std::vector<std::string> body_headers, BodyHashPredicate should_hash_body) {
  return std::make_shared<ZriRequestSigner>(std::move(provider), std::move(generic_headers),
                                            std::move(body_headers), std::move(should_hash_body));
}

absl::StatusOr<std::shared_ptr<HTTPRequestSigner>> NewSignerFromZRIRequestSigner(
    const std::shared_ptr<HTTPRequestSigner>& signer, BodyHashPredicate should_hash_body) {
  // Only a ZriRequestSigner can be copied; its public fields are reused as they are, so the copy
  // shares the same key provider.
  const auto* zri = dynamic_cast<const ZriRequestSigner*>(signer.get());
  if (zri == nullptr) {
    return absl::InvalidArgumentError(
        "can not create a signer, input signer needs to be of type zriRequestSigner");
  }
  return RequestSignerWithBodyHashingPredicate(zri->KeyProvider, zri->GenericHeaders,
                                               zri->BodyHeaders, std::move(should_hash_body));
}

}  // namespace tolvex::sdk
