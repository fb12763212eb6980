// QueueListener: a Listener fed by the router instead of a socket.
//
// The router's matching hands connections over with Put, which never waits: a connection is
// queued at once, however many wait, so a burst of connections matched faster than their server
// accepts parks no thread (each waiting connection holds its descriptor and a few bytes here, so
// the process's descriptor limit bounds the queue, and the router stops accepting while the
// process is out of descriptors). The server that owns the listener takes them with Accept, in
// the order they came. Close ends the queue: Accept then fails with an error that Is
// merrors::ErrClosed and reads as a closed TCP listener's ("could not accept a connection on
// <addr>: use of closed network connection"), later Puts
// fail, and the connections still queued are closed (no one would serve them).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "pkg/mconc/mutex.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::protocolrouter {

class QueueListener : public mnet::Listener {
 public:
  // `addr` is what Addr reports: the address of the socket the connections came through.
  explicit QueueListener(std::string addr);
  ~QueueListener() override;

  merrors::Result<std::shared_ptr<mnet::Conn>> Accept() override EXCLUDES(mu_);
  merrors::Error Close() override EXCLUDES(mu_);
  std::string Addr() const override { return addr_; }

  // Queues `conn` without waiting; false (the caller closes it) once the listener is closed.
  bool Put(std::shared_ptr<mnet::Conn> conn) EXCLUDES(mu_);
  // Connections queued and not yet accepted.
  size_t Waiting() const EXCLUDES(mu_);

 private:
  const std::string addr_;
  mutable mconc::Mutex mu_;  // a leaf lock: nothing is called under it
  mconc::CondVar queued_;
  std::deque<std::shared_ptr<mnet::Conn>> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vellicor::protocolrouter
