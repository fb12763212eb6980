// QueueListener: a Listener fed by the router instead of a socket.
//
// The router's matching tasks Put connections into a bounded queue; the server that owns the
// listener takes them with Accept. A Put waits while the queue is full, until the server takes
// one or the router stops. Close ends the queue: Accept then fails with an error that Is
// merrors::ErrClosed and reads "accept tcp <addr>: use of closed network connection", later Puts
// fail, and the connections still queued are closed (no one would serve them).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pkg/mconc/chan.h"
#include "pkg/mconc/event.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::protocolrouter {

class QueueListener : public mnet::Listener {
 public:
  // `addr` is what Addr reports: the address of the socket the connections came through.
  QueueListener(size_t capacity, std::string addr);
  ~QueueListener() override;

  merrors::Result<std::shared_ptr<mnet::Conn>> Accept() override;
  merrors::Error Close() override;
  std::string Addr() const override { return addr_; }

  // Queues `conn`; false (the caller closes it) when the listener is closed or `stop` is set
  // before the queue had room.
  bool Put(const std::shared_ptr<mnet::Conn>& conn, const mconc::Event& stop);

 private:
  void Drain();

  const std::string addr_;
  mconc::Chan<std::shared_ptr<mnet::Conn>> queue_;
  std::atomic<bool> closed_{false};
};

}  // namespace vellicor::protocolrouter
