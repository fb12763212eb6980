// MutePeer: a listener on 127.0.0.1 port 0 that accepts every connection and never answers a
// request, for the tests of clients that must not wait for ever. It says nothing at all, or it
// first reads the client's preamble and answers it with `answer` (PreambleOK() to let the client
// in). Connections stay open until it is destroyed, which joins its thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mnet/conn.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::pbfake {

// The 20 bytes of a cache server's preamble answer "OK".
std::string PreambleOK();

class MutePeer {
 public:
  explicit MutePeer(std::string answer = "");
  ~MutePeer();
  MutePeer(const MutePeer&) = delete;
  MutePeer& operator=(const MutePeer&) = delete;

  // "127.0.0.1:<port>"; empty when listening failed.
  std::string Addr() const;

 private:
  const std::string answer_;
  std::shared_ptr<mnet::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;  // guards conns_
  std::vector<std::shared_ptr<mnet::Conn>> conns_;
};

}  // namespace vellicor::pbfake
