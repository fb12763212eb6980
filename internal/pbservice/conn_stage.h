// ConnStage: where a served cache-protocol connection is, from its accept to its end, and
// StageKeeper, which holds a connection's stage and refuses a move its table does not list.
//
//   stage         where the connection is / who holds it             next stages
//   kPreamble     its 20-byte preamble is awaited or read            kFrameLength, kEnded
//   kFrameLength  a frame's length word is awaited or read           kFrameBody, kServing,
//                                                                    kDraining, kEnded
//   kFrameBody    a frame's body is awaited or read (its length      kFrameLength, kServing,
//                 known)                                             kDraining, kEnded
//   kServing      the thread that read the frames serves the gets    the stage it left,
//                 they brought, the connection armed nowhere; then   kHandedOff, kDraining,
//                 it reads on, or waits a moment for more itself     kEnded
//   kHandedOff    a slow get handed the reading to the poller: the   the stage it left,
//                 next thread the poller wakes reads on              kDraining, kEnded
//   kDraining     the reader has ended; the requests it dispatched   kEnded
//                 finish, and the last one hands the connection to
//                 the closer
//   kEnded        closed and forgotten by the service                -
//
// The stage belongs to whoever reads the connection: the thread the poller woke, the one that
// serves its gets in kServing, the stall watch that takes the reading over (kHandedOff), and
// at the end the thread whose request was the last. Each hands it over through something that
// orders memory (the poller, mnet::ReadTurn, the connection's count of requests).
#pragma once

#include <cstdint>
#include <string_view>

namespace vellicor::pbservice {

enum class ConnStage : uint8_t {
  kPreamble,
  kFrameLength,
  kFrameBody,
  kServing,
  kHandedOff,
  kDraining,
  kEnded,
};

std::string_view StageName(ConnStage s);

// The stage of one connection; see the table above. Used by one thread at a time.
class StageKeeper {
 public:
  ConnStage stage() const { return stage_; }
  // Throws std::logic_error unless the connection is in stage `s`.
  void Expect(ConnStage s) const;
  // Changes the stage; throws std::logic_error when the table does not list the move. Leaving
  // kServing or kHandedOff for the stream goes back to the stage the reading was in (Back).
  void Move(ConnStage next);
  // The stage the reading was in before kServing: where it goes on.
  ConnStage Back() const { return back_; }

 private:
  ConnStage stage_ = ConnStage::kPreamble;
  ConnStage back_ = ConnStage::kPreamble;
};

}  // namespace vellicor::pbservice
