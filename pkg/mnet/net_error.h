// Error values of the network layer: what was tried and where, then why ("could not connect to
// 127.0.0.1:1: connection refused"), keeping the cause so that Is and As find it.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mnet::internal {

// "<tried>: <why>" keeping `cause`. Why is the cause's text, or for a failed system call only
// its reason ("connection refused", without the call's name).
merrors::Error OpError(std::string_view tried, merrors::Error cause);
// "could not accept a connection on <addr>: <why>".
merrors::Error AcceptError(std::string_view addr, merrors::Error cause);
// "could not close the listener on <addr>: use of closed network connection", Is ErrClosed.
merrors::Error ListenerClosedError(std::string_view addr);
// ErrTimeout that also Is ErrDeadlineExceeded (a context's deadline ended the call).
merrors::Error DeadlineTimeout();
// The error a call stopped by its context reports: "cancelled before it finished" (Is ErrCanceled)
// or DeadlineTimeout().
merrors::Error ContextStopped(const merrors::Error& ctx_err);
// "ip:port" or "[ip6]:port"; empty for an unknown family.
std::string SockaddrText(const sockaddr* sa);
std::string LocalText(int fd);
std::string PeerText(int fd);

}  // namespace vellicor::mnet::internal
