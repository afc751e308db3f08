/*
 * Checks the single-line text of a header and the names of both state enumerations, for values
 * known and unknown to the schema.
 */
#include "plugins/tolvex/cmdproto/text.h"

#include <gtest/gtest.h>

namespace tolvex::cmdproto {
namespace {

TEST(CompactText, LeavesOutZeroFieldsAndNamesEnums) {
  CommandHeader h;
  // A header with nothing set prints as an empty string, with no trailing blank left.
  EXPECT_EQ(CompactText(h), "");

  h.set_autosequenceid(3);
  // The embedded quote comes out escaped in the text.
  h.set_commandid("zrid1.cmd.oc1.phx.a\"b");
  h.set_commandstate(CommandState::IN_PROGRESS);
  h.set_deliverystate(DeliveryState::ACK_CANCEL);
  h.set_requestedcancel(true);
  h.set_countruns(2);
  h.mutable_timeupdated()->set_seconds(1700000000);
  h.mutable_timereceived()->set_nanos(5);
  // Fields appear in the schema's field order, not the order they were set, so requestedCancel
  // precedes commandState.
  EXPECT_EQ(CompactText(h),
            "autoSequenceId: 3 commandId: \"zrid1.cmd.oc1.phx.a\\\"b\" requestedCancel: true "
            "commandState: IN_PROGRESS deliveryState: ACK_CANCEL countRuns: 2 "
            "timeReceived { nanos: 5 } timeUpdated { seconds: 1700000000 }");
}

TEST(CompactText, PresentButZeroTimestampIsShown) {
  // A set timestamp is a present message even at the epoch; only absent ones are left out.
  CommandHeader h;
  // `mutable_` alone creates the timestamp message, so it counts as present even with all fields
  // zero.
  h.mutable_timecancelreceived();
  EXPECT_EQ(CompactText(h), "timeCancelReceived { }");
}

// DeliveryState has five names (0 to 4) and CommandState eight (0 to 7); beyond those, and for -1,
// the number itself is expected.
TEST(EnumNames, KnownAndUnknownValues) {
  struct Case {
    int value;
    std::string command, delivery;
  } cases[] = {
      {0, "ACCEPTED", "VISIBLE"},
      {1, "WAITING", "PENDING"},
      {2, "IN_PROGRESS", "ACK"},
      {3, "SUCCEEDED", "ACK_CANCEL"},
      {4, "FAILED", "EXPIRED"},
      {5, "TIMED_OUT", "5"},
      {6, "CANCELED", "6"},
      {7, "REBOOT_PENDING", "7"},
      {8, "8", "8"},
      {-1, "-1", "-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandStateName(c.value), c.command) << c.value;
    EXPECT_EQ(DeliveryStateName(c.value), c.delivery) << c.value;
  }
}

TEST(IsTerminal, ExactlyThreeToSix) {
  // Runs -1 to 8, so values just outside both ends of the terminal range 3 to 6 are covered.
  for (int s = -1; s <= 8; ++s) EXPECT_EQ(IsTerminal(s), s >= 3 && s <= 6) << s;
}

}  // namespace
}  // namespace tolvex::cmdproto
