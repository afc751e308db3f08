/*
 * Pins the exact JSON text EncodeHeader produces for a set of headers and checks that each text
 * decodes back to an equal header. It also checks that text which does not parse, or does not fit
 * a field's type or range, is refused with kDataLoss and the shared prefix. Finally it checks that
 * sequence keys compare in numeric order.
 */
#include "plugins/tolvex/store/serialize.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "absl/strings/match.h"

namespace tolvex::store {
namespace {

using google::protobuf::util::MessageDifferencer;

// Every field is nonzero except timeCreated, which stays absent, so the golden text also shows a
// missing timestamp being left out. timeCancelReceived has no nanos, so its nested object holds
// only seconds.
CommandHeader FullHeader() {
  CommandHeader h;
  h.set_autosequenceid(7);
  h.set_backendsequencenumber(1699999999);
  h.set_commandid("zrid1.instanceagentcommand.oc1.phx.abc");
  h.set_requestedcancel(true);
  h.set_commandstate(CommandState::IN_PROGRESS);
  h.set_deliverystate(DeliveryState::ACK_CANCEL);
  h.set_countack(1);
  h.set_countcancelack(2);
  h.set_countruns(3);
  h.mutable_timereceived()->set_seconds(1700000000);
  h.mutable_timereceived()->set_nanos(123456789);
  h.mutable_timecancelreceived()->set_seconds(1700000001);
  h.mutable_timeupdated()->set_seconds(1700000002);
  h.mutable_timeupdated()->set_nanos(5);
  return h;
}

// Each case is compared as an exact string, which fixes key order, omission of zero values and
// escaping, and is then decoded again to check the round trip.
TEST(EncodeHeader, GoldenForms) {
  struct Case {
    const char* name;
    CommandHeader header;
    std::string json;
  };
  // Default enum values and zero counters are left out, so only the id and one timestamp appear in
  // its text.
  CommandHeader fresh;  // ACCEPTED, VISIBLE, counters 0: none of those keys are written
  fresh.set_commandid("zrid1.cmd.a");
  fresh.mutable_timereceived()->set_seconds(1700000000);

  CommandHeader epoch;  // a present timestamp at the epoch keeps its key, with no members
  epoch.set_commandid("c");
  epoch.mutable_timecreated();
  epoch.mutable_timeupdated()->set_nanos(1);

  CommandHeader escapes;
  escapes.set_commandid("a<b>&\"\\\n\x01\xe2\x80\xa8z\xff");

  // Negative numbers and an enum value without a name must survive both directions. -9000000000
  // lies outside int32, so this case also shows that backendSequenceNumber is read as 64-bit.
  CommandHeader negative;
  negative.set_autosequenceid(-1);
  negative.set_backendsequencenumber(-9000000000);
  negative.set_commandstate(static_cast<CommandState>(42));

  const Case cases[] = {
      {"empty", CommandHeader(), "{}"},
      {"fresh", fresh, R"({"commandId":"zrid1.cmd.a","timeReceived":{"seconds":1700000000}})"},
      {"full", FullHeader(),
       R"({"autoSequenceId":7,"backendSequenceNumber":1699999999,)"
       R"("commandId":"zrid1.instanceagentcommand.oc1.phx.abc","requestedCancel":true,)"
       R"("commandState":2,"deliveryState":3,"countAck":1,"countCancelAck":2,"countRuns":3,)"
       R"("timeReceived":{"seconds":1700000000,"nanos":123456789},)"
       R"("timeCancelReceived":{"seconds":1700000001},)"
       R"("timeUpdated":{"seconds":1700000002,"nanos":5}})"},
      {"epoch", epoch, R"({"commandId":"c","timeCreated":{},"timeUpdated":{"nanos":1}})"},
      {"escapes", escapes, R"({"commandId":"a\u003cb\u003e\u0026\"\\\n\u0001\u2028z\ufffd"})"},
      {"negative", negative,
       R"({"autoSequenceId":-1,"backendSequenceNumber":-9000000000,"commandState":42})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHeader(c.header), c.json) << c.name;
    auto back = DecodeHeader(c.json);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.status();
    if (std::string(c.name) != "escapes") {  // U+FFFD replaced the invalid byte
      EXPECT_TRUE(MessageDifferencer::Equals(*back, c.header)) << c.name;
    }
  }
}

// Timestamp members in reverse order, an unknown timestamp member, an unknown top-level key
// holding nested values and a null timestamp must all decode. The null must leave
// timeCancelReceived absent rather than present at the epoch.
TEST(DecodeHeader, AnyOrderUnknownKeysAndNull) {
  auto h =
      DecodeHeader(R"({"timeUpdated":{"nanos":5,"seconds":1700000002,"extra":1},"countRuns":3,)"
                   R"("future":{"x":[1,2]},"commandId":"zrid1.cmd.a","timeCancelReceived":null,)"
                   R"("deliveryState":2,"requestedCancel":false})");
  ASSERT_TRUE(h.ok()) << h.status();
  EXPECT_EQ(h->commandid(), "zrid1.cmd.a");
  EXPECT_EQ(h->countruns(), 3);
  EXPECT_EQ(h->deliverystate(), DeliveryState::ACK);
  EXPECT_FALSE(h->has_timecancelreceived());
  EXPECT_EQ(h->timeupdated().seconds(), 1700000002);
  EXPECT_EQ(h->timeupdated().nanos(), 5);
  // Keys left out read back as zero values.
  EXPECT_EQ(h->commandstate(), CommandState::ACCEPTED);
  EXPECT_EQ(h->countack(), 0);
  EXPECT_FALSE(h->has_timereceived());
}

// Covers text that fails to parse or is cut short, and top levels that are not objects. Also
// covers wrong JSON types for each kind of field, integers one past either end of int32, a
// fraction, a value one past INT64_MAX, nanos beyond int32, and invalid UTF-8.
TEST(DecodeHeader, ValuesThatDoNotFitAreDataLoss) {
  const char* bad[] = {
      "",
      "not json",
      R"({"commandId":"a")",  // cut short
      "[]",
      "null",
      "42",
      R"({"commandId":5})",
      R"({"autoSequenceId":"5"})",
      R"({"autoSequenceId":2147483648})",
      R"({"countAck":-2147483649})",
      R"({"countRuns":1.5})",
      R"({"backendSequenceNumber":9223372036854775808})",
      R"({"requestedCancel":1})",
      R"({"commandState":true})",
      R"({"timeUpdated":5})",
      R"({"timeUpdated":{"seconds":"1"}})",
      R"({"timeUpdated":{"nanos":4294967296}})",
      "{\"commandId\":\"\xff\"}",  // not UTF-8
  };
  for (const char* text : bad) {
    auto h = DecodeHeader(text);
    ASSERT_FALSE(h.ok()) << text;
    EXPECT_EQ(h.status().code(), absl::StatusCode::kDataLoss) << text;
    EXPECT_TRUE(absl::StartsWith(h.status().message(), "decode command header: ")) << h.status();
  }
}

// The list crosses byte boundaries (255 to 256, 65535 to 65536, 2^32) and ends at the maximum.
// Those are the points where a little-endian key would sort out of order.
TEST(SequenceKey, BigEndianSortsInNumberOrder) {
  EXPECT_EQ(SequenceKey(1), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(SequenceKey(0x0102030405060708), "\x01\x02\x03\x04\x05\x06\x07\x08");
  const uint64_t nums[] = {0, 1, 255, 256, 65535, 65536, 1ull << 32, ~0ull};
  for (size_t i = 1; i < std::size(nums); ++i) {
    EXPECT_LT(SequenceKey(nums[i - 1]), SequenceKey(nums[i])) << nums[i];
  }
}

}  // namespace
}  // namespace tolvex::store
