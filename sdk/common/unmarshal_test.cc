/*
 * Exercises UnmarshalResponse, which fills a record by walking its FieldTable. Fields tagged
 * header read one named header, header-collection gathers every header with a prefix into a map,
 * and body decodes JSON, plain text or a binary stream. The records cover each tag, each header
 * value type, polymorphic JSON decoded through a FromJson hook, and records whose tags are missing
 * or wrong. FakeTransport responses can report how much of their body was read and whether it was
 * closed.
 */
#include <gtest/gtest.h>

#include "sdk/common/marshal.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/fake_transport.h"

namespace tolvex::sdk {
namespace {

// A polymorphic record decoded by its discriminator.
struct Output {
  virtual ~Output() = default;
  virtual std::string Kind() const = 0;
  static absl::Status FromJson(const nlohmann::json& j, std::shared_ptr<Output>& out);
};
struct TextOutput final : Output {
  std::optional<int64_t> ExitCode;
  std::string Kind() const override { return "TEXT"; }
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(TextOutput, ExitCode, .json = "exitCode")};
    return t;
  }
};
struct UnknownOutput final : Output {
  std::string Type;
  std::string Kind() const override { return "unknown:" + Type; }
};
// Dispatches on outputType. TEXT decodes the rest through TextOutput's table; any other value, an
// absent one included, becomes an UnknownOutput without error. `out` is set even when the TEXT
// decode fails, so the caller gets the partial record along with the status.
absl::Status Output::FromJson(const nlohmann::json& j, std::shared_ptr<Output>& out) {
  std::string type = j.value("outputType", "");
  if (type == "TEXT") {
    auto text = std::make_shared<TextOutput>();
    absl::Status s = DecodeJsonRecord(j, *text);
    out = text;
    return s;
  }
  auto unknown = std::make_shared<UnknownOutput>();
  unknown->Type = type;
  out = unknown;
  return absl::OkStatus();
}

// The JSON body record: each json tag names its key, and keys with no field (such as "unknown" in
// the first test) are skipped without error.
struct Info {
  std::string Id;
  std::optional<SDKTime> TimeCreated;
  std::optional<bool> IsCanceled;
  std::vector<std::string> Tags;
  std::shared_ptr<Output> Out;
  std::optional<std::map<std::string, int64_t>> Counts;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(Info, Id, .json = "id"),
        ZFIELD(Info, TimeCreated, .json = "timeCreated"),
        ZFIELD(Info, IsCanceled, .json = "isCanceled"),
        ZFIELD(Info, Tags, .json = "tags"),
        ZFIELD(Info, Out, .json = "output"),
        ZFIELD(Info, Counts, .json = "counts"),
    };
    return t;
  }
};

struct GetResponse {
  std::optional<Info> Body;
  std::optional<std::string> Etag;
  std::optional<std::string> ZvkRequestId;
  std::optional<int64_t> Size;
  std::optional<uint64_t> Big;
  std::optional<bool> Flag;
  std::optional<double> Ratio;
  std::optional<SDKTime> Date;
  std::optional<SDKTime> LastModified;
  std::optional<std::map<std::string, std::string>> Meta;
  // Has no presentIn tag, so unmarshalling leaves the default value alone, as the first test
  // checks.
  std::string NotTagged = "unchanged";
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(GetResponse, Body, .presentIn = "body"),
        ZFIELD(GetResponse, Etag, .presentIn = "header", .name = "etag"),
        ZFIELD(GetResponse, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
        ZFIELD(GetResponse, Size, .presentIn = "header", .name = "content-length"),
        ZFIELD(GetResponse, Big, .presentIn = "header", .name = "x-big"),
        ZFIELD(GetResponse, Flag, .presentIn = "header", .name = "x-flag"),
        ZFIELD(GetResponse, Ratio, .presentIn = "header", .name = "x-ratio"),
        ZFIELD(GetResponse, Date, .presentIn = "header", .name = "date"),
        ZFIELD(GetResponse, LastModified, .presentIn = "header", .name = "last-modified"),
        ZFIELD(GetResponse, Meta, .presentIn = "header-collection", .prefix = "zvk-meta-"),
        ZFIELD(GetResponse, NotTagged),
    };
    return t;
  }
};

TEST(UnmarshalTest, HeadersAndJsonBody) {
  // Header names differ in case from the tags (ETag, Content-Length, Zvk-Meta-Owner), and the
  // lookups still match them.
  HttpResponse resp = FakeTransport::Response(
      200,
      R"({"id":"c1","timeCreated":"2023-11-14T22:13:20.5Z","isCanceled":null,"tags":["a","b"],)"
      R"("output":{"outputType":"TEXT","exitCode":3},"counts":{"x":1},"unknown":true})",
      {{"ETag", "e1"},
       {"zvk-request-id", "req-9"},
       {"Content-Length", "245"},
       {"x-big", "18446744073709551615"},
       {"x-flag", "T"},
       {"x-ratio", "2.5"},
       {"Date", "Tue, 14 Nov 2023 22:13:20 GMT"},
       {"Last-Modified", "Tuesday, 14-Nov-23 22:13:20 GMT"},
       {"Zvk-Meta-Owner", "me"},
       {"zvk-meta-Team", "ops"}});
  GetResponse out;
  absl::Status s = UnmarshalResponse(resp, &out);
  ASSERT_TRUE(s.ok()) << s;
  ASSERT_TRUE(out.Body.has_value());
  EXPECT_EQ(out.Body->Id, "c1");
  EXPECT_EQ(out.Body->TimeCreated->Format(), "2023-11-14T22:13:20.5Z");
  // A JSON null leaves the optional unset rather than failing.
  EXPECT_FALSE(out.Body->IsCanceled.has_value());
  EXPECT_EQ(out.Body->Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(out.Body->Out, nullptr);
  EXPECT_EQ(out.Body->Out->Kind(), "TEXT");
  EXPECT_EQ(std::dynamic_pointer_cast<TextOutput>(out.Body->Out)->ExitCode, 3);
  EXPECT_EQ(out.Body->Counts, (std::map<std::string, int64_t>{{"x", 1}}));
  EXPECT_EQ(out.Etag, "e1");
  EXPECT_EQ(out.ZvkRequestId, "req-9");
  // Taken from the header, not from the body's real length.
  EXPECT_EQ(out.Size, 245);
  // The largest uint64_t value, so the unsigned header parse covers the full range.
  EXPECT_EQ(out.Big, 18446744073709551615u);
  EXPECT_EQ(out.Flag, true);
  EXPECT_EQ(out.Ratio, 2.5);
  // The RFC 1123 date and the RFC 850 last-modified both parse to the same instant, 1700000000
  // seconds.
  EXPECT_EQ(out.Date->unix_seconds(), 1700000000);
  EXPECT_EQ(out.LastModified->unix_seconds(), 1700000000);
  // Keys are the header names with the prefix removed, lowercased: Zvk-Meta-Owner gives owner,
  // zvk-meta-Team gives team.
  EXPECT_EQ(out.Meta, (std::map<std::string, std::string>{{"owner", "me"}, {"team", "ops"}}));
  EXPECT_EQ(out.NotTagged, "unchanged");
}

TEST(UnmarshalTest, MissingHeadersAndUnknownVariantsStayQuiet) {
  HttpResponse resp = FakeTransport::Response(200, R"({"output":{"outputType":"SOMETHING"}})");
  GetResponse out;
  ASSERT_TRUE(UnmarshalResponse(resp, &out).ok());
  EXPECT_FALSE(out.Etag.has_value());
  EXPECT_FALSE(out.Date.has_value());
  // With no matching headers the collection becomes an empty map, not unset, unlike the
  // single-header fields above.
  EXPECT_EQ(out.Meta, (std::map<std::string, std::string>{}));
  ASSERT_NE(out.Body->Out, nullptr);
  // The unrecognised type is kept in the record instead of being an error.
  EXPECT_EQ(out.Body->Out->Kind(), "unknown:SOMETHING");
}

// Reads the same header as GetResponse::LastModified into a field of another name; as the Errors
// test shows, only the layout in its error message is tried, so RFC 1123 text fails here.
struct TimeNotDate {
  std::optional<SDKTime> Modified;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(TimeNotDate, Modified, .presentIn = "header", .name = "last-modified")};
    return t;
  }
};
// Headers can fill int64_t and uint64_t but not int32_t, which fails with a "not supported" error.
struct IntHeader {
  std::optional<int32_t> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(IntHeader, V, .presentIn = "header", .name = "x")};
    return t;
  }
};
struct BadBool {
  std::optional<bool> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(BadBool, V, .presentIn = "header", .name = "x")};
    return t;
  }
};
// Tag errors rather than data errors: here a header field without a name, below a collection
// without a prefix and an unrecognised presentIn.
struct NoName {
  std::optional<std::string> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(NoName, V, .presentIn = "header")};
    return t;
  }
};
struct NoPrefix {
  std::optional<std::map<std::string, std::string>> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(NoPrefix, V, .presentIn = "header-collection")};
    return t;
  }
};
struct BadPresentIn {
  std::optional<std::string> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(BadPresentIn, V, .presentIn = "trailer")};
    return t;
  }
};
// The shared body {"id":5} puts a number where Info::Id is a string, so the JSON decode fails.
struct WrongJsonType {
  std::optional<Info> V;
  static const FieldTable& Fields() {
    static const FieldTable t = {ZFIELD(WrongJsonType, V, .presentIn = "body")};
    return t;
  }
};

TEST(UnmarshalTest, Errors) {
  struct Case {
    std::string name;
    std::function<absl::Status(HttpResponse&)> run;
    std::string want;
  };
  // Wraps a record in a callable that unmarshals into its own copy; mutable because
  // UnmarshalResponse writes through &record.
  auto with = [](auto record) {
    return [record](HttpResponse& r) mutable { return UnmarshalResponse(r, &record); };
  };
  // Each expected text is the full message, so its wording is part of what is checked.
  std::vector<Case> cases = {
      {"RFC 1123 text in a time field of another name", with(TimeNotDate{}),
       "unmarshaling response to a header failed for field Modified, due to parsing time "
       "\"Tue, 14 Nov 2023 22:13:20 GMT\" as \"2006-01-02T15:04:05.999999999Z07:00\": cannot "
       "parse \"Tue, 14 Nov 2023 22:13:20 GMT\""},
      {"32-bit integer header", with(IntHeader{}),
       "unmarshaling response to a header failed for field V, due to value for kind: int32 not "
       "supported"},
      {"bad boolean", with(BadBool{}),
       "unmarshaling response to a header failed for field V, due to strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {"header without name", with(NoName{}),
       "unmarshaling response to a header requires the 'name' tag for field: V"},
      {"collection without prefix", with(NoPrefix{}),
       "Unmarshaling response to a header-collection requires the 'prefix' tag for field: V"},
      {"unknown presentIn", with(BadPresentIn{}),
       "can not unmarshal field: V. It needs to contain valid presentIn tag"},
      {"JSON of the wrong type", with(WrongJsonType{}),
       "json: cannot unmarshal number 5 into Go value of type string"},
  };
  for (const Case& c : cases) {
    // A new response per case because an unmarshal may consume the body. Only the bad boolean case
    // gets the unparsable "maybe"; every other case sees "12" in header x.
    HttpResponse resp = FakeTransport::Response(200, R"({"id":5})",
                                                {{"last-modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
                                                 {"x", c.name == "bad boolean" ? "maybe" : "12"}});
    EXPECT_EQ(Msg(c.run(resp)), c.want) << c.name;
  }
  // A null record pointer is refused with its own message.
  GetResponse* none = nullptr;
  HttpResponse resp = FakeTransport::Response(200);
  EXPECT_EQ(Msg(UnmarshalResponse(resp, none)),
            "can not unmarshal to response a pointer to nil structure");
}

struct Download {
  std::shared_ptr<BodyReader> Content;
  std::optional<std::string> Text;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(Download, Content, .presentIn = "body", .encoding = "binary")};
    return t;
  }
};
struct PlainText {
  std::optional<std::string> Text;
  static const FieldTable& Fields() {
    static const FieldTable t = {
        ZFIELD(PlainText, Text, .presentIn = "body", .encoding = "plain-text")};
    return t;
  }
};

TEST(UnmarshalTest, BinaryBodyIsHandedOverUnreadAndOpen) {
  HttpResponse resp = FakeTransport::Response(200, "raw bytes");
  auto body = std::dynamic_pointer_cast<TrackedBody>(resp.body);
  Download out;
  ASSERT_TRUE(UnmarshalResponse(resp, &out).ok());
  // The record shares the response's own body object with nothing read from it, so the caller must
  // read and close it.
  EXPECT_EQ(out.Content, resp.body);
  EXPECT_EQ(body->bytes_read(), 0u);
  EXPECT_FALSE(body->closed());
  // True for Download's binary body field, false for PlainText's plain-text one, so a caller can
  // tell when the stream is handed over.
  EXPECT_TRUE(TakesBodyStream(Download::Fields()));
  EXPECT_FALSE(TakesBodyStream(PlainText::Fields()));
}

TEST(UnmarshalTest, PlainTextAndMissingBody) {
  HttpResponse resp = FakeTransport::Response(200, "us-seattle-1\n");
  PlainText out;
  ASSERT_TRUE(UnmarshalResponse(resp, &out).ok());
  // Plain text keeps the body byte for byte, trailing newline included.
  EXPECT_EQ(out.Text, "us-seattle-1\n");

  // No body object at all, as with a 204; the optional stays unset instead of becoming an empty
  // string.
  HttpResponse bodiless;
  bodiless.status_code = 204;
  PlainText none;
  ASSERT_TRUE(UnmarshalResponse(bodiless, &none).ok());
  EXPECT_FALSE(none.Text.has_value());
}

TEST(UnmarshalTest, BadJsonBody) {
  HttpResponse resp = FakeTransport::Response(200, "<html>");
  GetResponse out;
  absl::Status s = UnmarshalResponse(resp, &out);
  EXPECT_FALSE(s.ok());
  // Only the "parse error" phrase is checked, not the whole message.
  EXPECT_NE(Msg(s).find("parse error"), std::string_view::npos) << s;
}

}  // namespace
}  // namespace tolvex::sdk
