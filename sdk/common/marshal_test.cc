/*
 * Tests for turning tagged records into HTTP requests: each record type's static Fields() table
 * says where every member goes (path, header, header collection, query or body), and the
 * marshaller applies it to a request built by MakeDefaultHTTPRequest. The Marshal helper and most
 * tests build requests on a FakeClock, so the Date header is fixed. Request records cover each
 * annotation kind, body records cover the JSON rules (absent members, key order, escaping,
 * polymorphic members), and a table of one-field records pins the exact error text for each wrong
 * annotation. Binary body tests use a stream that counts reads, showing the body is handed on and
 * not consumed.
 */
#include "sdk/common/marshal.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

// ------------------------------------------------------------------------- body records

struct Inner {
  // mandatory "false" makes an absent Text disappear from JSON, while Count has no mandatory tag
  // and is written as null: Inner{nullopt, 3} gives {"count":3}, but Inner{"x", nullopt} gives
  // {"count":null,"text":"x"}.
  std::optional<std::string> Text;
  std::optional<int64_t> Count;
  // The table is a function-local static, built once on first call and returned by reference,
  // which is what R::Fields() in the marshaller templates expects.
  static const FieldTable& Fields() {
    static const FieldTable table = {
        ZFIELD(Inner, Text, .json = "text", .mandatory = "false"),
        ZFIELD(Inner, Count, .json = "count"),
    };
    return table;
  }
};

// A polymorphic member with its own JSON form: a discriminator plus the variant's members.
struct Source {
  virtual ~Source() = default;
  // Derived sources build their own JSON object, so the marshaller can emit a member held only
  // through the base pointer.
  virtual absl::StatusOr<nlohmann::json> ToJson() const = 0;
};
struct TextSource final : Source {
  std::optional<std::string> Text;
  std::optional<std::string> TextSha256;
  static const FieldTable& Fields() {
    static const FieldTable table = {
        ZFIELD(TextSource, Text, .json = "text", .mandatory = "true"),
        ZFIELD(TextSource, TextSha256, .json = "textSha256", .mandatory = "false"),
    };
    return table;
  }
  // Encodes the record's own fields first and adds the "sourceType" discriminator only on success,
  // so an encoding error is returned unchanged; TextSha256 is absent with mandatory "false", so
  // {"sourceType":"TEXT","text":"echo hi"} is all that remains.
  absl::StatusOr<nlohmann::json> ToJson() const override {
    absl::StatusOr<nlohmann::json> j = EncodeJsonRecord(*this);
    if (j.ok()) (*j)["sourceType"] = "TEXT";
    return j;
  }
};

struct Details {
  std::optional<std::string> Zeta;
  std::optional<std::string> Alpha;                   // absent, no mandatory tag: written as null
  std::optional<bool> Optional;                       // absent, mandatory "false": left out
  std::optional<std::vector<std::string>> EmptyList;  // set but empty: kept
  std::optional<Inner> Nested;
  std::vector<Inner> Items;
  std::map<std::string, std::optional<Inner>> ByName;
  // Held through the abstract base, so the JSON comes from the variant's ToJson rather than from
  // this table's types.
  std::shared_ptr<Source> Src;
  std::optional<SDKTime> When;
  std::string Plain;  // not nullable, mandatory "false": stays
  // Table order is not output order: the encoded body lists keys alphabetically, so "alpha" comes
  // first although Zeta is declared first.
  static const FieldTable& Fields() {
    static const FieldTable table = {
        ZFIELD(Details, Zeta, .json = "zeta", .mandatory = "true"),
        ZFIELD(Details, Alpha, .json = "alpha"),
        ZFIELD(Details, Optional, .json = "optional", .mandatory = "false"),
        ZFIELD(Details, EmptyList, .json = "emptyList", .mandatory = "false"),
        ZFIELD(Details, Nested, .json = "nested", .mandatory = "false"),
        ZFIELD(Details, Items, .json = "items"),
        ZFIELD(Details, ByName, .json = "byName"),
        ZFIELD(Details, Src, .json = "source", .mandatory = "false"),
        ZFIELD(Details, When, .json = "when", .mandatory = "false"),
        ZFIELD(Details, Plain, .json = "plain", .mandatory = "false"),
    };
    return table;
  }
};

// ---------------------------------------------------------------------- request records

// One record type per annotation kind keeps each table case self-contained.
struct Everything {
  // Fills the {id} placeholder of the template, so "/things/{id}/actions" becomes
  // "/things/cmd-1/actions".
  std::string Id = "cmd-1";
  // Left absent by default so the marshaller generates a request id; the tests set it to check
  // that a given id is kept.
  std::optional<std::string> ZvkRequestId;
  std::optional<std::string> IfMatch;
  std::optional<bool> Flag = true;
  std::optional<int32_t> Small = -7;
  // The largest uint64 value; it must reach the query as all 20 digits, which a trip through
  // double would not keep.
  std::optional<uint64_t> Big = 18446744073709551615u;
  // Expected in the query in its shortest form "0.1", not with the extra digits a double carries.
  std::optional<double> Ratio = 0.1;
  std::optional<float> Half = 0.5f;
  // The 500000000 nanoseconds appear as the ".5" fraction of the RFC 3339 text, and its colons are
  // escaped as %3A in the query.
  std::optional<SDKTime> Since = SDKTime::FromUnix(1700000000, 500000000);
  std::optional<SDKDate> Day = SDKDate{2024, 1, 2};
  // Space and ampersand check query escaping: "a b&c" becomes "a+b%26c".
  std::optional<std::string> Query = std::string("a b&c");
  // Each key gets the "zvk-meta-" prefix and becomes its own header; the test reads them back as
  // Zvk-Meta-K1 and Zvk-Meta-K2 whatever the key's case.
  std::map<std::string, std::string> Meta = {{"k1", "v1"}, {"K2", "v2"}};
  // Absent by default, which yields the body text "null" with a JSON content type.
  std::optional<Details> Body;
  static const FieldTable& Fields() {
    static const FieldTable table = {
        ZFIELD(Everything, Id, .contributesTo = "path", .name = "id", .mandatory = "true"),
        ZFIELD(Everything, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
        ZFIELD(Everything, IfMatch, .contributesTo = "header", .name = "if-match"),
        ZFIELD(Everything, Flag, .contributesTo = "header", .name = "x-flag"),
        ZFIELD(Everything, Small, .contributesTo = "query", .name = "small"),
        ZFIELD(Everything, Big, .contributesTo = "query", .name = "big"),
        ZFIELD(Everything, Ratio, .contributesTo = "query", .name = "ratio"),
        ZFIELD(Everything, Half, .contributesTo = "query", .name = "half"),
        ZFIELD(Everything, Since, .contributesTo = "query", .name = "since"),
        ZFIELD(Everything, Day, .contributesTo = "query", .name = "day"),
        ZFIELD(Everything, Query, .contributesTo = "query", .name = "q"),
        ZFIELD(Everything, Meta, .contributesTo = "header-collection", .prefix = "zvk-meta-"),
        ZFIELD(Everything, Body, .contributesTo = "body"),
    };
    return table;
  }
};

// Takes the record as an abbreviated template and reports through `status`, so a caller still gets
// the request that MakeDefaultHTTPRequestWithTaggedStruct filled before any marshalling error.
HttpRequest Marshal(const auto& record, absl::Status* status) {
  base::FakeClock clock;
  HttpRequest request;
  *status = MakeDefaultHTTPRequestWithTaggedStruct("POST", "/things/{id}/actions", record, &request,
                                                   clock);
  return request;
}

TEST(MarshalTest, DefaultRequestHeaders) {
  base::FakeClock clock;  // 2023-11-14T22:13:20Z
  HttpRequest r = MakeDefaultHTTPRequest("GET", "/n/{namespaceName}", clock);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url.path, "/n/{namespaceName}");
  EXPECT_EQ(r.header.Get("Content-Length"), "0");
  // The Date value is the fake clock's time in the HTTP date form with a GMT suffix.
  EXPECT_EQ(r.header.Get("Date"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.header.Get("zvk-client-info"), "Zembra-CloudSDK/27.0.0");
  EXPECT_EQ(r.header.Get("Accept"), "*/*");
}

TEST(MarshalTest, EveryKindOfField) {
  Everything rec;
  rec.IfMatch = "etag-1";
  absl::Status status;
  HttpRequest r = Marshal(rec, &status);
  ASSERT_TRUE(status.ok()) << status;
  // The path field replaced the template placeholder in place.
  EXPECT_EQ(r.url.path, "/things/cmd-1/actions");
  // Query parameters leave sorted by name; values are escaped, times in RFC 3339.
  EXPECT_EQ(r.url.raw_query,
            "big=18446744073709551615&day=2024-01-02&half=0.5&q=a+b%26c&ratio=0.1"
            "&since=2023-11-14T22%3A13%3A20.5Z&small=-7");
  EXPECT_EQ(r.header.Get("If-Match"), "etag-1");
  EXPECT_EQ(r.header.Get("X-Flag"), "true");
  EXPECT_EQ(r.header.Get("Zvk-Meta-K1"), "v1");
  EXPECT_EQ(r.header.Get("Zvk-Meta-K2"), "v2");
  // An absent body value is the JSON null.
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  ASSERT_NE(r.body, nullptr);
  // ReadAll returns a wrapped result, so it is dereferenced after the body pointer is checked.
  EXPECT_EQ(*ReadAll(*r.body), "null");
}

TEST(MarshalTest, RequestIdIsGeneratedOnlyWhenAbsent) {
  Everything rec;
  absl::Status status;
  HttpRequest generated = Marshal(rec, &status);
  ASSERT_TRUE(status.ok());
  std::string id = generated.header.Get("zvk-request-id");
  // GenerateRequestId yields 32 lower-case hex digits from 16 random bytes.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  HttpRequest again = Marshal(rec, &status);
  // A second marshal of the same record draws a new id, so ids are made per request, not cached in
  // the record.
  EXPECT_NE(again.header.Get("zvk-request-id"), id);

  rec.ZvkRequestId = "given-id";
  HttpRequest given = Marshal(rec, &status);
  EXPECT_EQ(given.header.Get("zvk-request-id"), "given-id");
}

TEST(MarshalTest, JsonBodyRemovesAbsentMembersAndSortsAndEscapes) {
  Everything rec;
  Details d;
  d.Zeta = "<b> & </b>";
  // Set but empty, so it stays as [] even with mandatory "false".
  d.EmptyList = std::vector<std::string>{};
  d.Nested = Inner{std::nullopt, 3};
  d.Items = {Inner{"x", std::nullopt}};
  // An absent map value is kept as null inside the map: {"k":null}.
  d.ByName["k"] = std::nullopt;
  auto src = std::make_shared<TextSource>();
  src->Text = "echo hi";
  d.Src = src;
  // Alpha is absent with no mandatory tag (null), Optional and When are absent with mandatory
  // "false" (dropped), and Plain is a non-nullable empty text (kept as "").
  rec.Body = d;
  absl::Status status;
  HttpRequest r = Marshal(rec, &status);
  ASSERT_TRUE(status.ok()) << status;
  std::string want =
      R"({"alpha":null,"byName":{"k":null},"emptyList":[],"items":[{"count":null,"text":"x"}],)"
      R"("nested":{"count":3},"plain":"","source":{"sourceType":"TEXT","text":"echo hi"},)"
      R"("zeta":"\u003cb\u003e \u0026 \u003c/b\u003e"})";
  EXPECT_EQ(*ReadAll(*r.body), want);
  // The length field and the Content-Length header both follow the encoded body, replacing the
  // default "0".
  EXPECT_EQ(r.content_length, static_cast<int64_t>(want.size()));
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  // The JSON body can be read again for a resend.
  ASSERT_TRUE(r.get_body);
  EXPECT_EQ(*ReadAll(**r.get_body()), want);
}

// Records whose one field is annotated wrongly, each with the error it must give.
struct NoHeaderName {
  std::optional<std::string> V = "x";
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(NoHeaderName, V, .contributesTo = "header")};
    return t;
  }
};
struct MandatoryHeader {
  std::optional<std::string> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(MandatoryHeader, V, .contributesTo = "header", .name = "h", .mandatory = "TRUE")};
    return t;
  }
};
// A header named Content-Length is parsed as an integer, so "12a" fails with the parse error
// rather than being copied through.
struct BadLength {
  std::string V = "12a";
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(BadLength, V, .contributesTo = "header", .name = "Content-Length")};
    return t;
  }
};
struct ListHeader {
  std::vector<int> V = {1};
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(ListHeader, V, .contributesTo = "header", .name = "h")};
    return t;
  }
};
struct NoPrefix {
  std::map<std::string, std::string> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(NoPrefix, V, .contributesTo = "header-collection")};
    return t;
  }
};
struct NotAMap {
  std::string V = "x";
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(NotAMap, V, .contributesTo = "header-collection", .prefix = "p-")};
    return t;
  }
};
struct NoQueryName {
  std::string V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(NoQueryName, V, .contributesTo = "query")};
    return t;
  }
};
struct MandatoryQuery {
  std::optional<int64_t> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(MandatoryQuery, V, .contributesTo = "query", .name = "v", .mandatory = "true")};
    return t;
  }
};
// collectionFormat csv applies only to list types, so a plain text value is rejected.
struct CsvNotList {
  std::string V = "x";
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(CsvNotList, V, .contributesTo = "query", .name = "v", .collectionFormat = "csv")};
    return t;
  }
};
struct TsvList {
  std::vector<std::string> V = {"a"};
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(TsvList, V, .contributesTo = "query", .name = "v", .collectionFormat = "tsv")};
    return t;
  }
};
// A present but empty path value is rejected; the record's text here is empty.
struct EmptyPath {
  std::string V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(EmptyPath, V, .contributesTo = "path", .name = "id")};
    return t;
  }
};
struct NoPathName {
  std::string V = "x";
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(NoPathName, V, .contributesTo = "path")};
    return t;
  }
};
// An absent optional path value has its own error, distinct from the empty-text case.
struct AbsentPath {
  std::optional<std::string> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(AbsentPath, V, .contributesTo = "path", .name = "id")};
    return t;
  }
};
struct BadContributes {
  std::string V = "x";
  std::string After = "y";
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(BadContributes, V, .contributesTo = "cookie", .name = "c"),
        ZFIELD(BadContributes, After, .contributesTo = "header", .name = "after"),
    };
    return t;
  }
};
// A binary body must carry an explicit mandatory tag; leaving it out is an annotation error.
struct StreamNoMandatory {
  std::shared_ptr<BodyReader> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(StreamNoMandatory, V, .contributesTo = "body", .encoding = "binary")};
    return t;
  }
};
struct MandatoryStream {
  std::shared_ptr<BodyReader> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(MandatoryStream, V, .contributesTo = "body",
                                        .mandatory = "true", .encoding = "binary")};
    return t;
  }
};
// ",omitempty" gives an empty JSON name, which the body encoder rejects.
struct EmptyJsonTag {
  std::optional<std::string> V = "x";
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(EmptyJsonTag, V, .json = ",omitempty")};
    return t;
  }
};
struct BodyWithBadTag {
  EmptyJsonTag V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(BodyWithBadTag, V, .contributesTo = "body")};
    return t;
  }
};
// Nested so the error from the inner record comes back wrapped with the outer field name Deep.
struct OuterWithBadInner {
  std::optional<EmptyJsonTag> Deep = EmptyJsonTag{};
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(OuterWithBadInner, Deep, .json = "deep")};
    return t;
  }
};
struct BodyWithBadInner {
  OuterWithBadInner V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(BodyWithBadInner, V, .contributesTo = "body")};
    return t;
  }
};

TEST(MarshalTest, AnnotationErrors) {
  struct Case {
    std::string name;
    std::function<absl::Status(HttpRequest&)> marshal;
    std::string want;
  };
  // Each case's lambda captures its record by value, so the record outlives the loop that builds
  // the cases and the std::function stays copyable.
  auto with = [](auto record) {
    return [record](HttpRequest& r) { return HTTPRequestMarshaller(record, r); };
  };
  std::vector<Case> cases = {
      {"header without name", with(NoHeaderName{}),
       "marshaling request to a header requires the 'name' tag for field: V"},
      {"mandatory header absent", with(MandatoryHeader{}),
       "marshaling request to a header requires not nil pointer for field: V"},
      {"content-length not a number", with(BadLength{}),
       "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"header of list type", with(ListHeader{}),
       "marshaling structure to a http.Request does not support field named: V of type: "
       "[]int32"},
      {"header-collection without prefix", with(NoPrefix{}),
       "marshaling request to a header requires the 'prefix' tag for field: V"},
      {"header-collection not a map", with(NotAMap{}),
       "header fields need to be of type map[string]string"},
      {"query without name", with(NoQueryName{}),
       "marshaling request to a query requires the 'name' tag for field: V "},
      {"mandatory query absent", with(MandatoryQuery{}),
       "marshaling request to a query requires not nil pointer for field: V"},
      {"csv on a text", with(CsvNotList{}),
       "query parameter is tagged as csv or multi yet its type is neither an Array nor a Slice: "
       "V"},
      {"unknown collection format", with(TsvList{}),
       "encoding of type tsv is not supported for query param: V"},
      {"empty path value", with(EmptyPath{}), "value cannot be empty for field V in path"},
      {"absent path value", with(AbsentPath{}),
       "can not marshal to path in request for field V. Due to can not marshal a nil pointer"},
      {"binary body without mandatory", with(StreamNoMandatory{}),
       "mandatory tag is not valid for field V"},
      {"mandatory binary body absent", with(MandatoryStream{}),
       "byte-stream body of field V is mandatory and must be a readable stream"},
      {"empty json tag", with(BodyWithBadTag{}), "json tag is not valid for field V"},
      {"empty json tag below a field", with(BodyWithBadInner{}),
       "can not omit nil fields for field: Deep, due to: json tag is not valid for field V"},
  };
  // A fresh request per case keeps headers or body from one case from leaking into the next.
  for (const Case& c : cases) {
    base::FakeClock clock;
    HttpRequest r = MakeDefaultHTTPRequest("GET", "/x/{id}", clock);
    absl::Status s = c.marshal(r);
    EXPECT_EQ(Msg(s), c.want) << c.name;
  }
}

TEST(MarshalTest, UnknownContributesToStopsTheWalk) {
  base::FakeClock clock;
  HttpRequest r = MakeDefaultHTTPRequest("GET", "/x", clock);
  // The first field carries "cookie", which is not a known target, so the walk stops there.
  absl::Status s = HTTPRequestMarshaller(BadContributes{}, r);
  EXPECT_EQ(Msg(s), "can not marshal field: V. It needs to contain valid contributesTo tag");
  // Later fields are not applied and no default content type is set after a failure.
  EXPECT_FALSE(r.header.Has("after"));
  EXPECT_FALSE(r.header.Has("Content-Type"));
}

TEST(MarshalTest, NullRecordPointer) {
  HttpRequest r;
  const Everything* none = nullptr;
  EXPECT_EQ(Msg(HTTPRequestMarshaller(none, r)),
            "can not marshal to request a pointer to structure");
}

// Covers how list and empty values reach the query string; the test expects
// "c=x%2Cy&e=&m=b&m=a+b".
struct ListQuery {
  // multi sends one m parameter per element in list order, so "b" stays before "a b" even though
  // parameters are sorted by name.
  std::vector<std::string> Multi = {"b", "a b"};
  std::vector<std::string> Csv = {"x", "y"};
  // Present but empty, so it is sent as "e=" because no omitEmpty tag is set.
  std::optional<std::string> Empty = std::string();
  // Same empty value as Empty, but omitEmpty "True" drops it entirely.
  std::optional<std::string> Omitted = std::string();
  std::optional<std::string> Absent;
  // An empty multi list adds no z parameter at all.
  std::vector<std::string> EmptyMulti;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(ListQuery, Multi, .contributesTo = "query", .name = "m",
               .collectionFormat = "multi"),
        ZFIELD(ListQuery, Csv, .contributesTo = "query", .name = "c", .collectionFormat = "CSV"),
        ZFIELD(ListQuery, Empty, .contributesTo = "query", .name = "e"),
        ZFIELD(ListQuery, Omitted, .contributesTo = "query", .name = "o", .omitEmpty = "True"),
        ZFIELD(ListQuery, Absent, .contributesTo = "query", .name = "a"),
        ZFIELD(ListQuery, EmptyMulti, .contributesTo = "query", .name = "z",
               .collectionFormat = "multi"),
    };
    return t;
  }
};

TEST(MarshalTest, QueryListsAndEmptyValues) {
  base::FakeClock clock;
  HttpRequest r = MakeDefaultHTTPRequest("GET", "/x", clock);
  ASSERT_TRUE(HTTPRequestMarshaller(ListQuery{}, r).ok());
  // multi: one parameter per element in list order; csv: one value joined by an encoded comma;
  // an empty text is sent without omitEmpty and left out with it.
  EXPECT_EQ(r.url.raw_query, "c=x%2Cy&e=&m=b&m=a+b");
}

struct ObjectPath {
  std::string Namespace = "ns";
  std::string Bucket = "bk";
  std::string Object = "dir/my file.txt";
  std::string Extra = "tail";
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(ObjectPath, Namespace, .contributesTo = "path", .name = "namespaceName"),
        ZFIELD(ObjectPath, Bucket, .contributesTo = "path", .name = "bucketName"),
        ZFIELD(ObjectPath, Object, .contributesTo = "path", .name = "objectName"),
    };
    return t;
  }
};

// Slashes in a path value stay as path separators, while the blank becomes %20 in the path (unlike
// the + used in queries).
TEST(MarshalTest, PathTemplateKeepsSlashesAndEscapesBlanks) {
  base::FakeClock clock;
  HttpRequest r =
      MakeDefaultHTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}/o/{objectName}", clock);
  ASSERT_TRUE(HTTPRequestMarshaller(ObjectPath{}, r).ok());
  EXPECT_EQ(r.url.EscapedPath(), "/n/ns/b/bk/o/dir/my%20file.txt");
}

struct AppendedPath {
  std::string Id = "a b";
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(AppendedPath, Id, .contributesTo = "path")};
    return t;
  }
};

// With no name tag and no placeholder, the value is added as a new escaped path segment after
// "/things".
TEST(MarshalTest, PathWithoutPlaceholderAppendsASegment) {
  base::FakeClock clock;
  HttpRequest r = MakeDefaultHTTPRequest("GET", "/things", clock);
  ASSERT_TRUE(HTTPRequestMarshaller(AppendedPath{}, r).ok());
  EXPECT_EQ(r.url.EscapedPath(), "/things/a%20b");
}

// A stream that remembers whether anyone read it.
class WatchedStream final : public BodyReader {
 public:
  // Always reports end of stream and counts calls, so any read by the marshaller would show up in
  // `reads`.
  absl::StatusOr<size_t> Read(char*, size_t) override {
    ++reads;
    return size_t{0};
  }
  int reads = 0;
};

struct Upload {
  // 5 * 1024 * 1024 = 5242880, which must appear as the single Content-Length header value and as
  // content_length.
  std::optional<int64_t> ContentLength = 5 * 1024 * 1024;
  std::optional<std::string> ContentType;
  std::shared_ptr<BodyReader> PutObjectBody;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(Upload, ContentLength, .contributesTo = "header", .name = "Content-Length"),
        ZFIELD(Upload, ContentType, .contributesTo = "header", .name = "Content-Type"),
        ZFIELD(Upload, PutObjectBody, .contributesTo = "body", .mandatory = "true",
               .encoding = "binary"),
    };
    return t;
  }
};

TEST(MarshalTest, BinaryBodyIsPassedOnUnread) {
  auto stream = std::make_shared<WatchedStream>();
  Upload up;
  up.PutObjectBody = stream;
  base::FakeClock clock;
  HttpRequest r = MakeDefaultHTTPRequest("PUT", "/o", clock);
  ASSERT_TRUE(HTTPRequestMarshaller(up, r).ok());
  // The request holds the very same stream object, not a copy of its data.
  EXPECT_EQ(r.body, stream);
  EXPECT_EQ(stream->reads, 0);
  // A binary stream cannot be replayed, so no get_body is set.
  EXPECT_FALSE(r.get_body);
  // The length comes from the record's Content-Length field, as one header value.
  EXPECT_EQ(r.content_length, 5 * 1024 * 1024);
  // Only one value: the record's Content-Length replaced the default "0" instead of being added
  // beside it.
  EXPECT_EQ(*r.header.Values("Content-Length"), std::vector<std::string>{"5242880"});
  // With no Content-Type from the record, a binary body defaults to application/octet-stream.
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");

  // A Content-Type given by the record wins.
  up.ContentType = "text/plain";
  HttpRequest typed = MakeDefaultHTTPRequest("PUT", "/o", clock);
  ASSERT_TRUE(HTTPRequestMarshaller(up, typed).ok());
  EXPECT_EQ(typed.header.Get("Content-Type"), "text/plain");
}

struct OptionalStream {
  std::shared_ptr<BodyReader> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(OptionalStream, V, .contributesTo = "body",
                                        .mandatory = "false", .encoding = "binary")};
    return t;
  }
};

TEST(MarshalTest, AbsentOptionalStreamLeavesNoBody) {
  // Uses the default real clock; the test only checks the body, so the Date value does not matter.
  HttpRequest r = MakeDefaultHTTPRequest("PUT", "/o");
  ASSERT_TRUE(HTTPRequestMarshaller(OptionalStream{}, r).ok());
  // With mandatory "false", an absent stream leaves the request without a body rather than
  // failing.
  EXPECT_EQ(r.body, nullptr);
}

TEST(MarshalTest, PointerString) {
  Inner in{std::nullopt, 4};
  // Absent optionals print as <nil>, present values print as they are, and members are joined
  // inside braces.
  EXPECT_EQ(PointerString(in), "{ Text=<nil> Count=4 }");
  ListQuery q;
  // Lists print as space-separated elements in brackets, and empty texts print nothing after '='.
  EXPECT_EQ(PointerString(q),
            "{ Multi=[b a b] Csv=[x y] Empty= Omitted= Absent=<nil> EmptyMulti=[] }");
}

}  // namespace
}  // namespace tolvex::sdk
