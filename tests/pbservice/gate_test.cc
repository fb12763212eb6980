// The read gate of a served connection (GatedConn) and the parked steps that shut and open it,
// over a real socket pair whose peer stops reading and then reads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pbservice/conn.h"
#include "internal/pbservice/read_gate.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/test_gate.h"
#include "pkg/pb/Rpc/rpc.pb.h"

namespace vellicor::pbservicetest {
namespace {

using mconc::Eventually;
using pbservice::GatedConn;
using pbservice::pbServiceConn;

// The connection's record in the service, as far as parked steps use it: counts only.
struct CountedHolds final : pbservice::ConnHolds {
  void HoldOp() override { ops.fetch_add(1); }
  void EndOp() override { ops.fetch_sub(1); }
  void ParkedOps(int64_t delta) override { parked.fetch_add(delta); }
  std::atomic<int64_t> ops{0};
  std::atomic<int64_t> parked{0};
};

// A served connection over a socket pair: the gate on the server's end, the connection that
// writes through it, and the peer end, which reads only when told.
struct GatedPair {
  std::shared_ptr<mnet::TcpConn> server_side;
  std::shared_ptr<mnet::TcpConn> peer;
  std::shared_ptr<GatedConn> gate;
  std::shared_ptr<i15n::I15N> instrm = i15n::New("test", mlog::Logger(), "unittest", "", {});
  CountedHolds holds;
  pbservice::WriteWatch watch;
  std::unique_ptr<pbServiceConn> conn;

  static std::unique_ptr<GatedPair> Make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    auto p = std::make_unique<GatedPair>();
    p->server_side = mnet::TcpConn::FromFd(fds[0]);
    p->peer = mnet::TcpConn::FromFd(fds[1]);
    p->gate = std::make_shared<GatedConn>(p->server_side);
    p->watch.set_holds(&p->holds);
    p->conn =
        std::make_unique<pbServiceConn>(p->gate, 1, p->instrm->Counter("protobuf", "bytes_out"),
                                        p->instrm->Counter("protobuf", "segments_out"), 1,
                                        mlog::Logger(), mconc::RealClock(), nullptr, &p->watch);
    return p;
  }
  ~GatedPair() {
    peer->Close();
    if (conn) conn->AwaitWritten();
    gate->Close();
  }

  // Sends a reply far larger than the socket takes, as a get does: what the socket does not
  // take waits in the outbox, past ReplyBounds::outbox_high.
  void FillOutbox() {
    const pbServiceConn::ParkableScope parkable;
    Rpc::Chunk big;
    big.set_value(std::string(4 * pbservice::ReplyBounds::Process().outbox_high, 'b'));
    EXPECT_FALSE(conn->SendPayload(++sent, big));
  }
  // Reads `n` bytes on the peer's end.
  void PeerReads(size_t n) {
    std::vector<uint8_t> buf(n);
    ASSERT_FALSE(mnet::ReadFull(*peer, buf));
  }
  // Reads what the outbox held and what the socket held before it, once every step is done.
  void PeerReadsAll() {
    std::vector<uint8_t> buf(64 * 1024);
    ASSERT_TRUE(Eventually([&] {
      while (pbservice::BytesWaiting(*peer)) {
        if (!peer->Read(buf)) return false;
      }
      return holds.ops.load() == 0;
    }));
  }

  uint32_t sent = 0;
};

constexpr uint8_t kByteData[] = {1};
const mnet::ConstBytes kByte(kByteData, 1);

// A decision of the connection about its gate, as it reaches the gate.
struct Decision {
  bool shut;
  uint64_t seq;
};

// The gate applies its connection's decisions in the order they were numbered, whatever the
// order they arrive in: one that comes after a later one changes nothing. The reader's wait
// that the gate held back goes on once the last decision opens it, and a closed gate holds no
// wait back, whatever comes after the close.
TEST(ReadGateTest, DecisionsTakeEffectInTheirOrderAndAClosedGateStaysOpen) {
  struct Case {
    const char* name;
    std::vector<Decision> arriving;
    bool close_first;
    bool shut_after;
  } cases[] = {
      {"shut", {{true, 1}}, false, true},
      {"shut then open", {{true, 1}, {false, 2}}, false, false},
      // A run that found no step left opened late, after a new step had shut the gate.
      {"a stale open after a shut", {{true, 2}, {false, 1}}, false, true},
      // A step parked late shut it after the run that ran it had opened it again.
      {"a stale shut after an open", {{false, 3}, {true, 2}}, false, false},
      {"the same number twice", {{true, 1}, {false, 1}}, false, true},
      {"closed, then shut", {{true, 1}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = GatedPair::Make();
    ASSERT_TRUE(p);
    if (c.close_first) p->gate->Close();
    for (const Decision& d : c.arriving) p->gate->Set(d.shut, d.seq);
    EXPECT_EQ(p->gate->shut(), c.shut_after);

    // The reader waits for the peer's next bytes through the gate; the peer sends one.
    std::atomic<bool> fired{false};
    p->gate->OnReadable([&] { fired.store(true); });
    if (!c.close_first) {
      ASSERT_TRUE(p->peer->Write(kByte));
    }
    if (c.shut_after) {
      // Held back: it goes on only once a later decision opens the gate.
      EXPECT_FALSE(pbservice::BytesWaiting(*p->gate));
      p->gate->Set(false, 100);
    }
    EXPECT_TRUE(Eventually([&] { return fired.load(); }));
  }
}

// What one parked step does at each of its turns: true when it is done.
using Turn = std::function<bool(GatedPair&)>;

// Gets park while the peer reads nothing, and the gate stops the reader; once the peer reads,
// the steps run, and the gate opens as the last of them ends, however it ends: the reader's wait
// that the gate held back goes on. While any step is left (waiting or running) the gate stays
// shut, though the outbox has drained meanwhile.
TEST(ReadGateTest, TheGateOpensAsTheLastParkedStepEndsHoweverItEnds) {
  struct Case {
    const char* name;
    std::vector<std::vector<Turn>> steps;  // the turns of each step parked, in order
  } cases[] = {
      {"one step, done at its turn", {{[](GatedPair&) { return true; }}}},
      {"a step that finds the outbox full again and waits once more",
       {{[](GatedPair& p) {
           p.FillOutbox();
           return false;
         },
         [](GatedPair&) { return true; }}}},
      {"steps behind each other",
       {{[](GatedPair&) { return true; }},
        {[](GatedPair& p) {
          p.FillOutbox();
          return true;
        }},
        {[](GatedPair&) { return true; }}}},
      // A get resumed at its turn sends its first piece and parks the rest behind the others.
      {"a step that parks another at its turn",
       {{[](GatedPair& p) {
          p.conn->Park(
              [&p] {
                p.FillOutbox();
                return true;
              },
              /*under_way=*/true);
          return true;
        }},
        {[](GatedPair&) { return true; }}}},
      // The peer goes away: the write fails, and the steps end at their turn, finding it broken.
      {"the connection breaks",
       {{[](GatedPair& p) { return p.conn->Broken(); }}, {[](GatedPair&) { return true; }}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = GatedPair::Make();
    ASSERT_TRUE(p);
    p->FillOutbox();
    auto turns = std::make_shared<std::vector<int>>(c.steps.size(), 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      p->conn->Park(
          [&p = *p, &steps = c.steps, turns, i] {
            const std::vector<Turn>& mine = steps[i];
            const int turn = (*turns)[i]++;
            return mine[std::min<size_t>(turn, mine.size() - 1)](p);
          },
          /*under_way=*/false);
    }
    EXPECT_TRUE(p->gate->shut());
    std::atomic<bool> fired{false};
    p->gate->OnReadable([&] { fired.store(true); });
    ASSERT_TRUE(p->peer->Write(kByte));
    EXPECT_FALSE(pbservice::BytesWaiting(*p->gate));

    if (std::string_view(c.name) == "the connection breaks") {
      p->peer->Close();
    } else {
      p->PeerReadsAll();
    }
    EXPECT_TRUE(Eventually([&] { return p->holds.ops.load() == 0; }));
    for (size_t i = 0; i < c.steps.size(); ++i) EXPECT_GE((*turns)[i], 1) << i;
    EXPECT_FALSE(p->gate->shut());
    EXPECT_TRUE(Eventually([&] { return fired.load(); }));
  }
}

// The peer takes the outbox down while a parked step runs: the gate opens at once, so that the
// next request is read while the step finishes, and shuts again when a step finds the outbox
// full once more and waits.
TEST(ReadGateTest, ADrainedOutboxOpensTheGateWhileAStepRuns) {
  auto p = GatedPair::Make();
  ASSERT_TRUE(p);
  p->FillOutbox();
  mnet::Gate hold;
  int turns = 0;
  p->conn->Park(
      [&] {
        if (turns++ > 0) return true;
        hold.Pass();
        p->FillOutbox();
        return false;
      },
      /*under_way=*/true);
  EXPECT_TRUE(p->gate->shut());
  std::atomic<bool> fired{false};
  p->gate->OnReadable([&] { fired.store(true); });
  ASSERT_TRUE(p->peer->Write(kByte));

  // The peer takes every byte; the step has begun its turn and is held there.
  std::vector<uint8_t> buf(64 * 1024);
  ASSERT_TRUE(Eventually([&] {
    while (pbservice::BytesWaiting(*p->peer)) {
      if (!p->peer->Read(buf)) return false;
    }
    return !p->conn->Backlogged() && hold.Holds(1);
  }));
  EXPECT_TRUE(Eventually([&] { return !p->gate->shut() && fired.load(); }));
  // The step fills the outbox again and waits: no more is read until it ends.
  ASSERT_TRUE(hold.Open(1));
  EXPECT_TRUE(Eventually([&] { return p->gate->shut(); }));
  p->PeerReadsAll();
  EXPECT_EQ(turns, 2);
  EXPECT_FALSE(p->gate->shut());
}

}  // namespace
}  // namespace vellicor::pbservicetest
