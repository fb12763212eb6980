// Server: serves a Handler over HTTP/1.1 on every connection of one or more listeners.
//
// A connection takes a thread only while it has a request to serve: a new one waits in the
// poller for its first request (a burst of new connections takes no thread each), and a request
// header that comes in pieces is parsed as they arrive, the connection waiting in the poller
// between them, so a peer that sends its header slowly holds no thread. It
// reads requests one after another (keep-alive, pipelined requests answered in order) and calls
// the handler for each; pipelined requests are served a few at a time, the connection queueing
// behind the others ready meanwhile between its turns, so that a peer that pipelines many keeps
// no newcomer waiting for all of them. Between requests it keeps no thread of its own: while the
// server has few connections, the thread that answered one first waits a few milliseconds for its
// next request and then lets go; then, for a moment, the connection waits among the server's
// recently answered ones, which a few threads watch and serve on the thread that sees one readable
// (so a busy client's next request costs no hand-over between threads; after a long reply it waits
// among those watched near the CPU its bytes arrive on); then in the process's poller, until the
// idle time ends.
//
// A request body, sized or chunked, is gathered in memory as its bytes come, the connection
// waiting in the poller between them, and the handler runs once the body is whole and reads it
// from memory; of a body longer than 64 KiB only the first 64 KiB are gathered so, and the rest
// streams from the connection as the handler reads it. A body announced with "Expect:
// 100-continue" is not gathered: the interim reply is sent when the handler first reads the
// body, and the body streams. Replies stream as the handler writes them: a reply that ends
// within the writer's small buffer goes out with a Content-Length, a longer one chunked (or
// close-delimited for HTTP/1.0), unless the handler set Content-Length itself. A request that
// cannot be parsed is answered "400 Bad Request" and its connection closed. A request header past
// the limits of ServerOptions is answered "431 Request Header Fields Too Large", a
// Transfer-Encoding that does not end in "chunked" "400 Bad Request", and the connection closed.
//
// A peer that stops sending a request body or stops taking its reply for ServerOptions'
// stall_timeout fails that exchange and loses its connection. What of a reply the socket does
// not take at once (nor within a moment's wait for room on the handler's thread, 5 ms) is kept
// for it in the connection's outbox: the bytes of each write while less than 64 KiB wait there
// already (past that a write waits for the peer on its handler's thread), and the rest of a file
// sent from its descriptor (ResponseWriter::WriteFrom) as the descriptor, an offset and a
// length, and the rest of a streamed body (ResponseWriter::StreamFrom) as its source, read a
// piece at a time as the peer takes the last. After the handler returns the outbox waits in the
// poller for the peer to take it, holding no thread. A refused request's connection, and one closed
// after an exchange it cannot be reused for, half-closes and reads what the peer still sends for a
// moment before it closes, so that the reply is not lost to a reset; that wait, like the wait for a
// body, holds no thread.
//
// Nothing a peer sends ends the process: a failure thrown while a connection is served (an
// allocation that fails, say) is logged as one error line and closes that connection only; when
// there is no memory for a new connection, or the process is out of descriptors, that
// connection is refused and accepting pauses briefly, logged at most once per interval.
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
#include "pkg/mlog/logger.h"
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
  // first request of a connection); past it the connection is closed. Zero: no limit. Timed on
  // `clock`.
  mconc::Duration read_header_timeout{0};
  // Time a kept-alive connection may wait for its next request. Zero: no limit. Timed by the
  // connection's read deadline (real time).
  mconc::Duration idle_timeout{0};
  // Longest a request body's read may wait for the peer's next bytes, and a reply's write for
  // the peer to take more; past it the exchange fails and the connection closes. It bounds a
  // stall, not a transfer: a long upload or download goes on while bytes move. Zero: no limit.
  // Real time (the socket's waits, and the read deadline of a body awaited in the poller).
  mconc::Duration stall_timeout{0};
  // How long a connection closed after its reply (a refused request, an exchange it cannot be
  // reused for) reads the peer's last bytes before it closes; the wait ends sooner when the peer
  // closes. Real time.
  mconc::Duration linger_time = std::chrono::milliseconds(500);
  // Largest request header (request line and fields); a larger one is answered 431.
  size_t max_header_bytes = 1 << 20;
  // Longest field name, longest field value and most fields of a request header; past any of
  // them the request is answered 431.
  size_t max_field_name_bytes = 1 << 10;
  size_t max_field_value_bytes = 32 << 10;
  size_t max_fields = 256;
  // Largest request body; a longer one fails the handler's body reads (a declared
  // Content-Length over it is answered "413 Request Entity Too Large"). Zero: no limit, the
  // handlers bound what they read.
  uint64_t max_body_bytes = 0;
  // Base of every request's context (cancelled by Close).
  mctx::Context base = mctx::Context::Background();
  // Receives the server's own error lines (a failed connection, refused accepts).
  mlog::Logger logger;
  // Times the header limit and the moment an answered connection stays among the recent ones;
  // null: the real clock.
  mconc::Clock* clock = nullptr;
};

// False when a Host value carries a port part that is not 1 to 5 digits up to 65535 ("h:",
// "h:x", "h:@other", "[::1]:99999"); the server answers such a request 400.
bool HostPortValid(std::string_view host);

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
