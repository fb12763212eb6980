/*
 * Runs ServerWorker against a fake server on real loopback listeners. The fake records which stop
 * method was called and closes its listener, which ends the accept loop in its `Serve`.
 * `serve_result` replaces that loop with a fixed outcome, and `release` holds Shutdown open so
 * that a test can observe Run still waiting. Fields without the mutex are set before the worker
 * starts or read after it has finished.
 */
#include "pkg/pendingrollcall/server_worker.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/mconc/event.h"
#include "rollcall/testing_util.h"

namespace vellicor::pendingrollcall {
namespace {

using namespace std::chrono_literals;
namespace testing = rollcall::testing;

// Accepts (and drops) connections until its listener fails, or returns `serve_result` at once
// when set. Shutdown and Close close the listener, so that Serve returns, and record the call;
// Shutdown returns only once `release` is set.
class FakeServer : public Server {
 public:
  merrors::Error Serve(std::shared_ptr<mnet::Listener> listener) override {
    {
      std::lock_guard lock(mu_);
      listener_ = listener;
      // Stopped before Serve began: the listener was never seen, so close it here.
      if (stopped_) listener->Close();
    }
    // A set optional holding a nil error still returns here, which is how the "nil" case makes
    // `Serve` end without a failure.
    if (serve_result) return *serve_result;
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) return conn.error();
    }
  }
  merrors::Error Shutdown(const mctx::Context& ctx) override {
    Record("shutdown");
    // Run passes a background context, so a graceful stop is expected to arrive without a time
    // limit.
    no_deadline = !ctx.Deadline().has_value();
    CloseListener();
    release.Wait();
    return shutdown_err;
  }
  merrors::Error Close() override {
    Record("close");
    CloseListener();
    return close_err;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Set before Run starts, because the serving thread reads it without the lock.
  std::optional<merrors::Error> serve_result;
  merrors::Error shutdown_err, close_err;
  mconc::Event release;
  bool no_deadline = false;

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Setting `stopped_` and copying `listener_` happen under one lock. If `Serve` locked first, the
  // listener is found here and closed; if this came first, `Serve` sees `stopped_` and closes it.
  // Either way the accept loop ends, and Run's join can complete.
  void CloseListener() {
    std::shared_ptr<mnet::Listener> l;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      l = listener_;
    }
    if (l) l->Close();
  }
  std::mutex mu_;
  std::shared_ptr<mnet::Listener> listener_;
  bool stopped_ = false;
  std::vector<std::string> calls_;
};

// Port 0 lets the system pick a free port, so tests don't collide. A failed listen is reported and
// yields null.
std::shared_ptr<mnet::Listener> Loopback() {
  auto l = mnet::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  return l ? std::shared_ptr<mnet::Listener>(*l) : nullptr;
}

// The null check comes before the serving thread is started, so Run returns on the calling thread
// without touching the listener.
TEST(ServerWorkerTest, NoServerDefined) {
  EXPECT_EQ(NewServerWorker(nullptr, Loopback())->Run(rollcall::SignalChan(1)).Text(),
            "no server defined");
}

// No signal is sent, so the server's result alone ends Run, and the empty call list shows that
// neither Shutdown nor Close was used.
TEST(ServerWorkerTest, ServeEndingByItself) {
  struct Case {
    const char* label;
    merrors::Error serve_err;
    std::string want;  // "" for a clean end
  };
  for (const Case& c :
       {Case{"nil", {}, ""}, Case{"mux closed", merrors::New("mux: listener closed"), ""},
        Case{"wrapped closed",
             merrors::New("could not accept a connection on 127.0.0.1:80: use of closed network "
                          "connection"),
             ""},
        Case{"other",
             merrors::New("could not accept a connection on 127.0.0.1:80: too many open files"),
             "could not accept a connection on 127.0.0.1:80: too many open files"}}) {
    SCOPED_TRACE(c.label);
    auto server = std::make_shared<FakeServer>();
    server->serve_result = c.serve_err;
    merrors::Error err = NewServerWorker(server, Loopback())->Run(rollcall::SignalChan(1));
    EXPECT_EQ(err ? err.Text() : "", c.want);
    EXPECT_TRUE(server->Calls().empty());
  }
}

// The close may land before or after the worker has begun accepting; in both orders Accept fails,
// and Run must report no error.
TEST(ServerWorkerTest, ListenerClosedElsewhereIsACleanEnd) {
  auto server = std::make_shared<FakeServer>();
  auto listener = Loopback();
  rollcall::SignalChan signals(1);
  testing::RunningWorker run(NewServerWorker(server, listener), signals);
  ASSERT_FALSE(listener->Close());
  EXPECT_FALSE(run.Wait());
}

TEST(ServerWorkerTest, GracefulSignalWaitsForShutdown) {
  auto server = std::make_shared<FakeServer>();
  server->shutdown_err = merrors::New("shutdown result");
  rollcall::SignalChan signals(1);
  testing::RunningWorker run(NewServerWorker(server, Loopback()), signals);
  ASSERT_TRUE(signals.Send(testing::Graceful()));
  // A recorded call proves that Shutdown has been entered. As `release` is still unset, Run can't
  // have finished by the next check.
  ASSERT_TRUE(testing::Eventually([&] { return !server->Calls().empty(); }));
  EXPECT_FALSE(run.Finished()) << "returned before Shutdown did";
  server->release.Set();
  EXPECT_EQ(run.Wait().Text(), "shutdown result");
  EXPECT_EQ(server->Calls(), std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(server->no_deadline);
}

// Both signals must take the Close branch. `release` stays unset here, so a mistaken Shutdown
// would block instead of returning "close result".
TEST(ServerWorkerTest, OtherSignalsCloseAtOnce) {
  for (rollcall::SignalPtr signal : {testing::Immediate(), testing::Hup()}) {
    SCOPED_TRACE(testing::NameOf(signal));
    auto server = std::make_shared<FakeServer>();
    server->close_err = merrors::New("close result");
    rollcall::SignalChan signals(1);
    testing::RunningWorker run(NewServerWorker(server, Loopback()), signals);
    ASSERT_TRUE(signals.Send(signal));
    EXPECT_EQ(run.Wait().Text(), "close result");
    EXPECT_EQ(server->Calls(), std::vector<std::string>{"close"});
  }
}

}  // namespace
}  // namespace vellicor::pendingrollcall
