/*
 * Waits on two sources at once: the result of `Serve`, which runs on a second thread, and the
 * signal queue. Whichever fires first decides the outcome. Each path that started the thread joins
 * it before returning, since destroying a joinable std::thread terminates the process.
 */
#include "pkg/pendingrollcall/server_worker.h"

#include <optional>
#include <string_view>
#include <thread>

#include "pkg/mconc/select.h"

namespace vellicor::pendingrollcall {
namespace {

bool CleanEnd(const merrors::Error& err) {
  if (!err) return true;
  const std::string text = err.Text();
  return text == "mux: listener closed" ||
         std::string_view(text).ends_with("use of closed network connection");
}

}  // namespace

merrors::Error ServerWorker::Run(rollcall::SignalChan signals) {
  if (!server_) return merrors::New("no server defined");
  // One buffered place lets the serving thread post its result and finish when a signal was taken
  // first and nobody receives from `served`; otherwise the join after Shutdown or Close would
  // hang.
  mconc::Chan<merrors::Error> served(1);
  std::thread serving(
      [server = server_, listener = listener_, served] { served.Send(server->Serve(listener)); });

  bool signals_open = true;
  for (;;) {
    std::optional<merrors::Error> result;
    std::optional<rollcall::SignalPtr> signal;
    int fired = signals_open
                    ? mconc::Select(mconc::Recv(served, result), mconc::Recv(signals, signal))
                    : mconc::Select(mconc::Recv(served, result));
    if (fired == 0) {
      serving.join();
      return CleanEnd(*result) ? merrors::Error() : *result;
    }
    // An empty optional means the queue was closed. A closed queue is always ready, so it leaves
    // the select and only the server's result can end the loop.
    if (!signal) {
      signals_open = false;
      continue;
    }
    if (!*signal) continue;
    merrors::Error err = (*signal)->GracefulSignal()
                             ? server_->Shutdown(mctx::Context::Background())
                             : server_->Close();
    // Serve returns once the server is stopped; its result no longer matters, but the thread
    // must not outlive Run.
    serving.join();
    return err;
  }
}

std::shared_ptr<ServerWorker> NewServerWorker(std::shared_ptr<Server> server,
                                              std::shared_ptr<mnet::Listener> listener) {
  return std::make_shared<ServerWorker>(std::move(server), std::move(listener));
}

}  // namespace vellicor::pendingrollcall
