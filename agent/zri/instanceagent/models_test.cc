/*
 * Tests the command service's models through their JSON forms. It covers decoding of the poll body
 * and its commands, and two-pass decoding of the source, output and execution-output variants,
 * including kinds the agent does not know. It also checks the exact wire and stored texts, the
 * round trip of a stored update request, and redaction of pre-authenticated URLs in logged text.
 * Decode and DecodeVariantText parse text and run a model's decoder. Wire and Stored turn a result
 * into text, so the expected strings can be compared character for character.
 */
#include <memory>
#include <optional>
#include <string>

#include "agent/zri/instanceagent/instanceagent.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::instanceagent {
namespace {

using ::testing::HasSubstr;

// Parses the text and runs T::FromJson on a default-built record. A parse failure and a decode
// failure both come back as the returned status.
template <typename T>
absl::StatusOr<T> Decode(std::string_view text) {
  absl::StatusOr<nlohmann::json> j = sdk::ParseJson(text);
  if (!j.ok()) return j.status();
  T out;
  if (absl::Status s = T::FromJson(*j, out); !s.ok()) return s;
  return out;
}

// Decodes `text` as a record holding one member of type T (as the request layer does for a
// body member), so that null and absent follow the member rules.
template <typename Base>
absl::StatusOr<std::shared_ptr<Base>> DecodeVariantText(std::string_view text) {
  absl::StatusOr<nlohmann::json> j = sdk::ParseJson(text);
  if (!j.ok()) return j.status();
  std::shared_ptr<Base> out;
  // Member decoding writes into out only on success, so on failure the helper returns the status
  // and never a half-filled pointer.
  if (absl::Status s = sdk::ValueOpsFor<std::shared_ptr<Base>>().FromJson(&out, *j); !s.ok()) {
    return s;
  }
  return out;
}

// Writes the wire form with sdk::MarshalJson. Object members come out sorted, so the expected wire
// strings list members alphabetically, e.g. exitCode before outputType. A failed status is
// recorded as a test failure and gives an empty text, so the comparison fails visibly too.
std::string Wire(const absl::StatusOr<nlohmann::json>& j) {
  EXPECT_TRUE(j.ok()) << j.status();
  if (!j.ok()) return "";
  absl::StatusOr<std::string> text = sdk::MarshalJson(*j);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Uses MarshalOrdered so insertion order survives. Comparing a Stored text with an expected string
// therefore also checks member order.
std::string Stored(const absl::StatusOr<OrderedJson>& j) {
  EXPECT_TRUE(j.ok()) << j.status();
  if (!j.ok()) return "";
  absl::StatusOr<std::string> text = MarshalOrdered(*j);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// ------------------------------------------------------------------------------ poll body

TEST(PollCommandInfoTest, EmptyCommandListLeavesOverrideAndFastPollingAbsent) {
  // Commands is mandatory but may be empty. The two optional settings records are simply not sent
  // and stay absent.
  auto info = Decode<InstanceAgentPollCommandInfo>(R"({"commands": []})");
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_TRUE(info->Commands.empty());
  EXPECT_FALSE(info->PollingOverrideInfo.has_value());
  EXPECT_FALSE(info->FastPollingInfo.has_value());
}

TEST(PollCommandInfoTest, DecodesCommandsInOrderWithSettings) {
  // Command b carries someFutureMember, which no table knows. Decoding ignores it instead of
  // refusing the body.
  auto info = Decode<InstanceAgentPollCommandInfo>(R"({
    "commands": [
      {"instanceAgentCommandId": "zrid1.cmd.a", "timeCreated": "2024-05-01T10:00:00.5Z",
       "deliveryState": "VISIBLE", "timeDeliveryStateUpdated": "2024-05-01T10:00:01Z"},
      {"instanceAgentCommandId": "zrid1.cmd.b", "timeCreated": "2024-05-01T11:00:00Z",
       "deliveryState": "ACKED", "timeDeliveryStateUpdated": "2024-05-01T11:00:01+02:00",
       "isCanceled": true, "someFutureMember": {"x": 1}}
    ],
    "pollingOverrideInfo": {"isDefaultPollingOverridden": true, "pollingIntervalSeconds": 2,
                            "noCommandsTimeoutSeconds": 600},
    "fastPollingInfo": {"fastPollingIntervalSeconds": 3, "maxParallelCommandsAllowed": 20}
  })");
  ASSERT_TRUE(info.ok()) << info.status();
  ASSERT_EQ(info->Commands.size(), 2u);
  const InstanceAgentCommandInfo& a = info->Commands[0];
  EXPECT_EQ(a.InstanceAgentCommandId, "zrid1.cmd.a");
  // 1714557600 is timeCreated in Unix seconds. The fractional .5 goes to the nanos, as 500000000.
  EXPECT_EQ(a.TimeCreated.unix_seconds(), 1714557600);
  EXPECT_EQ(a.TimeCreated.nanos(), 500000000);
  EXPECT_EQ(a.DeliveryState, kDeliveryStateVisible);
  // An isCanceled that was not sent stays absent rather than becoming false.
  EXPECT_FALSE(a.IsCanceled.has_value());
  const InstanceAgentCommandInfo& b = info->Commands[1];
  EXPECT_EQ(b.InstanceAgentCommandId, "zrid1.cmd.b");
  EXPECT_EQ(b.DeliveryState, kDeliveryStateAcked);
  // The +02:00 offset is applied: 11:00:01 at +02:00 is 09:00:01 UTC, which is 1714557600 - 3599 =
  // 1714554001.
  EXPECT_EQ(b.TimeDeliveryStateUpdated.unix_seconds(), 1714554001);
  EXPECT_EQ(b.IsCanceled, std::optional<bool>(true));

  ASSERT_TRUE(info->PollingOverrideInfo.has_value());
  EXPECT_EQ(info->PollingOverrideInfo->IsDefaultPollingOverridden, std::optional<bool>(true));
  EXPECT_EQ(info->PollingOverrideInfo->PollingIntervalSeconds, std::optional<int64_t>(2));
  EXPECT_EQ(info->PollingOverrideInfo->NoCommandsTimeoutSeconds, std::optional<int64_t>(600));
  ASSERT_TRUE(info->FastPollingInfo.has_value());
  EXPECT_EQ(info->FastPollingInfo->FastPollingIntervalSeconds, std::optional<int64_t>(3));
  // fastPollingNoCommandsTimeoutSeconds was not sent, so it is absent while the two members that
  // were sent are read.
  EXPECT_FALSE(info->FastPollingInfo->FastPollingNoCommandsTimeoutSeconds.has_value());
  EXPECT_EQ(info->FastPollingInfo->MaxParallelCommandsAllowed, std::optional<int64_t>(20));
}

TEST(PollCommandInfoTest, OverrideWithoutFlagIsLeftToThePollLoop) {
  auto info = Decode<InstanceAgentPollCommandInfo>(
      R"({"commands": [], "pollingOverrideInfo": {"pollingIntervalSeconds": 9}})");
  ASSERT_TRUE(info.ok()) << info.status();
  ASSERT_TRUE(info->PollingOverrideInfo.has_value());
  // The flag is tagged mandatory but is optional in C++, so decoding succeeds and reports it as
  // nullopt.
  EXPECT_FALSE(info->PollingOverrideInfo->IsDefaultPollingOverridden.has_value());
  EXPECT_EQ(info->PollingOverrideInfo->PollingIntervalSeconds, std::optional<int64_t>(9));
}

TEST(PollCommandInfoTest, RefusesBodiesThatDoNotFitTheModel) {
  // The three remaining mandatory command members. The cases splice them in so that only
  // instanceAgentCommandId or isCanceled varies.
  const std::string kCommand =
      R"("timeCreated": "2024-05-01T10:00:00Z", "deliveryState": "VISIBLE",
         "timeDeliveryStateUpdated": "2024-05-01T10:00:00Z")";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Messages are matched by substring. A null body fails like an empty object, on "commands", and
  // {} for commands fails on its type rather than on presence.
  const Case cases[] = {
      {"no commands member", R"({})", R"(mandatory member "commands")"},
      {"commands null", R"({"commands": null})", R"(mandatory member "commands")"},
      {"null body", R"(null)", R"(mandatory member "commands")"},
      {"commands not a list", R"({"commands": {}})", "cannot unmarshal object"},
      {"command without id", R"({"commands": [{)" + kCommand + "}]}",
       R"(mandatory member "instanceAgentCommandId" of InstanceAgentCommandInfo is missing)"},
      {"command id null", R"({"commands": [{"instanceAgentCommandId": null, )" + kCommand + "}]}",
       R"(mandatory member "instanceAgentCommandId")"},
      {"command without timeCreated",
       R"({"commands": [{"instanceAgentCommandId": "a", "deliveryState": "VISIBLE",
            "timeDeliveryStateUpdated": "2024-05-01T10:00:00Z"}]})",
       R"(mandatory member "timeCreated")"},
      {"bad time",
       R"({"commands": [{"instanceAgentCommandId": "a", "timeCreated": "yesterday",
            "deliveryState": "VISIBLE", "timeDeliveryStateUpdated": "2024-05-01T10:00:00Z"}]})",
       "yesterday"},
      {"isCanceled of the wrong type",
       R"({"commands": [{"instanceAgentCommandId": "a", "isCanceled": "yes", )" + kCommand + "}]}",
       "cannot unmarshal string into Go value of type bool"},
      {"not an object", R"([1, 2])", "cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single bad command fails the whole body. No partial list comes back.
    auto info = Decode<InstanceAgentPollCommandInfo>(c.body);
    ASSERT_FALSE(info.ok());
    EXPECT_THAT(std::string(info.status().message()), HasSubstr(c.error));
  }
}

// ------------------------------------------------------------------------ polymorphic records

TEST(SourceDetailsTest, DecodesByDiscriminator) {
  struct Case {
    std::string name;
    std::string json;
    VariantKind kind;
    std::string source_type;
  };
  // The comparison with each discriminator is exact. No discriminator gives the undecoded kind
  // with an empty SourceType, and lower-case "text" is undecoded with "text" kept.
  const Case cases[] = {
      {"text", R"({"sourceType": "TEXT", "text": "echo hi"})", VariantKind::kText, "TEXT"},
      {"uri", R"({"sourceType": "OBJECT_STORAGE_URI", "sourceUri": "https://h/p/secret"})",
       VariantKind::kObjectStorageUri, "OBJECT_STORAGE_URI"},
      {"tuple",
       R"({"sourceType": "OBJECT_STORAGE_TUPLE", "bucketName": "b", "namespaceName": "n",
           "objectName": "o/x.sh"})",
       VariantKind::kObjectStorageTuple, "OBJECT_STORAGE_TUPLE"},
      {"unknown", R"({"sourceType": "GIT_REPOSITORY", "repo": "r"})", VariantKind::kUndecoded,
       "GIT_REPOSITORY"},
      {"no discriminator", R"({"text": "echo"})", VariantKind::kUndecoded, ""},
      {"lower-case discriminator", R"({"sourceType": "text", "text": "echo"})",
       VariantKind::kUndecoded, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = DecodeVariantText<InstanceAgentCommandSourceDetails>(c.json);
    ASSERT_TRUE(source.ok()) << source.status();
    ASSERT_NE(*source, nullptr);
    EXPECT_EQ((*source)->Kind(), c.kind);
    EXPECT_EQ((*source)->SourceType(), c.source_type);
  }
}

TEST(SourceDetailsTest, TextVariantKeepsTextAndOptionalDigest) {
  auto with = DecodeVariantText<InstanceAgentCommandSourceDetails>(
      R"({"sourceType": "TEXT", "text": "echo hi\n", "textSha256": "abc"})");
  ASSERT_TRUE(with.ok()) << with.status();
  // dynamic_cast checks the concrete class as well as Kind, so the members can be read.
  auto* text = dynamic_cast<InstanceAgentCommandSourceViaTextDetails*>(with->get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Text, "echo hi\n");
  EXPECT_EQ(text->TextSha256, std::optional<std::string>("abc"));

  // An empty text is present, not missing, so it passes the mandatory check. The absent digest
  // stays nullopt.
  auto without =
      DecodeVariantText<InstanceAgentCommandSourceDetails>(R"({"sourceType": "TEXT", "text": ""})");
  ASSERT_TRUE(without.ok()) << without.status();
  text = dynamic_cast<InstanceAgentCommandSourceViaTextDetails*>(without->get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Text, "");
  EXPECT_FALSE(text->TextSha256.has_value());
}

TEST(SourceDetailsTest, UndecodedVariantKeepsTheRawJson) {
  // raw is already sorted and has no spaces, so the wire form of the undecoded record must
  // reproduce it exactly.
  const std::string raw = R"({"repo":"r","sourceType":"GIT_REPOSITORY"})";
  auto source = DecodeVariantText<InstanceAgentCommandSourceDetails>(raw);
  ASSERT_TRUE(source.ok()) << source.status();
  auto* undecoded = dynamic_cast<UndecodedInstanceAgentCommandSourceDetails*>(source->get());
  ASSERT_NE(undecoded, nullptr);
  EXPECT_EQ(undecoded->RawJson, *sdk::ParseJson(raw));
  EXPECT_EQ(Wire((*source)->ToJson()), raw);
}

// Decodes `text` as the polymorphic model Base and checks that it is kept as received: no known
// variant, the discriminator as given, and both JSON forms give back the same object.
template <typename Base>
void ExpectKeptAsReceived(std::string_view text, std::string (Base::*discriminator)() const,
                          std::string_view want_discriminator) {
  SCOPED_TRACE(text);
  auto v = DecodeVariantText<Base>(text);
  ASSERT_TRUE(v.ok()) << v.status();
  ASSERT_NE(*v, nullptr);
  EXPECT_EQ((*v)->Kind(), VariantKind::kUndecoded);
  EXPECT_EQ(((**v).*discriminator)(), want_discriminator);
  // The expected text is the input re-marshalled, which sorts its members. Stored must give the
  // same, because ToStoredJson converts RawJson, whose members are already sorted.
  const std::string sorted = Wire(*sdk::ParseJson(text));
  EXPECT_EQ(Wire((*v)->ToJson()), sorted);
  EXPECT_EQ(Stored((*v)->ToStoredJson()), sorted);
}

TEST(VariantTest, UnknownDiscriminatorKeepsTheObjectInBothForms) {
  using Source = InstanceAgentCommandSourceDetails;
  using Output = InstanceAgentCommandOutputDetails;
  using Execution = InstanceAgentCommandExecutionOutputContent;
  ExpectKeptAsReceived<Source>(
      R"({"sourceType": "GIT_REPOSITORY", "repo": {"url": "u", "ref": "main"}, "depth": 1})",
      &Source::SourceType, "GIT_REPOSITORY");
  // A null discriminator reads as empty. The test also requires both encoders to escape the <, >
  // and & in the text identically.
  ExpectKeptAsReceived<Source>(R"({"sourceType": null, "text": "echo <x> & y"})",
                               &Source::SourceType, "");
  // The explicit "z": null and the array survive unchanged in both forms.
  ExpectKeptAsReceived<Output>(R"({"outputType": "BUCKET_PREFIX", "parts": [1, 2], "z": null})",
                               &Output::OutputType, "BUCKET_PREFIX");
  // The nested {"b":1,"a":2} comes back with its members sorted in both forms.
  ExpectKeptAsReceived<Execution>(
      R"({"outputType": "NEW_KIND", "exitCode": 3, "message": "m", "where": {"b": 1, "a": 2}})",
      &Execution::OutputType, "NEW_KIND");

  // The members every execution output has are still read, and must have their types.
  auto bad = DecodeVariantText<Execution>(R"({"outputType": "NEW_KIND", "exitCode": "3"})");
  // The undecoded execution output still decodes its common members through its field table, so an
  // exitCode given as text fails the whole decoding.
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(std::string(bad.status().message()), HasSubstr("cannot unmarshal string"));
}

TEST(SourceDetailsTest, RefusesVariantsThatDoNotFit) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;
  };
  // A numeric discriminator fails in ReadDiscriminator. A bare string fails DecodeVariant's object
  // check before any discriminator is read.
  const Case cases[] = {
      {"text without text", R"({"sourceType": "TEXT"})", R"(mandatory member "text")"},
      {"uri without uri", R"({"sourceType": "OBJECT_STORAGE_URI"})",
       R"(mandatory member "sourceUri")"},
      {"tuple without object", R"({"sourceType": "OBJECT_STORAGE_TUPLE", "bucketName": "b",
          "namespaceName": "n"})",
       R"(mandatory member "objectName")"},
      {"discriminator not a text", R"({"sourceType": 7})", "cannot unmarshal number 7"},
      {"not an object", R"("TEXT")", "cannot unmarshal string"},
      {"text of the wrong type", R"({"sourceType": "TEXT", "text": 5})",
       "cannot unmarshal number 5 into Go value of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = DecodeVariantText<InstanceAgentCommandSourceDetails>(c.json);
    ASSERT_FALSE(source.ok());
    EXPECT_THAT(std::string(source.status().message()), HasSubstr(c.error));
  }
}

TEST(ContentTest, NullOrMissingOutputIsAbsent) {
  // An explicit null output and an omitted one both leave Output as a null pointer.
  for (const std::string& json : {
           std::string(R"({"source": {"sourceType": "TEXT", "text": "x"}, "output": null})"),
           std::string(R"({"source": {"sourceType": "TEXT", "text": "x"}})"),
       }) {
    SCOPED_TRACE(json);
    auto content = Decode<InstanceAgentCommandContent>(json);
    ASSERT_TRUE(content.ok()) << content.status();
    EXPECT_EQ(content->Output, nullptr);
    ASSERT_NE(content->Source, nullptr);
    EXPECT_EQ(content->Source->Kind(), VariantKind::kText);
  }
}

TEST(ContentTest, DecodesEachOutputKind) {
  struct Case {
    std::string output;
    VariantKind kind;
  };
  // A TEXT output has no members of its own, so the discriminator alone decodes. An unknown kind
  // becomes undecoded instead of failing.
  const Case cases[] = {
      {R"({"outputType": "TEXT"})", VariantKind::kText},
      {R"({"outputType": "OBJECT_STORAGE_URI", "outputUri": "https://h/p/t/n/ns/b/b/o/"})",
       VariantKind::kObjectStorageUri},
      {R"({"outputType": "OBJECT_STORAGE_TUPLE", "bucketName": "b", "namespaceName": "n",
           "objectName": "o"})",
       VariantKind::kObjectStorageTuple},
      {R"({"outputType": "SOMEWHERE_ELSE"})", VariantKind::kUndecoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto content = Decode<InstanceAgentCommandContent>(
        R"({"source": {"sourceType": "TEXT", "text": "x"}, "output": )" + c.output + "}");
    ASSERT_TRUE(content.ok()) << content.status();
    ASSERT_NE(content->Output, nullptr);
    EXPECT_EQ(content->Output->Kind(), c.kind);
  }
  auto tuple = Decode<InstanceAgentCommandContent>(R"({"source": {"sourceType": "TEXT",
      "text": "x"}, "output": {"outputType": "OBJECT_STORAGE_TUPLE", "bucketName": "b",
      "namespaceName": "n", "objectName": "o"}})");
  ASSERT_TRUE(tuple.ok());
  auto* t =
      dynamic_cast<InstanceAgentCommandOutputViaObjectStorageTupleDetails*>(tuple->Output.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->BucketName, "b");
  EXPECT_EQ(t->NamespaceName, "n");
  EXPECT_EQ(t->ObjectName, "o");
}

TEST(ContentTest, FailsWhenSourceOrOutputDoesNotDecode) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A nested source or output that fails to decode fails the whole content. An array output fails
  // DecodeVariant's object check.
  const Case cases[] = {
      {R"({"source": {"sourceType": "TEXT"}})", R"(mandatory member "text")"},
      {R"({"source": {"sourceType": "TEXT", "text": "x"},
           "output": {"outputType": "OBJECT_STORAGE_URI"}})",
       R"(mandatory member "outputUri")"},
      {R"({"source": {"sourceType": "TEXT", "text": "x"}, "output": []})",
       "cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto content = Decode<InstanceAgentCommandContent>(c.json);
    ASSERT_FALSE(content.ok());
    EXPECT_THAT(std::string(content.status().message()), HasSubstr(c.error));
  }
}

TEST(ContentTest, NullSourceIsAbsentForTheFetchToSkip) {
  // A null source decodes to a null pointer instead of an error.
  auto content = Decode<InstanceAgentCommandContent>(R"({"source": null})");
  ASSERT_TRUE(content.ok()) << content.status();
  EXPECT_EQ(content->Source, nullptr);
}

TEST(ContentInfoTest, DecodesEveryMember) {
  auto info = Decode<InstanceAgentCommandContentInfo>(R"({
    "instanceAgentCommandId": "zrid1.cmd.a", "compartmentId": "zrid1.compartment.c",
    "content": {"source": {"sourceType": "OBJECT_STORAGE_URI", "sourceUri": "https://h/p/x"}},
    "timeCreated": "2024-05-01T10:00:00Z", "isCanceled": false,
    "executionTimeOutInSeconds": 3600})");
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->InstanceAgentCommandId, "zrid1.cmd.a");
  EXPECT_EQ(info->CompartmentId, "zrid1.compartment.c");
  ASSERT_NE(info->Content.Source, nullptr);
  auto* uri = dynamic_cast<InstanceAgentCommandSourceViaObjectStorageUriDetails*>(
      info->Content.Source.get());
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(uri->SourceUri, "https://h/p/x");
  // Output was not sent, so it stays null, and the time that was not sent stays absent.
  EXPECT_EQ(info->Content.Output, nullptr);
  ASSERT_TRUE(info->TimeCreated.has_value());
  EXPECT_EQ(info->TimeCreated->unix_seconds(), 1714557600);
  EXPECT_FALSE(info->TimeUpdated.has_value());
  EXPECT_EQ(info->IsCanceled, std::optional<bool>(false));
  EXPECT_EQ(info->ExecutionTimeOutInSeconds, std::optional<int64_t>(3600));

  // Content is a plain record, not a pointer, so the mandatory check reports its absence before
  // anything is decoded.
  auto missing = Decode<InstanceAgentCommandContentInfo>(
      R"({"instanceAgentCommandId": "a", "compartmentId": "c"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), HasSubstr(R"(mandatory member "content")"));
}

TEST(ContentInfoTest, StoredFormKeepsDeclarationOrderDiscriminatorsFirstAndNulls) {
  InstanceAgentCommandContentInfo info;
  info.InstanceAgentCommandId = "zrid1.cmd.a";
  info.CompartmentId = "c";
  auto source = std::make_shared<InstanceAgentCommandSourceViaTextDetails>();
  source->Text = "echo <a> & b";
  info.Content.Source = source;
  auto output = std::make_shared<InstanceAgentCommandOutputViaObjectStorageTupleDetails>();
  output->BucketName = "b";
  output->NamespaceName = "n";
  output->ObjectName = "o";
  info.Content.Output = output;
  info.TimeCreated = sdk::SDKTime::FromUnix(1714557600, 250000000);
  info.ExecutionTimeOutInSeconds = 60;

  absl::StatusOr<std::string> text = EncodeStoredContentInfo(info);
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text,
            R"({"instanceAgentCommandId":"zrid1.cmd.a","compartmentId":"c","content":)"
            R"({"source":{"sourceType":"TEXT","text":"echo \u003ca\u003e \u0026 b",)"
            R"("textSha256":null},"output":{"outputType":"OBJECT_STORAGE_TUPLE",)"
            R"("bucketName":"b","namespaceName":"n","objectName":"o"}},)"
            R"("timeCreated":"2024-05-01T10:00:00.25Z","timeUpdated":null,"isCanceled":null,)"
            R"("executionTimeOutInSeconds":60})");
}

// ------------------------------------------------------------------------- request bodies

TEST(EncodingTest, WireFormsLeaveAbsentOptionalsOut) {
  // Message is left unset so that the wire form shows it omitted.
  auto exec_text = std::make_shared<InstanceAgentCommandExecutionOutputViaTextDetails>();
  exec_text->ExitCode = 0;
  auto exec_uri = std::make_shared<InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails>();
  exec_uri->ExitCode = 3;
  exec_uri->OutputUri = "https://h/p/t/o/x";
  exec_uri->Message = "m";
  auto exec_tuple =
      std::make_shared<InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails>();
  exec_tuple->ExitCode = 1;
  exec_tuple->BucketName = "b";
  exec_tuple->NamespaceName = "n";
  exec_tuple->ObjectName = "o";
  auto source_tuple = std::make_shared<InstanceAgentCommandSourceViaObjectStorageTupleDetails>();
  source_tuple->BucketName = "b";
  source_tuple->NamespaceName = "n";
  source_tuple->ObjectName = "o";

  struct Case {
    std::string name;
    absl::StatusOr<nlohmann::json> json;
    std::string want;
  };
  // Wire texts are alphabetical. The ack cases show that an absent isAckForCancel is omitted while
  // false is written.
  const Case cases[] = {
      {"text output target", InstanceAgentCommandOutputViaTextDetails().ToJson(),
       R"({"outputType":"TEXT"})"},
      {"text execution output, no message", exec_text->ToJson(),
       R"({"exitCode":0,"outputType":"TEXT"})"},
      {"uri execution output", exec_uri->ToJson(),
       R"({"exitCode":3,"message":"m","outputType":"OBJECT_STORAGE_URI",)"
       R"("outputUri":"https://h/p/t/o/x"})"},
      {"tuple execution output", exec_tuple->ToJson(),
       R"({"bucketName":"b","exitCode":1,"namespaceName":"n","objectName":"o",)"
       R"("outputType":"OBJECT_STORAGE_TUPLE"})"},
      {"tuple source", source_tuple->ToJson(),
       R"({"bucketName":"b","namespaceName":"n","objectName":"o",)"
       R"("sourceType":"OBJECT_STORAGE_TUPLE"})"},
      {"ack without isAckForCancel",
       sdk::EncodeJsonRecord(AckInstanceAgentCommandDetails{"zrid1.instance.i", std::nullopt}),
       R"({"instanceId":"zrid1.instance.i"})"},
      {"ack for cancel false",
       sdk::EncodeJsonRecord(AckInstanceAgentCommandDetails{"zrid1.instance.i", false}),
       R"({"instanceId":"zrid1.instance.i","isAckForCancel":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wire(c.json), c.want);
  }
}

TEST(EncodingTest, StoredFormsPutTheDiscriminatorFirst) {
  InstanceAgentCommandExecutionOutputViaTextDetails text;
  text.ExitCode = 2;
  text.Text = "out";
  InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails uri;
  uri.ExitCode = 0;
  uri.OutputUri = "https://h/u";
  // Each variant's stored members follow its own table after the discriminator. Message comes
  // before text for TEXT but after outputUri for OBJECT_STORAGE_URI.
  EXPECT_EQ(Stored(text.ToStoredJson()),
            R"({"outputType":"TEXT","exitCode":2,"message":null,"text":"out","textSha256":null})");
  EXPECT_EQ(Stored(uri.ToStoredJson()),
            R"({"outputType":"OBJECT_STORAGE_URI","exitCode":0,"outputUri":"https://h/u",)"
            R"("message":null})");
  // An output target with no members stores as its discriminator alone.
  EXPECT_EQ(Stored(InstanceAgentCommandOutputViaTextDetails().ToStoredJson()),
            R"({"outputType":"TEXT"})");
}

TEST(ExecutionOutputTest, ExitCodeAndMessageWithoutKnowingTheVariant) {
  struct Case {
    std::string json;
    std::optional<int64_t> exit_code;
    std::optional<std::string> message;
    VariantKind kind;
  };
  // GetExitCode and GetMessage read the common members on every kind, including undecoded. An
  // undecoded output without exitCode still decodes, with both getters empty.
  const Case cases[] = {
      {R"({"outputType": "TEXT", "exitCode": 0, "message": "ok", "text": "t"})", 0, "ok",
       VariantKind::kText},
      {R"({"outputType": "OBJECT_STORAGE_URI", "exitCode": 124, "outputUri": "u"})", 124,
       std::nullopt, VariantKind::kObjectStorageUri},
      {R"({"outputType": "OBJECT_STORAGE_TUPLE", "exitCode": -1, "bucketName": "b",
           "namespaceName": "n", "objectName": "o", "message": "m"})",
       -1, "m", VariantKind::kObjectStorageTuple},
      {R"({"outputType": "NEW_KIND", "exitCode": 7, "message": "n"})", 7, "n",
       VariantKind::kUndecoded},
      {R"({"outputType": "NEW_KIND"})", std::nullopt, std::nullopt, VariantKind::kUndecoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto out = DecodeVariantText<InstanceAgentCommandExecutionOutputContent>(c.json);
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_NE(*out, nullptr);
    EXPECT_EQ((*out)->Kind(), c.kind);
    EXPECT_EQ((*out)->GetExitCode(), c.exit_code);
    EXPECT_EQ((*out)->GetMessage(), c.message);
  }
  // A known TEXT variant without exitCode is refused, unlike the undecoded case above.
  auto missing = DecodeVariantText<InstanceAgentCommandExecutionOutputContent>(
      R"({"outputType": "TEXT", "message": "m"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), HasSubstr(R"(mandatory member "exitCode")"));
}

// ------------------------------------------------------------ update record in the store

UpdateInstanceAgentCommandExecutionRequest SampleUpdate() {
  // The Message is itself JSON text, so the stored form must escape its quotes. ZvkRequestId and
  // IfMatch stay unset, so the stored form writes them as null.
  UpdateInstanceAgentCommandExecutionRequest request;
  request.InstanceAgentCommandId = "zrid1.cmd.a";
  auto output = std::make_shared<InstanceAgentCommandExecutionOutputViaTextDetails>();
  output->ExitCode = 1;
  output->Message = R"({"errs":["exit status 1"]})";
  output->Text = "line\n";
  request.UpdateInstanceAgentCommandExecutionDetails.LifecycleState =
      std::string(kLifecycleStateFailed);
  request.UpdateInstanceAgentCommandExecutionDetails.OutputContent = output;
  request.UpdateInstanceAgentCommandExecutionDetails.InstanceId = "zrid1.instance.i";
  request.ZvkRetryToken = "tok";
  return request;
}

TEST(StoredUpdateTest, EncodesInTheStoredKeyOrder) {
  absl::StatusOr<std::string> text = EncodeStoredUpdateRequest(SampleUpdate());
  ASSERT_TRUE(text.ok()) << text.status();
  // The body's members (lifecycleState, outputContent, instanceId) appear inline between the
  // request's own members. The nested output keeps its stored order, and unset members are null.
  EXPECT_EQ(*text,
            R"({"InstanceAgentCommandId":"zrid1.cmd.a","lifecycleState":"FAILED",)"
            R"("outputContent":{"outputType":"TEXT","exitCode":1,)"
            R"("message":"{\"errs\":[\"exit status 1\"]}","text":"line\n","textSha256":null},)"
            R"("instanceId":"zrid1.instance.i","ZvkRequestId":null,"IfMatch":null,)"
            R"("ZvkRetryToken":"tok"})");
}

TEST(StoredUpdateTest, DecodesBackWhatWasStored) {
  // One output of each known kind. Each must decode back to the same kind, exit code and message.
  for (auto make_output :
       std::vector<std::function<std::shared_ptr<InstanceAgentCommandExecutionOutputContent>()>>{
           [] {
             auto o = std::make_shared<InstanceAgentCommandExecutionOutputViaTextDetails>();
             o->ExitCode = 1;
             o->Text = "t";
             return o;
           },
           [] {
             auto o =
                 std::make_shared<InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails>();
             o->ExitCode = 0;
             o->OutputUri = "https://h/p/x/o/zrid1.cmd.a";
             o->Message = "m";
             return o;
           },
           [] {
             auto o = std::make_shared<
                 InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails>();
             o->ExitCode = 4;
             o->BucketName = "b";
             o->NamespaceName = "n";
             o->ObjectName = "o";
             return o;
           },
       }) {
    UpdateInstanceAgentCommandExecutionRequest request = SampleUpdate();
    request.UpdateInstanceAgentCommandExecutionDetails.OutputContent = make_output();
    // IfMatch is set here so that a present request member is also checked through the round trip.
    request.IfMatch = "etag-1";
    absl::StatusOr<std::string> text = EncodeStoredUpdateRequest(request);
    ASSERT_TRUE(text.ok()) << text.status();
    SCOPED_TRACE(*text);
    auto back = DecodeStoredUpdateRequest(*text);
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(back->InstanceAgentCommandId, request.InstanceAgentCommandId);
    EXPECT_EQ(back->IfMatch, std::optional<std::string>("etag-1"));
    EXPECT_EQ(back->ZvkRetryToken, std::optional<std::string>("tok"));
    EXPECT_FALSE(back->ZvkRequestId.has_value());
    const auto& body = back->UpdateInstanceAgentCommandExecutionDetails;
    EXPECT_EQ(body.LifecycleState, "FAILED");
    EXPECT_EQ(body.InstanceId, std::optional<std::string>("zrid1.instance.i"));
    ASSERT_NE(body.OutputContent, nullptr);
    const auto& want = request.UpdateInstanceAgentCommandExecutionDetails.OutputContent;
    EXPECT_EQ(body.OutputContent->Kind(), want->Kind());
    EXPECT_EQ(body.OutputContent->GetExitCode(), want->GetExitCode());
    EXPECT_EQ(body.OutputContent->GetMessage(), want->GetMessage());
    // Encoding it again gives the same text.
    EXPECT_EQ(EncodeStoredUpdateRequest(*back).value_or(""), *text);
  }
}

TEST(StoredUpdateTest, RefusesWhatIsNoUpdate) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases fail at different steps: "not json" in parsing, "[]" in the object check, and the
  // next two in the mandatory checks of the body and of the nested output. The last fails in
  // member decoding.
  const Case cases[] = {
      {"not json", "parse error"},
      {"[]", "cannot unmarshal array"},
      {R"({"InstanceAgentCommandId":"a","outputContent":{"outputType":"TEXT","exitCode":0}})",
       R"(mandatory member "lifecycleState")"},
      {R"({"InstanceAgentCommandId":"a","lifecycleState":"FAILED",
           "outputContent":{"outputType":"TEXT"}})",
       R"(mandatory member "exitCode")"},
      {R"({"InstanceAgentCommandId":7,"lifecycleState":"FAILED"})",
       "cannot unmarshal number 7 into Go value of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto back = DecodeStoredUpdateRequest(c.text);
    ASSERT_FALSE(back.ok());
    EXPECT_THAT(std::string(back.status().message()), HasSubstr(c.error));
  }
}

TEST(StoredUpdateTest, UnknownOutputTypeSurvivesTheRoundTrip) {
  // The input is already in stored order, and outputContent's members are sorted. The undecoded
  // record re-emits RawJson in sorted order, so re-encoding matches because exitCode < outputType
  // < where.
  const std::string text =
      R"({"InstanceAgentCommandId":"a","lifecycleState":"SUCCEEDED",)"
      R"("outputContent":{"exitCode":0,"outputType":"NEW_KIND","where":"x"},)"
      R"("instanceId":null,"ZvkRequestId":null,"IfMatch":null,"ZvkRetryToken":null})";
  auto back = DecodeStoredUpdateRequest(text);
  ASSERT_TRUE(back.ok()) << back.status();
  const auto& output = back->UpdateInstanceAgentCommandExecutionDetails.OutputContent;
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->Kind(), VariantKind::kUndecoded);
  EXPECT_EQ(output->OutputType(), "NEW_KIND");
  // Stored form to record and back to stored form gives the identical text, even for an unknown
  // output kind.
  EXPECT_EQ(EncodeStoredUpdateRequest(*back).value_or(""), text);
}

TEST(TextFormTest, RequestTextShowsNestedVariant) {
  // The result reporter logs the request with this text; the variant must show its members.
  std::string text = SampleUpdate().String();
  EXPECT_THAT(text, HasSubstr("InstanceAgentCommandId=zrid1.cmd.a"));
  EXPECT_THAT(text, HasSubstr("LifecycleState=FAILED"));
  EXPECT_THAT(text, HasSubstr("ExitCode=1"));
  // An unset optional request member shows as <nil> in the text form.
  EXPECT_THAT(text, HasSubstr("IfMatch=<nil>"));
}

TEST(TextFormTest, PreAuthenticatedUrlsShowOnlySchemeAndHost) {
  // The URL has a port and a secret path segment. Each String form, including the one nested in
  // the update, must keep scheme, host and port and drop the rest.
  const std::string par = "https://objectstorage.example:8443/p/SECRET-TOKEN/n/ns/b/b/o/x";
  InstanceAgentCommandSourceViaObjectStorageUriDetails source;
  source.SourceUri = par;
  InstanceAgentCommandOutputViaObjectStorageUriDetails output;
  output.OutputUri = par;
  UpdateInstanceAgentCommandExecutionRequest update = SampleUpdate();
  auto exec = std::make_shared<InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails>();
  exec->OutputUri = par;
  update.UpdateInstanceAgentCommandExecutionDetails.OutputContent = exec;
  for (const std::string& text : {source.String(), output.String(), update.String()}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(text, HasSubstr("https://objectstorage.example:8443"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRET")));
  }
  // The record itself keeps the whole URL.
  EXPECT_EQ(exec->OutputUri, par);
  // The wire form still carries the whole URL, because only String redacts, and only on a copy.
  EXPECT_THAT(Wire(exec->ToJson()), HasSubstr("SECRET-TOKEN"));
}

}  // namespace
}  // namespace tolvex::instanceagent
