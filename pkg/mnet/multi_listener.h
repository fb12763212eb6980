// MultiListener: one Listener over several TCP listeners (an IPv4 and an IPv6 socket, say).
//
// Accept waits on every listening socket itself, together with a wake-up descriptor for Close,
// so no connection is ever taken from a socket unless an Accept call is there to receive it:
// Close strands nothing, and connections still queued in the kernel are refused when their
// sockets close.
//
// A listener whose accept fails stops being waited on; unless the failure is its being closed,
// the failure is logged as "listener accept error" with the listener's address. Once no
// listener is left, Accept fails with "use of closed network connection". A temporary failure
// (TemporaryAcceptError: out of descriptors or memory) is returned to the caller instead and
// the listener stays, so an accept loop can back off and go on.
//
// Thread-safety: Accept may be called from several threads (each connection goes to exactly one
// caller); Close from any thread, any number of times.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/mnet/tcp.h"

namespace vellicor::mnet {

// Receives accept failures: the message, the listener's address as text and the error.
using AcceptErrorLogger =
    std::function<void(std::string_view msg, std::string_view addr, const merrors::Error& err)>;

// "no listeners"
extern const merrors::Error ErrNoListeners;

class MultiListener : public Listener {
 public:
  // `logger` may be empty (failures are then only seen as listeners dropping out).
  MultiListener(AcceptErrorLogger logger, std::vector<std::shared_ptr<TcpListener>> listeners);
  ~MultiListener() override;

  // Fails with ErrNoListeners when built over none; with merrors::ErrClosed after Close or once
  // every listener has failed.
  Result<std::shared_ptr<Conn>> Accept() override;
  // Closes every listener. Failures that are the listener being closed already are ignored;
  // the others come back together (an ErrSlice), nil when there are none.
  Error Close() override;
  // The first listener's address; empty when there is none.
  std::string Addr() const override;

 private:
  // Drops listener `i` from the wait set, logging `err` unless it only says it was closed.
  void End(size_t i, const Error& err);

  AcceptErrorLogger logger_;
  std::vector<std::shared_ptr<TcpListener>> listeners_;
  std::unique_ptr<internal::PollFd> wake_;
  // Spreads the first look across listeners so one busy socket cannot starve the others.
  std::atomic<size_t> next_{0};
  std::mutex mu_;  // guards ended_; leaf lock
  std::vector<bool> ended_;
};

std::shared_ptr<MultiListener> NewMultiListener(
    AcceptErrorLogger logger, std::vector<std::shared_ptr<TcpListener>> listeners);

}  // namespace vellicor::mnet
