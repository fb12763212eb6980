/*
 * Drives directors made by NewDirector with scripted workers and checks their journal, the errors
 * Execute returns and what is left in the signal queues. Most tests use Fixture: workers are added
 * and scripted first, Start() runs Execute on a second thread, the test sends signals into the
 * shutdown queue, and Wait() joins and hands back the errors. Tests that need a shutdown queue
 * with room for one, or another generator, build the parts themselves and call Execute directly.
 * Deliveries happen on other threads, so the tests poll with Eventually instead of reading once.
 */
#include "rollcall/director.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "pkg/mconc/event.h"
#include "rollcall/signal.h"
#include "rollcall/testing_util.h"

namespace vellicor::rollcall {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;
using testing::NameOf;
using testing::Sig;

class TestGenerator : public SignalGenerator {
 public:
  SignalPtr SignalGraceful() override { return Sig("graceful"); }
  SignalPtr SignalImmediate() override {
    SignalPtr s = Sig("immediate", false);
    std::lock_guard lock(mu_);
    made_.push_back(s);
    return s;
  }
  SignalPtr SignalRestart() override { return Sig("restart"); }
  std::vector<std::weak_ptr<Signal>> made() {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  std::mutex mu_;
  // Weak references, so that the generator itself does not keep a signal alive: once every queue
  // and delivery has let go of one, its entry here reads as expired.
  std::vector<std::weak_ptr<Signal>> made_;
};

// Shared, ordered record of what the fake workers were asked to do.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t Count(const std::string& entry) {
    std::lock_guard lock(mu_);
    return std::count(entries_.begin(), entries_.end(), entry);
  }

 private:
  // Guards entries_: workers append from their own threads while the test thread counts and
  // copies.
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// A scripted worker. In kUntilStop mode, Run records every signal ("sig <name> <signal>"),
// passes over hang-ups, and after the first other signal waits for `release` and returns
// `run_err`. In kReturnAtOnce mode Run returns `run_err` at once without reading. kWaitRelease
// returns `run_err` once `release` is set, without reading its queue.
struct FakeWorker : Worker {
  enum Mode { kUntilStop, kReturnAtOnce, kWaitRelease };
  FakeWorker(std::string n, Journal& j, Mode m = kUntilStop)
      : name(std::move(n)), journal(j), mode(m) {
    // Set from the start, so a worker goes straight past release.Wait(). A test that wants to hold
    // a worker assigns a fresh, unset Event before the run starts and calls Set() later.
    release.Set();
  }

  merrors::Error Init() override {
    journal.Add("init " + name);
    if (on_init) on_init();
    return init_err;
  }
  merrors::Error Run(SignalChan signals) override {
    journal.Add("run " + name);
    {
      // The test thread may look at `queue` while this worker runs, so the assignment is made
      // under `mu`.
      std::lock_guard lock(mu);
      queue = signals;
    }
    // Returns with the queue unread, so a signal delivered to this worker stays in its slot, where
    // a test can find it.
    if (mode == kReturnAtOnce) return run_err;
    if (mode == kWaitRelease) {
      release.Wait();
      return run_err;
    }
    for (;;) {
      std::optional<SignalPtr> s = signals.Recv();
      // An empty result means the queue was closed. Returning an error makes that visible in the
      // list Execute returns, where a clean return after a shutdown would leave no trace.
      if (!s) return merrors::New("signal queue closed");
      journal.Add("sig " + name + " " + NameOf(*s));
      if (!(*s)->HupSignal()) break;
    }
    release.Wait();
    return run_err;
  }
  merrors::Error Cleanup() override {
    journal.Add("cleanup " + name);
    return cleanup_err;
  }

  std::string name;
  Journal& journal;
  Mode mode;
  // Plain fields without a lock: tests set them, and on_init, before Execute starts the worker
  // threads.
  merrors::Error init_err, run_err, cleanup_err;
  std::function<void()> on_init;
  mconc::Event release;
  std::mutex mu;
  SignalChan queue;
};

std::vector<std::string> Texts(const std::vector<merrors::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

// Member order matters: the director's initialiser uses `generator` and `shutdown`, so both are
// declared before it, and being destroyed in reverse order it goes before the generator it refers
// to.
struct Fixture {
  Journal journal;
  TestGenerator generator;
  SignalChan shutdown{0};
  std::unique_ptr<Director> director = NewDirector(generator, shutdown);
  std::vector<std::shared_ptr<FakeWorker>> workers;

  // Returns the worker so that the test can script it before Start(). `workers` keeps the order of
  // adding, so f.workers[1] is the second worker added through here.
  std::shared_ptr<FakeWorker> Add(std::string name,
                                  FakeWorker::Mode mode = FakeWorker::kUntilStop) {
    auto w = std::make_shared<FakeWorker>(name, journal, mode);
    workers.push_back(w);
    director->AddWorker(name, w);
    return w;
  }
  // Runs Execute on a thread of its own; Wait() returns its result.
  void Start() {
    thread = std::thread([this] {
      result = director->Execute();
      finished.Set();
    });
  }
  std::vector<merrors::Error> Wait() {
    EXPECT_TRUE(finished.WaitFor(10s)) << "Execute did not return";
    // The join orders the write of `result` on the other thread before the read below.
    if (thread.joinable()) thread.join();
    return result;
  }
  // A failed ASSERT leaves the test before Wait(), and destroying a thread that is still joinable
  // calls std::terminate. Held workers are released before the join, because Execute cannot return
  // while one of them sits in release.Wait().
  ~Fixture() {
    if (thread.joinable()) {
      for (auto& w : workers) w->release.Set();
      thread.join();
    }
  }

  std::thread thread;
  mconc::Event finished;
  std::vector<merrors::Error> result;
};

TEST(DirectorTest, NoWorkersReturnsEmptyAtOnce) {
  Fixture f;
  EXPECT_TRUE(f.director->Execute().empty());
}

TEST(DirectorTest, InitFailureStopsAtThatWorkerAndReturnsExactlyItsError) {
  Fixture f;
  f.Add("a");
  f.Add("b")->init_err = merrors::New("b broke");
  f.Add("c");
  std::vector<merrors::Error> errs = f.director->Execute();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0] == f.workers[1]->init_err) << "the very error, not wrapped";
  // The journal also shows what did not happen: no "init c", no "run" and no "cleanup" entry, not
  // even for "a", whose Init succeeded.
  EXPECT_EQ(f.journal.entries(), (std::vector<std::string>{"init a", "init b"}));
}

TEST(DirectorTest, UnexpectedStopSignalsTheRestAndCleansUpInReverse) {
  struct Case {
    const char* label;
    merrors::Error run_err;
    std::string want;
  };
  const merrors::Error boom = merrors::New("loadtest failed");
  // An empty error is replaced by a text built from the worker's name; a real one comes back with
  // its own text and no name added.
  for (const Case& c : {Case{"no error", {}, "loadtest process stopped unexpectedly"},
                        Case{"error", boom, "loadtest failed"}}) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.Add("a");
    f.Add("loadtest", FakeWorker::kReturnAtOnce)->run_err = c.run_err;
    f.Add("c");
    f.Start();
    EXPECT_EQ(Texts(f.Wait()), std::vector<std::string>{c.want});
    EXPECT_EQ(f.journal.Count("sig a immediate"), 1u);
    EXPECT_EQ(f.journal.Count("sig c immediate"), 1u);
    std::vector<std::string> entries = f.journal.entries();
    // Clean-up starts only after every Run has returned, so the last three entries are the
    // clean-ups. The three "init" entries alone make the step back by 3 valid.
    std::vector<std::string> cleanups(entries.end() - 3, entries.end());
    EXPECT_EQ(cleanups, (std::vector<std::string>{"cleanup c", "cleanup loadtest", "cleanup a"}));
    // The stopped worker's free slot received the immediate signal too.
    std::optional<SignalPtr> left = f.workers[1]->queue.TryRecv();
    // Delivery is not tied to Execute's return, so the signal may arrive a little later. Testing
    // `left` first keeps a signal already taken from being overwritten by another, empty read.
    ASSERT_TRUE(Eventually([&] { return left || (left = f.workers[1]->queue.TryRecv()); }));
    EXPECT_EQ(NameOf(*left), "immediate");
  }
}

TEST(DirectorTest, EverySignalReachesEveryWorkerOnceAndLaterOnesAreDropped) {
  Fixture f;
  // Unset events hold all three workers after their first signal, so the run cannot end before
  // "second" has been sent.
  for (const char* n : {"a", "b", "c"}) f.Add(n)->release = mconc::Event();
  f.Start();
  ASSERT_TRUE(f.shutdown.Send(Sig("first")));
  // Once all three entries are there, each worker has emptied its slot, so anything found in a
  // queue at the end can only have come later.
  ASSERT_TRUE(Eventually([&] {
    return f.journal.Count("sig a first") + f.journal.Count("sig b first") +
               f.journal.Count("sig c first") ==
           3;
  }));
  // Taken by the director (the queue holds none) while every worker is still running.
  ASSERT_TRUE(f.shutdown.Send(Sig("second")));
  for (auto& w : f.workers) w->release.Set();
  EXPECT_TRUE(f.Wait().empty());
  for (auto& w : f.workers) {
    EXPECT_EQ(w->queue.Len(), 0u) << w->name << " was handed a dropped signal";
  }
  EXPECT_EQ(f.journal.Count("sig a second") + f.journal.Count("sig b second") +
                f.journal.Count("sig c second"),
            0u);
}

TEST(DirectorTest, HangUpIsPassedOnAndTheRunGoesOn) {
  Fixture f;
  f.Add("a");
  f.Add("b");
  f.Start();
  ASSERT_TRUE(f.shutdown.Send(Sig("hup", false, true)));
  ASSERT_TRUE(Eventually(
      [&] { return f.journal.Count("sig a hup") == 1 && f.journal.Count("sig b hup") == 1; }));
  // Both workers are reading again. Had the director counted the hang-up as the shutdown, it would
  // drop "stop" as a later signal and the workers would go on waiting.
  EXPECT_FALSE(f.finished.IsSet());
  ASSERT_TRUE(f.shutdown.Send(Sig("stop")));
  EXPECT_TRUE(f.Wait().empty());
  EXPECT_EQ(f.journal.Count("sig a stop"), 1u);
  EXPECT_EQ(f.journal.Count("sig b stop"), 1u);
}

TEST(DirectorTest, AllErrorsReturnedRunErrorsInArrivalOrderThenCleanupErrors) {
  Fixture f;
  // "a" fails by itself; "b" fails only once it has the immediate signal, so its report is
  // certain to arrive second; "c" stops cleanly after that, which is no longer recorded.
  auto a = f.Add("a", FakeWorker::kReturnAtOnce);
  a->run_err = merrors::New("a failed");
  a->cleanup_err = merrors::New("a cleanup failed");
  f.Add("b")->run_err = merrors::New("b failed");
  f.Add("c")->cleanup_err = merrors::New("c cleanup failed");
  f.Start();
  // Run errors come first, "a" then "b". Clean-up goes c, b, a, and b's succeeds, so c's error
  // stands before a's although "a" was added first.
  EXPECT_EQ(Texts(f.Wait()), (std::vector<std::string>{"a failed", "b failed", "c cleanup failed",
                                                       "a cleanup failed"}));
}

TEST(DirectorTest, InterruptDuringInitIsDeliveredOnceAllHaveStarted) {
  Journal journal;
  TestGenerator generator;
  // Room for one: the signal is sent from inside Init, when the director is not reading yet, and
  // TrySend does not wait for a reader.
  SignalChan shutdown(1);
  auto director = NewDirector(generator, shutdown);
  std::vector<std::shared_ptr<FakeWorker>> workers;
  for (const char* n : {"a", "b"}) {
    workers.push_back(std::make_shared<FakeWorker>(n, journal));
    director->AddWorker(n, workers.back());
  }
  workers[0]->on_init = [&] { shutdown.TrySend(Sig("early")); };
  EXPECT_TRUE(director->Execute().empty());
  std::vector<std::string> entries = journal.entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], "init a");
  EXPECT_EQ(entries[1], "init b");
  EXPECT_EQ(journal.Count("sig a early"), 1u);
  EXPECT_EQ(journal.Count("sig b early"), 1u);
}

TEST(DirectorTest, InitFailureLeavesShutdownQueueUnread) {
  Journal journal;
  TestGenerator generator;
  SignalChan shutdown(1);
  ASSERT_TRUE(shutdown.TrySend(Sig("waiting")));
  auto director = NewDirector(generator, shutdown);
  auto w = std::make_shared<FakeWorker>("a", journal);
  w->init_err = merrors::New("no");
  director->AddWorker("a", w);
  EXPECT_EQ(director->Execute().size(), 1u);
  // The signal put in before the run is still there for the queue's owner.
  EXPECT_EQ(shutdown.Len(), 1u);
}

TEST(DirectorTest, DefaultGeneratorImmediateSignalIsGracefulNotHangUp) {
  Journal journal;
  DefaultSignalGenerator generator;
  SignalChan shutdown(0);
  auto director = NewDirector(generator, shutdown);
  auto stopper = std::make_shared<FakeWorker>("stopper", journal, FakeWorker::kReturnAtOnce);
  auto waiter = std::make_shared<FakeWorker>("waiter", journal);
  director->AddWorker("waiter", waiter);
  director->AddWorker("stopper", stopper);
  EXPECT_EQ(Texts(director->Execute()),
            std::vector<std::string>{"stopper process stopped unexpectedly"});
  // The stopper never read its queue, so the signal object itself can be examined here; for the
  // waiter, only the name in the journal is left.
  std::optional<SignalPtr> got = stopper->queue.TryRecv();
  ASSERT_TRUE(Eventually([&] { return got || (got = stopper->queue.TryRecv()); }));
  EXPECT_TRUE((*got)->GracefulSignal());
  EXPECT_FALSE((*got)->HupSignal());
  EXPECT_EQ((*got)->OsSignal(), SIGINT);
  EXPECT_EQ(journal.Count("sig waiter default"), 1u);
}

// A worker that runs a director of its own, listening on its own signal queue.
struct NestedWorker : Worker {
  NestedWorker(SignalGenerator& g, std::vector<std::shared_ptr<FakeWorker>> inner)
      : generator(g), workers(std::move(inner)) {}
  merrors::Error Init() override { return {}; }
  merrors::Error Cleanup() override { return {}; }
  // The inner workers are initialised, run and cleaned up entirely within this Run, so even an
  // inner Init failure reaches the outer director as a run error. The inner list is folded into
  // one error, and an empty list gives none.
  merrors::Error Run(SignalChan signals) override {
    auto director = NewDirector(generator, signals);
    for (auto& w : workers) director->AddWorker(w->name, w);
    return merrors::ErrSlice(director->Execute()).ToError();
  }
  SignalGenerator& generator;
  std::vector<std::shared_ptr<FakeWorker>> workers;
};

TEST(DirectorTest, NestedDirectorsPassSignalsDownAndFailuresUp) {
  for (bool inner_fails : {false, true}) {
    SCOPED_TRACE(inner_fails ? "inner worker stops" : "outer shutdown");
    Fixture f;
    auto x = std::make_shared<FakeWorker>("x", f.journal);
    auto y = std::make_shared<FakeWorker>(
        "y", f.journal, inner_fails ? FakeWorker::kReturnAtOnce : FakeWorker::kUntilStop);
    f.director->AddWorker("nested", std::make_shared<NestedWorker>(f.generator, std::vector{x, y}));
    f.Add("sibling");
    f.Start();
    if (inner_fails) {
      // y's stop makes the inner director signal x; once x returns, the nested Run returns y's
      // error, and the outer director records it and signals the sibling. x sees one immediate
      // signal because its own run is over before the outer one is sent.
      EXPECT_EQ(Texts(f.Wait()), std::vector<std::string>{"y process stopped unexpectedly"});
      EXPECT_EQ(f.journal.Count("sig x immediate"), 1u) << "inner director's own signal";
      EXPECT_EQ(f.journal.Count("sig sibling immediate"), 1u) << "outer director's signal";
    } else {
      ASSERT_TRUE(f.shutdown.Send(Sig("stop")));
      EXPECT_TRUE(f.Wait().empty());
      for (const char* n : {"x", "y", "sibling"}) {
        EXPECT_EQ(f.journal.Count(std::string("sig ") + n + " stop"), 1u) << n;
      }
    }
    EXPECT_EQ(f.journal.Count("cleanup x"), 1u);
    EXPECT_EQ(f.journal.Count("cleanup y"), 1u);
  }
}

TEST(DirectorTest, ClosedShutdownQueueDoesNotEndTheRun) {
  Fixture f;
  f.shutdown.Close();
  // Read as a stop, the closed queue would leave the worker's clean return unrecorded.
  f.Add("a", FakeWorker::kWaitRelease);
  f.Start();
  EXPECT_EQ(Texts(f.Wait()), std::vector<std::string>{"a process stopped unexpectedly"});
}

// A worker that stops while a hang-up still fills its slot: the immediate signal that follows
// finds the slot taken. Its delivery must give up instead of holding a thread forever.
TEST(DirectorTest, DeliveryToAStoppedWorkersFullSlotGivesUp) {
  Fixture f;
  auto deaf = f.Add("deaf", FakeWorker::kWaitRelease);
  // Holds the worker until the hang-up is seen in its slot; otherwise it could stop first and
  // leave the slot free.
  deaf->release = mconc::Event();
  f.Add("listener");
  f.Start();
  ASSERT_TRUE(f.shutdown.Send(Sig("hup", false, true)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(deaf->mu);
    return deaf->queue.Len() == 1;
  }));
  deaf->release.Set();
  EXPECT_EQ(Texts(f.Wait()), std::vector<std::string>{"deaf process stopped unexpectedly"});
  std::vector<std::weak_ptr<Signal>> made = f.generator.made();
  // One unexpected stop makes one immediate signal; the listener's return after it makes no
  // second. The deaf worker's slot still holds the hang-up, so its queue does not keep this signal
  // alive.
  ASSERT_EQ(made.size(), 1u);
  // Only a delivery task still waiting would keep the immediate signal alive.
  EXPECT_TRUE(Eventually([&] { return made[0].expired(); }));
}

}  // namespace
}  // namespace vellicor::rollcall
