// Test helper: a connection from a chosen loopback address, so that one test can play several
// hosts (every 127.0.0.0/8 address is this machine's on Linux).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "pkg/mnet/tcp.h"

namespace vellicor::mnet {

// Connects to the IPv4 "ip:port" `addr` from `source` ("127.0.0.7"), any port.
inline Result<std::shared_ptr<TcpConn>> DialFrom(const std::string& source,
                                                 const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return merrors::Fail(hp.error());
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      inet_pton(AF_INET, hp->first.c_str(), &to.sin_addr) != 1) {
    return merrors::Fail(merrors::Errorf("not IPv4: {} or {}", source, addr));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return merrors::Fail(merrors::SysError("socket", source, errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int e = errno;
    ::close(fd);
    return merrors::Fail(merrors::SysError("connect", source + " to " + addr, e));
  }
  return TcpConn::FromFd(fd);
}

}  // namespace vellicor::mnet
