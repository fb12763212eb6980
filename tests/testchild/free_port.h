// A port that a test holds for the process it starts, which must be told its port up front.
#pragma once

#include <cstdint>

namespace vellicor::testchild {

// A port no other process gets while this holds it: a socket bound to it on every interface
// (SO_REUSEADDR) that never listens. The system chooses it for no one else's bind to port 0 nor
// outgoing connection, connections to it are refused while nothing else listens there, and the
// process under test, binding it with SO_REUSEADDR as mnet::Listen does, listens on it meanwhile
// (and again after a restart). Held from construction to destruction.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int64_t port() const { return port_; }

 private:
  int fd_ = -1;
  int64_t port_ = 0;
};

}  // namespace vellicor::testchild
