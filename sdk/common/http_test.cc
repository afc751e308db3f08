#include "sdk/common/http.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

TEST(HeadersTest, CanonicalNames) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"content-type", "Content-Type"},
                                         {"ZVK-REQUEST-ID", "Zvk-Request-Id"},
                                         {"x-content-sha256", "X-Content-Sha256"},
                                         {"date", "Date"},
                                         {"bad name", "bad name"}}) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(HeadersTest, AddSetGetDel) {
  Headers h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Get("Accept"), "a");
  ASSERT_NE(h.Values("accept"), nullptr);
  EXPECT_EQ(*h.Values("accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("accept", "c");
  EXPECT_EQ(*h.Values("Accept"), std::vector<std::string>{"c"});
  h.Del("aCCept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("Accept"), "");
}

TEST(UrlTest, Escaping) {
  EXPECT_EQ(QueryEscape("a b,c/é~_.-"), "a+b%2Cc%2F%C3%A9~_.-");
  EXPECT_EQ(PathEscape("/n/ns/o/dir/my file$&+,;=:@?#%"), "/n/ns/o/dir/my%20file$&+,;=:@%3F%23%25");
}

TEST(UrlTest, QueryIsSortedByName) {
  QueryValues q;
  q["zeta"] = {"1"};
  q["alpha"] = {"x y", "z"};
  q["Beta"] = {""};
  EXPECT_EQ(EncodeQuery(q), "Beta=&alpha=x+y&alpha=z&zeta=1");
  EXPECT_EQ(ParseQuery("alpha=x+y&alpha=z&zeta=1&bad=%zz"),
            (QueryValues{{"alpha", {"x y", "z"}}, {"zeta", {"1"}}}));
}

TEST(UrlTest, ParseAndRequestURI) {
  absl::StatusOr<Url> u = Url::Parse("https://Host.Example:8443/p/a%2Fb/o/x%20y?b=2&a=1#frag");
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "host.example:8443");
  EXPECT_EQ(u->path, "/p/a/b/o/x y");
  // The encoded slash inside a segment is kept as written.
  EXPECT_EQ(u->EscapedPath(), "/p/a%2Fb/o/x%20y");
  EXPECT_EQ(u->RequestURI(), "/p/a%2Fb/o/x%20y?b=2&a=1");
  EXPECT_EQ(u->Redacted(), "https://host.example:8443");

  Url changed = *u;
  changed.SetPath("/other path");
  EXPECT_EQ(changed.EscapedPath(), "/other%20path");

  Url empty;
  EXPECT_EQ(empty.RequestURI(), "/");
}

TEST(UrlTest, RedactedUrlKeepsSchemeAndHostOnly) {
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"scheme and host", "https://objects.localhost/p/secret/n/ns/b/bk/o/run.sh",
       "https://objects.localhost"},
      {"port", "https://objects.localhost:8443/p/secret/o/", "https://objects.localhost:8443"},
      {"userinfo dropped", "https://user:secret@h.localhost/x", "https://h.localhost"},
      {"query dropped", "https://h.localhost?sig=secret&exp=1", "https://h.localhost"},
      {"fragment dropped", "https://h.localhost/o#secret", "https://h.localhost"},
      {"case folded", "HTTPS://H.Localhost/P/secret", "https://h.localhost"},
      {"no scheme, authority", "//h.localhost/p/secret", "h.localhost"},
      {"no scheme, path only", "h.localhost/p/secret", ""},
      {"opaque", "mailto:secret@h.localhost", "mailto://"},
      {"empty", "", ""},
      {"blank in host", "https://bad host/p/secret/o", "<unparsable URL>"},
      {"port not digits", "https://h.localhost:x/p/secret", "<unparsable URL>"},
      {"bad escape", "https://h.localhost/p/secret%zz", "<unparsable URL>"},
      {"garbage", "1:secret%", "<unparsable URL>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactedUrl(c.url), c.want);
    EXPECT_EQ(RedactedUrl(c.url).find("secret"), std::string::npos);
  }
}

TEST(UrlTest, ParseErrors) {
  for (std::string bad : {"https://exa mple.com", "https://host:abc/x", "http://h/%zz"}) {
    EXPECT_FALSE(Url::Parse(bad).ok()) << bad;
  }
  absl::StatusOr<Url> host_only = Url::Parse("https://");
  ASSERT_TRUE(host_only.ok());
  EXPECT_EQ(host_only->host, "");
}

TEST(BodyTest, ReadAllWithLimit) {
  BytesReader small("hello");
  bool truncated = true;
  absl::StatusOr<std::string> all = ReadAll(small, 5, &truncated);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "hello");
  EXPECT_FALSE(truncated);

  BytesReader big(std::string(100, 'x'));
  absl::StatusOr<std::string> part = ReadAll(big, 10, &truncated);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->size(), 11u);
  EXPECT_TRUE(truncated);
}

TEST(BodyTest, PrefixedReaderJoinsAndClosesTheRest) {
  auto rest = std::make_shared<BytesReader>("world");
  PrefixedReader r("hello ", rest);
  absl::StatusOr<std::string> all = ReadAll(r);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "hello world");
  ASSERT_TRUE(r.Close().ok());
  char c;
  EXPECT_FALSE(rest->Read(&c, 1).ok());  // closed
}

TEST(TransportErrorTest, KindSurvivesWrapping) {
  absl::Status err = TransportError(TransportErrorKind::kTls, "Get \"https://h\": bad cert");
  EXPECT_EQ(GetTransportErrorKind(err), TransportErrorKind::kTls);
  absl::Status wrapped = base::WrapError(err, "failed to poll");
  EXPECT_EQ(Msg(wrapped), "failed to poll: Get \"https://h\": bad cert");
  EXPECT_EQ(GetTransportErrorKind(wrapped), TransportErrorKind::kTls);
  absl::Status renamed = WithMessage(err, "other text");
  EXPECT_EQ(Msg(renamed), "other text");
  EXPECT_TRUE(IsTransportError(renamed));
  EXPECT_FALSE(IsTransportError(absl::UnavailableError("x")));
  EXPECT_FALSE(IsTransportError(absl::OkStatus()));
  EXPECT_EQ(TransportError(TransportErrorKind::kTimeout, "t").code(),
            absl::StatusCode::kDeadlineExceeded);
}

}  // namespace
}  // namespace tolvex::sdk
