// The stages of a served connection: the moves its reader makes are taken, the ones that would
// mean two threads read it, a reading after its end or a frame picked up in the wrong place
// are refused.
#include "internal/pbservice/conn_stage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vellicor::pbservice {
namespace {

using S = ConnStage;

TEST(ConnStageTest, TheTableTakesTheReadersMovesAndRefusesTheOthers) {
  // The paths matter, not just the stage they end in. From kServing the move to kFrameBody is
  // allowed after a path through kFrameBody, while kFrameLength is refused there: the keeper has
  // to remember where the reading was left, and it still does after kHandedOff.
  struct Case {
    const char* name;
    std::vector<S> path;  // taken from kPreamble on, each move allowed
    S next;
    bool allowed;
  } cases[] = {
      {"a refused preamble ends at once", {}, S::kEnded, true},
      {"no get is served before the preamble", {}, S::kServing, false},
      {"no request drains before the preamble", {}, S::kDraining, false},
      {"a frame's body follows its length",
       {S::kFrameLength, S::kFrameBody},
       S::kFrameLength,
       true},
      {"a whole frame is no body again",
       {S::kFrameLength, S::kFrameBody, S::kFrameLength},
       S::kFrameLength,
       false},
      {"only a serving thread hands the reading off", {S::kFrameLength}, S::kHandedOff, false},
      {"serving goes back to the body it left",
       {S::kFrameLength, S::kFrameBody, S::kServing},
       S::kFrameBody,
       true},
      {"serving never skips the rest of a body",
       {S::kFrameLength, S::kFrameBody, S::kServing},
       S::kFrameLength,
       false},
      {"a slow get hands the reading off", {S::kFrameLength, S::kServing}, S::kHandedOff, true},
      {"the poller reads on where the reading was",
       {S::kFrameLength, S::kFrameBody, S::kServing, S::kHandedOff},
       S::kFrameBody,
       true},
      {"a handed-off reading is not served again by its old thread",
       {S::kFrameLength, S::kServing, S::kHandedOff},
       S::kServing,
       false},
      {"a failed serving thread drains", {S::kFrameLength, S::kServing}, S::kDraining, true},
      {"a draining connection reads no more",
       {S::kFrameLength, S::kDraining},
       S::kFrameLength,
       false},
      {"a draining connection ends", {S::kFrameLength, S::kDraining}, S::kEnded, true},
      {"an ended connection ends once", {S::kEnded}, S::kEnded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keeper for each case starts at kPreamble, so an empty path tests the first move
    // itself.
    StageKeeper keeper;
    // Fatal on purpose: if a move of the path were refused, the last move would be tried from the
    // wrong stage and its result would mean nothing.
    for (S s : c.path) ASSERT_NO_THROW(keeper.Move(s)) << StageName(s);
    const S before = keeper.stage();
    if (c.allowed) {
      EXPECT_NO_THROW(keeper.Move(c.next));
      EXPECT_EQ(keeper.stage(), c.next);
    } else {
      EXPECT_THROW(keeper.Move(c.next), std::logic_error);
      EXPECT_EQ(keeper.stage(), before);  // a refused move changes nothing
    }
  }
}

// Expect checks the stage without moving; a mismatch throws a logic_error that names the stage
// found first and the one due second.
TEST(ConnStageTest, ExpectNamesTheStageFoundAndTheOneDue) {
  StageKeeper keeper;
  keeper.Move(S::kFrameLength);
  EXPECT_NO_THROW(keeper.Expect(S::kFrameLength));
  // Caught by hand rather than with EXPECT_THROW because the text is checked too. The recorded
  // failure covers the case in which nothing is thrown and the handler never runs.
  try {
    keeper.Expect(S::kFrameBody);
    ADD_FAILURE() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "connection awaiting a frame's length where awaiting a frame's body was due");
  }
}

}  // namespace
}  // namespace vellicor::pbservice
