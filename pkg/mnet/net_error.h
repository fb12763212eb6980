// Error values of the network layer, shaped like "<op> tcp <addrs>: <cause>".
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mnet::internal {

// "<op> tcp <addrs>: <cause text>" keeping `cause`; `addrs` empty leaves out the address part.
merrors::Error OpError(std::string_view op, std::string_view addrs, merrors::Error cause);
// ErrTimeout that also Is ErrDeadlineExceeded (a context's deadline ended the call).
merrors::Error DeadlineTimeout();
// The error a call stopped by its context reports: "operation was canceled" (Is ErrCanceled)
// or DeadlineTimeout().
merrors::Error ContextStopped(const merrors::Error& ctx_err);
// "ip:port" or "[ip6]:port"; empty for an unknown family.
std::string SockaddrText(const sockaddr* sa);
std::string LocalText(int fd);
std::string PeerText(int fd);

}  // namespace vellicor::mnet::internal
