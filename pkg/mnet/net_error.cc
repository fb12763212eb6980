/*
 * Builds the network layer's errors and the address texts that go into them. AcceptError and
 * ListenerClosedError only word what was tried and leave the joining to OpError, while
 * ContextStopped falls back on DeadlineTimeout. LocalText and PeerText ask the kernel for a
 * socket's address and share SockaddrText for the formatting.
 */
#include "pkg/mnet/net_error.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "pkg/mnet/tcp.h"

namespace vellicor::mnet::internal {

namespace {

// Reports several causes, so that one error can match more than one sentinel.
class MultiCauseNode : public merrors::ErrorNode {
 public:
  MultiCauseNode(std::string text, std::vector<merrors::Error> causes)
      : ErrorNode(std::move(text)), causes_(std::move(causes)) {}
  std::vector<merrors::Error> Causes() const override { return causes_; }

 private:
  std::vector<merrors::Error> causes_;
};

}  // namespace

merrors::Error OpError(std::string_view tried, merrors::Error cause) {
  // Only the outermost node is checked: a system error wrapped in another error contributes its
  // whole text. why is taken before cause is moved from.
  const auto* sys = dynamic_cast<const merrors::SysErrorNode*>(cause.node());
  std::string why = sys ? merrors::ErrnoText(sys->errnum()) : cause.Text();
  return merrors::WithCause(fmt::format("{}: {}", tried, why), std::move(cause));
}

merrors::Error AcceptError(std::string_view addr, merrors::Error cause) {
  return OpError(fmt::format("could not accept a connection on {}", addr), std::move(cause));
}

// The closed text ends the message, and MultiListener::Close relies on that to ignore this error.
merrors::Error ListenerClosedError(std::string_view addr) {
  return OpError(fmt::format("could not close the listener on {}", addr), merrors::ErrClosed);
}

// Built once, on the first call; the language makes that initialisation thread-safe.
merrors::Error DeadlineTimeout() {
  static const merrors::Error err(std::make_shared<MultiCauseNode>(
      merrors::ErrTimeout.Text(),
      std::vector<merrors::Error>{merrors::ErrTimeout, merrors::ErrDeadlineExceeded}));
  return err;
}

// Any error that is not a cancellation is reported as a deadline.
merrors::Error ContextStopped(const merrors::Error& ctx_err) {
  if (merrors::Is(ctx_err, merrors::ErrCanceled)) {
    return merrors::WithCause("cancelled before it finished", merrors::ErrCanceled);
  }
  return DeadlineTimeout();
}

std::string SockaddrText(const sockaddr* sa) {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, so IPv4 fits too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    // Ports are stored in network byte order: the bytes 0x1F 0x90 become 8080.
    return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

std::string LocalText(int fd) {
  // sockaddr_storage has room for either family, which is not known before the call.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Also the result for a socket with no peer, such as a listening one.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace vellicor::mnet::internal
