/*
 * Tests the request signer by comparing exact signing strings and checking each signature with
 * fakes::VerifiesSignature against a generated key. Further tests cover the Authorization layout,
 * body hashing, failure paths, the upload variant, and the PEM and Base64 helpers. StaticKeys is a
 * key provider with a fixed key and id; each of its accessors can be made to fail, and it counts
 * KeyID calls and logs private key fetches. Prepared builds a request from a fake clock and a
 * parsed URL with a JSON content type, and AuthParams splits the resulting Authorization header so
 * each parameter can be compared.
 */
#include "sdk/common/signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>
#include <vector>

#include "base/clock.h"
#include "sdk/common/crypto.h"
#include "sdk/common/marshal.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/test_provider.h"

namespace tolvex::sdk {
namespace {

class StaticKeys final : public KeyProvider {
 public:
  StaticKeys(RSAPrivateKey key, std::string id) : key_(std::move(key)), id_(std::move(id)) {}
  absl::StatusOr<std::string> KeyID() override {
    ++key_id_calls;
    if (!key_id_error.ok()) return key_id_error;
    return id_;
  }
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override {
    order += "key ";
    if (!key_error.ok()) return key_error;
    return key_;
  }
  // Both start OK; setting one makes the matching accessor return it, which Failures uses to drive
  // Sign's error paths.
  absl::Status key_id_error;
  absl::Status key_error;
  int key_id_calls = 0;
  // Each PrivateRSAKey call appends "key ", so two signatures leave "key key ".
  std::string order;

 private:
  RSAPrivateKey key_;
  std::string id_;
};

const RSAPrivateKey& TestKey() {
  // Generated once and shared by every test, so the 2048-bit generation runs once per test binary.
  static const RSAPrivateKey key = *RSAPrivateKey::Generate(2048);
  return key;
}

// Parses the Authorization header into its parameters.
std::map<std::string, std::string> AuthParams(const std::string& auth) {
  std::map<std::string, std::string> out;
  std::string_view rest = auth;
  EXPECT_TRUE(rest.starts_with("Signature ")) << auth;
  // 10 is the length of "Signature ".
  rest.remove_prefix(10);
  while (!rest.empty()) {
    size_t eq = rest.find("=\"");
    // Each parameter has the form name="value"; end is the closing quote searched for after the
    // opening one.
    size_t end = rest.find('"', eq + 2);
    out[std::string(rest.substr(0, eq))] = std::string(rest.substr(eq + 2, end - eq - 2));
    // end + 2 skips the closing quote and the comma; min keeps the last parameter, which has no
    // trailing comma, from running past the end.
    rest.remove_prefix(std::min(rest.size(), end + 2));  // past the quote and the comma
  }
  return out;
}

HttpRequest Prepared(std::string method, std::string url_text) {
  base::FakeClock clock;  // Tue, 14 Nov 2023 22:13:20 GMT
  absl::StatusOr<Url> url = Url::Parse(url_text);
  HttpRequest r = MakeDefaultHTTPRequest(method, "", clock);
  r.url = *url;
  // Every prepared request carries this Content-Type, so hashed cases sign "content-type:
  // application/json".
  r.header.Set("Content-Type", "application/json");
  return r;
}

TEST(SignerTest, KnownSigningStringsAndVerifiedSignatures) {
  struct Case {
    std::string name;
    std::shared_ptr<HTTPRequestSigner> signer;
    std::string method, url, body;
    bool add_obo = false;
    std::string headers;
    std::string signing_string;
  };
  auto keys = std::make_shared<StaticKeys>(TestKey(), "ST$token-abc");
  std::vector<std::string> obo_generic = DefaultGenericHeaders();
  obo_generic.emplace_back("zvk-obo-token");
  // Each case pins the exact signing string and headers parameter; in the second, content-length
  // 18 is the byte count of {"instanceId":"i"}, and the last shows that "post" misses the exact
  // upper-case match of the default predicate.
  const std::vector<Case> cases = {
      {"GET signs the three generic headers", DefaultRequestSigner(keys), "GET",
       "https://instance-agent.us-seattle-1.zri.zembra.test/20180530/instanceAgentPollCommands"
       "?compartmentId=zrid1.compartment.zr1..aaa&instanceId=zrid1.instance.zr1.sea.bbb",
       "", false, "date (request-target) host",
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n"
       "(request-target): get /20180530/instanceAgentPollCommands?compartmentId=zrid1."
       "compartment.zr1..aaa&instanceId=zrid1.instance.zr1.sea.bbb\n"
       "host: instance-agent.us-seattle-1.zri.zembra.test"},
      {"POST hashes its body", DefaultRequestSigner(keys), "POST",
       "https://h.test:8443/20180530/instanceAgentCommandExecutions/c%201/actions/ack",
       R"({"instanceId":"i"})", false,
       "date (request-target) host content-length content-type x-content-sha256",
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n"
       "(request-target): post /20180530/instanceAgentCommandExecutions/c%201/actions/ack\n"
       "host: h.test:8443\n"
       "content-length: 18\n"
       "content-type: application/json\n"
       "x-content-sha256: " +
           Base64Encode(Sha256(R"({"instanceId":"i"})"))},
      {"POST without a body hashes empty input", DefaultRequestSigner(keys), "POST",
       "https://h.test/v1/x", "", false,
       "date (request-target) host content-length content-type x-content-sha256",
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n(request-target): post /v1/x\nhost: h.test\n"
       "content-length: 0\ncontent-type: application/json\n"
       "x-content-sha256: 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {"federation signer leaves out host",
       RequestSigner(keys, {"date", "(request-target)"}, DefaultBodyHeaders()), "POST",
       "https://auth.us-seattle-1.zembra.test/v1/x509", "{}", false,
       "date (request-target) content-length content-type x-content-sha256",
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n(request-target): post /v1/x509\n"
       "content-length: 2\ncontent-type: application/json\n"
       "x-content-sha256: " +
           Base64Encode(Sha256("{}"))},
      {"delegation token is signed", RequestSigner(keys, obo_generic, DefaultBodyHeaders()), "GET",
       "https://h.test/a", "", true, "date (request-target) host zvk-obo-token",
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n(request-target): get /a\nhost: h.test\n"
       "zvk-obo-token: obo-1"},
      {"lower-case method is not hashed", DefaultRequestSigner(keys), "post", "https://h.test/a",
       "x", false, "date (request-target) host",
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n(request-target): post /a\nhost: h.test"},
  };
  for (const Case& c : cases) {
    HttpRequest r = Prepared(c.method, c.url);
    if (!c.body.empty()) r.SetBytesBody(c.body);
    if (c.add_obo) r.header.Set("zvk-obo-token", "obo-1");
    // ShouldHashBody and SigningString are only reachable on the concrete type, so each case's
    // signer must be a ZriRequestSigner.
    const auto* zri = dynamic_cast<const ZriRequestSigner*>(c.signer.get());
    ASSERT_NE(zri, nullptr);
    ASSERT_TRUE(c.signer->Sign(r).ok()) << c.name;
    // The predicate is asked again after signing; the default predicate depends only on the
    // method, so this matches what Sign decided.
    bool hashed = zri->ShouldHashBody(r);
    // Recomputing the string from the signed request also checks that HashBody left the headers
    // the string expects.
    EXPECT_EQ(zri->SigningString(r, hashed), c.signing_string) << c.name;
    std::map<std::string, std::string> params = AuthParams(r.header.Get("Authorization"));
    EXPECT_EQ(params["version"], "1") << c.name;
    EXPECT_EQ(params["headers"], c.headers) << c.name;
    EXPECT_EQ(params["keyId"], "ST$token-abc") << c.name;
    EXPECT_EQ(params["algorithm"], "rsa-sha256") << c.name;
    // The signature is checked against the expected string, not the recomputed one, so a wrong
    // signing string fails here as well.
    EXPECT_TRUE(fakes::VerifiesSignature(TestKey(), c.signing_string, params["signature"]))
        << c.name;
    // The hash header is present exactly when hashing was chosen, e.g. absent for the lower-case
    // "post" case.
    EXPECT_EQ(r.header.Has("x-content-sha256"), hashed) << c.name;
  }
}

TEST(SignerTest, AuthorizationHeaderLayoutAndDeterminism) {
  auto keys = std::make_shared<StaticKeys>(TestKey(), "tenancy/user/aa:bb");
  auto signer = DefaultRequestSigner(keys);
  HttpRequest a = Prepared("GET", "https://h.test/a");
  HttpRequest b = Prepared("GET", "https://h.test/a");
  ASSERT_TRUE(signer->Sign(a).ok());
  ASSERT_TRUE(signer->Sign(b).ok());
  std::string auth = a.header.Get("Authorization");
  // The signature is not written out in the test, so it is taken from the header and spliced into
  // the expected text.
  std::string sig = AuthParams(auth)["signature"];
  EXPECT_EQ(auth,
            "Signature version=\"1\",headers=\"date (request-target) host\",keyId=\""
            "tenancy/user/aa:bb\",algorithm=\"rsa-sha256\",signature=\"" +
                sig + "\"");
  // A 2048-bit key yields 256 signature bytes; 256 = 85 × 3 + 1, so 86 groups of four characters
  // give 344.
  EXPECT_EQ(sig.size(), 344u);  // 256 bytes in padded base64
  // PKCS#1 v1.5 is deterministic: the same request gives the same signature.
  EXPECT_EQ(b.header.Get("Authorization"), auth);
  // The key is asked for before the key id.
  EXPECT_EQ(keys->order, "key key ");
}

TEST(SignerTest, BodyHashReplacesTheStreamAndLength) {
  auto keys = std::make_shared<StaticKeys>(TestKey(), "k");
  HttpRequest r = Prepared("PUT", "https://h.test/a");
  auto stream = std::make_shared<BytesReader>("streamed content");
  r.body = stream;
  r.content_length = 0;  // unknown
  ASSERT_TRUE(DefaultRequestSigner(keys)->Sign(r).ok());
  // 16 is the length of "streamed content"; both the field and the header follow the bytes read.
  EXPECT_EQ(r.content_length, 16);
  EXPECT_EQ(r.header.Get("Content-Length"), "16");
  EXPECT_EQ(r.header.Get("x-content-sha256"), Base64Encode(Sha256("streamed content")));
  // The body now reads from the buffered copy, which still holds the full content after hashing
  // consumed the stream.
  EXPECT_EQ(*ReadAll(*r.body), "streamed content");
  char c;
  EXPECT_FALSE(stream->Read(&c, 1).ok());  // the original stream was closed
}

class FailingStream final : public BodyReader {
 public:
  // Every read fails, so HashBody's ReadAll fails and its message is wrapped with the fixed
  // prefix.
  absl::StatusOr<size_t> Read(char*, size_t) override { return absl::DataLossError("disk gone"); }
};

TEST(SignerTest, Failures) {
  auto keys = std::make_shared<StaticKeys>(TestKey(), "k");
  auto signer = DefaultRequestSigner(keys);

  HttpRequest unreadable = Prepared("POST", "https://h.test/a");
  unreadable.body = std::make_shared<FailingStream>();
  EXPECT_EQ(Msg(signer->Sign(unreadable)),
            "can not read body of request while calculating body hash: disk gone");
  EXPECT_FALSE(unreadable.header.Has("Authorization"));

  // The error stays set on the shared provider, so the later request in this test still hits it
  // when the key error is added.
  keys->key_id_error = absl::UnauthenticatedError("failed to get security token: expired");
  HttpRequest no_id = Prepared("GET", "https://h.test/a");
  EXPECT_EQ(Msg(signer->Sign(no_id)), "failed to get security token: expired");
  EXPECT_FALSE(no_id.header.Has("Authorization"));

  keys->key_error = absl::UnauthenticatedError("failed to get private key: gone");
  // Counting around the call shows whether KeyID ran after the private key failed.
  int calls = keys->key_id_calls;
  HttpRequest no_key = Prepared("GET", "https://h.test/a");
  EXPECT_EQ(Msg(signer->Sign(no_key)), "failed to get private key: gone");
  EXPECT_EQ(keys->key_id_calls, calls);  // KeyID is not asked when the key failed
}

TEST(SignerTest, UploadVariantNeverHashes) {
  auto keys = std::make_shared<StaticKeys>(TestKey(), "k");
  absl::StatusOr<std::shared_ptr<HTTPRequestSigner>> upload =
      NewSignerFromZRIRequestSigner(DefaultRequestSigner(keys), NeverHashBody);
  ASSERT_TRUE(upload.ok());
  HttpRequest r = Prepared("PUT", "https://h.test/n/ns/b/bk/o/obj");
  auto stream = std::make_shared<BytesReader>("part");
  r.body = stream;
  ASSERT_TRUE((*upload)->Sign(r).ok());
  // Pointer equality shows the stream was neither read nor replaced, so the upload content stays
  // unbuffered.
  EXPECT_EQ(r.body, stream);  // not read
  // Without hashing, only the generic headers are signed, even for PUT.
  EXPECT_EQ(AuthParams(r.header.Get("Authorization"))["headers"], "date (request-target) host");

  class OtherSigner final : public HTTPRequestSigner {
   public:
    absl::Status Sign(HttpRequest&) const override { return absl::OkStatus(); }
  };
  absl::StatusOr<std::shared_ptr<HTTPRequestSigner>> bad =
      NewSignerFromZRIRequestSigner(std::make_shared<OtherSigner>(), NeverHashBody);
  EXPECT_EQ(Msg(bad.status()),
            "can not create a signer, input signer needs to be of type zriRequestSigner");
}

TEST(CryptoTest, PemRoundTripAndPublicKey) {
  absl::StatusOr<std::string> pem = TestKey().PrivateKeyPEM();
  ASSERT_TRUE(pem.ok());
  absl::StatusOr<RSAPrivateKey> again = RSAPrivateKey::FromPEM(*pem);
  ASSERT_TRUE(again.ok()) << again.status();
  // Equal signatures over the same input show that the PEM round trip kept the same key.
  EXPECT_EQ(*again->SignSHA256("x"), *TestKey().SignSHA256("x"));
  absl::StatusOr<std::string> pub = TestKey().PublicKeyPEM();
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub->starts_with("-----BEGIN PUBLIC KEY-----\n")) << *pub;
  EXPECT_FALSE(RSAPrivateKey::FromPEM("not a key").ok());
  EXPECT_EQ(Base64Encode(""), "");
  // Two bytes fill one four-character group with a single '=' of padding.
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
}

TEST(Base64DecodeTest, StandardAlphabetWithPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  // Accepted inputs include skipped line breaks; refusals cover wrong padding, data after padding,
  // the URL alphabet, spaces and leftover bits.
  const std::vector<Case> cases = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"aGk=", "hi"},
      {"YQ==", "a"},
      {"aGVs\r\nbG8=\n", "hello"},  // line breaks are skipped
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"aGVsbG8", std::nullopt},   // padding missing
      {"YQ=", std::nullopt},       // padding short
      {"YQ===", std::nullopt},     // padding too long
      {"YQ==YQ==", std::nullopt},  // data after padding
      {"=AAA", std::nullopt},      // padding first
      {"a-_b", std::nullopt},      // URL alphabet
      {"aGk =", std::nullopt},     // a space
      {"YR==", std::nullopt},      // bits left after the last byte
      {"A", std::nullopt},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> got = Base64Decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.status();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
      if (!got.ok()) {
        // Every refusal must carry the "illegal base64 data" text, whatever the cause.
        EXPECT_NE(got.status().message().find("illegal base64 data"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace tolvex::sdk
