// Request signing: the Authorization header in the HTTP-signature style that the cloud's
// services verify, RSA-SHA256 over a fixed list of request headers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/common/configuration.h"
#include "sdk/common/http.h"

namespace tolvex::sdk {

// Signs a prepared request in place (adds headers).
class HTTPRequestSigner {
 public:
  virtual ~HTTPRequestSigner() = default;
  virtual absl::Status Sign(HttpRequest& request) const = 0;
};

// Whether a request's body is hashed (and the body headers signed).
using BodyHashPredicate = std::function<bool(const HttpRequest&)>;

// True for the methods POST, PUT and PATCH, compared exactly (upper case).
bool DefaultBodyHashPredicate(const HttpRequest& request);
// Never hashes: uploads stream their content unread.
bool NeverHashBody(const HttpRequest& request);

// "date", "(request-target)", "host".
const std::vector<std::string>& DefaultGenericHeaders();
// "content-length", "content-type", "x-content-sha256".
const std::vector<std::string>& DefaultBodyHeaders();

// The default signer. Immutable after creation; usable by several calls at once.
class ZriRequestSigner final : public HTTPRequestSigner {
 public:
  ZriRequestSigner(std::shared_ptr<sdk::KeyProvider> key_provider,
                   std::vector<std::string> generic_headers, std::vector<std::string> body_headers,
                   BodyHashPredicate should_hash_body);

  // 1. hash the body when ShouldHashBody says so; 2. take the key id and the private key
  // together (KeyProvider::CurrentSigningKey); 3. sign the signing string with that key;
  // 4. set Authorization with that key id. Any failure leaves the request without
  // Authorization.
  absl::Status Sign(HttpRequest& request) const override;

  // The signed header names for a request whose body is (or is not) hashed.
  std::vector<std::string> SignedHeaders(bool hashed) const;
  // The text that is signed: "name: value" lines joined by "\n".
  std::string SigningString(const HttpRequest& request, bool hashed) const;

  const std::shared_ptr<sdk::KeyProvider> KeyProvider;
  const std::vector<std::string> GenericHeaders;
  const std::vector<std::string> BodyHeaders;
  const BodyHashPredicate ShouldHashBody;
};

// The default signer over a key provider: generic headers DefaultGenericHeaders(), body
// headers DefaultBodyHeaders(), hashing by DefaultBodyHashPredicate.
std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(std::shared_ptr<KeyProvider> provider);
// A default-style signer with other header lists (the federation client signs "date" and
// "(request-target)" only; a delegation token adds "zvk-obo-token").
std::shared_ptr<HTTPRequestSigner> RequestSigner(std::shared_ptr<KeyProvider> provider,
                                                 std::vector<std::string> generic_headers,
                                                 std::vector<std::string> body_headers);
std::shared_ptr<HTTPRequestSigner> RequestSignerWithBodyHashingPredicate(
    std::shared_ptr<KeyProvider> provider, std::vector<std::string> generic_headers,
    std::vector<std::string> body_headers, BodyHashPredicate should_hash_body);

// A copy of a default signer with another body predicate; any other kind of signer fails with
// "can not create a signer, input signer needs to be of type zriRequestSigner".
absl::StatusOr<std::shared_ptr<HTTPRequestSigner>> NewSignerFromZRIRequestSigner(
    const std::shared_ptr<HTTPRequestSigner>& signer, BodyHashPredicate should_hash_body);

}  // namespace tolvex::sdk
