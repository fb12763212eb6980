// Server: serves a Handler over HTTP/1.1 on every connection of one or more listeners.
//
// Each connection is served by one task (mconc::Spawn) that reads requests one after another
// (keep-alive, pipelined requests answered in order) and calls the handler for each. Request
// bodies stream from the connection as the handler reads them, sized or chunked; "Expect:
// 100-continue" is answered when the handler first reads the body. Replies stream as the handler
// writes them: a reply that ends within the writer's small buffer goes out with a Content-Length,
// a longer one chunked (or close-delimited for HTTP/1.0), unless the handler set Content-Length
// itself. A request that cannot be parsed is answered "400 Bad Request" and its connection
// closed.
//
// Lifecycle: Serve blocks until its listener fails or the server is shut down or closed (then it
// returns ErrServerClosed). Shutdown closes the listeners and idle connections, lets exchanges
// in progress finish (their replies carry "Connection: close"), and returns once every connection
// has ended, or with the context's error when it is done first. Close ends everything at once.
// The destructor closes the server and waits for every task it started.
//
// Thread-safety: Serve, Shutdown and Close may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "pkg/mconc/clock.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::mhttp {

// "server closed": Serve's result after Shutdown or Close.
extern const merrors::Error ErrServerClosed;
// "reply body longer than the declared Content-Length"
extern const merrors::Error ErrContentLength;
// "the request method or the reply status allows no body"
extern const merrors::Error ErrBodyNotAllowed;

struct ServerOptions {
  // Time allowed to read a request's header, counted from its first byte (from the accept for the
  // first request of a connection). Zero: no limit.
  mconc::Duration read_header_timeout{0};
  // Time a kept-alive connection may wait for its next request. Zero: no limit.
  mconc::Duration idle_timeout{0};
  // Largest request header (request line and fields); a larger one is answered 431.
  size_t max_header_bytes = 1 << 20;
  // Base of every request's context (cancelled by Close).
  mctx::Context base = mctx::Context::Background();
};

class Server {
 public:
  // `handler` must outlive the server.
  explicit Server(Handler& handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until the listener fails (its error is returned) or the
  // server is shut down or closed (ErrServerClosed). The listener is closed on return.
  Error Serve(std::shared_ptr<mnet::Listener> listener);
  // Graceful stop; see the file comment. Nil once every connection has ended.
  Error Shutdown(const mctx::Context& ctx);
  // Immediate stop: closes listeners and connections; does not wait.
  Error Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellicor::mhttp
