#include "tests/testchild/free_port.h"

#include <string>

#include "pkg/mnet/tcp.h"

namespace vellicor::testchild {

int64_t FreePort() {
  auto l = mnet::Listen("127.0.0.1:0");
  auto hp = mnet::SplitHostPort((*l)->Addr());
  (*l)->Close();
  return std::stoll(hp->second);
}

}  // namespace vellicor::testchild
