/*
 * Checks each stage change against a bit mask of allowed successors. The way back from serving or
 * a hand-off depends on where reading stopped, so a remembered stage decides it, not the masks.
 * Nothing here locks, so threads must hand the keeper over in order.
 */
#include "internal/pbservice/conn_stage.h"

#include <fmt/format.h>

#include <stdexcept>

namespace vellicor::pbservice {

namespace {

constexpr unsigned Bit(ConnStage s) { return 1u << static_cast<unsigned>(s); }

// The table of conn_stage.h: the stages each stage may move to. kServing and kHandedOff also
// go back to the stage the reading left (StageKeeper::Move).
constexpr unsigned NextStages(ConnStage from) {
  // Bits 5 and 6, so the mask is 32 | 64 = 96.
  constexpr unsigned kEnd = Bit(ConnStage::kDraining) | Bit(ConnStage::kEnded);
  switch (from) {
    case ConnStage::kPreamble:
      return Bit(ConnStage::kFrameLength) | Bit(ConnStage::kEnded);
    case ConnStage::kFrameLength:
      return Bit(ConnStage::kFrameBody) | Bit(ConnStage::kServing) | kEnd;
    case ConnStage::kFrameBody:
      return Bit(ConnStage::kFrameLength) | Bit(ConnStage::kServing) | kEnd;
    case ConnStage::kServing:
      return Bit(ConnStage::kHandedOff) | kEnd;
    case ConnStage::kHandedOff:
      return kEnd;
    case ConnStage::kDraining:
      return Bit(ConnStage::kEnded);
    case ConnStage::kEnded:
      return 0;
  }
  // A value outside the enumerators gets an empty mask, which permits no successor.
  return 0;
}

}  // namespace

// The phrases complete "connection ..." in the errors below.
std::string_view StageName(ConnStage s) {
  switch (s) {
    case ConnStage::kPreamble:
      return "awaiting its preamble";
    case ConnStage::kFrameLength:
      return "awaiting a frame's length";
    case ConnStage::kFrameBody:
      return "awaiting a frame's body";
    case ConnStage::kServing:
      return "serving the gets it read";
    case ConnStage::kHandedOff:
      return "handed off to the poller";
    case ConnStage::kDraining:
      return "draining its requests";
    case ConnStage::kEnded:
      return "ended";
  }
  return "?";
}

void StageKeeper::Expect(ConnStage s) const {
  if (stage_ != s) {
    throw std::logic_error(
        fmt::format("connection {} where {} was due", StageName(stage_), StageName(s)));
  }
}

void StageKeeper::Move(ConnStage next) {
  const bool aside = stage_ == ConnStage::kServing || stage_ == ConnStage::kHandedOff;
  // After kFrameBody, kServing, kHandedOff, only kFrameBody is accepted as the way back, not
  // kFrameLength: the length word is already consumed.
  const bool allowed = (NextStages(stage_) & Bit(next)) != 0 || (aside && next == back_);
  if (!allowed) {
    // Thrown before any member changes, so a refused move leaves the keeper intact.
    throw std::logic_error(
        fmt::format("connection moved from {} to {}", StageName(stage_), StageName(next)));
  }
  // Must precede the overwrite of stage_; kHandedOff leaves back_ alone, so it survives the
  // hand-off.
  if (next == ConnStage::kServing) back_ = stage_;
  stage_ = next;
}

}  // namespace vellicor::pbservice
