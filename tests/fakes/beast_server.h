// BeastServer: the HTTP/1.1 server under every fake, on plain Boost.Beast and Asio (blocking
// sockets, one thread per connection), so that a fault of the agent's own server or transport
// cannot hide behind the same code on the other side of a test.
//
// It listens on 127.0.0.1 port 0 (plain, or TLS with a fresh self-signed certificate) and hands
// each request to the handler as an Exchange: the request's head first, its body only when the
// handler reads it (so "Expect: 100-continue" is answered only then), and a reply written by the
// handler in whatever form a script wants: whole, streamed, late, cut off, or not at all.
//
// Lifecycle: the destructor stops accepting, sets `stopping()` (stalled handlers wait on it),
// shuts every connection down and joins every thread; nothing is left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/mconc/event.h"
#include "pkg/mhttp/header.h"

namespace vellicor::fakes {

// What a fake saw of one request (the body as far as the handler read it).
struct Seen {
  std::string method;
  std::string target;  // as on the wire, query included
  std::string host;
  std::string remote;
  mhttp::Header header;
  std::string body;
  int64_t body_bytes = 0;  // bytes read, also when the body was not kept
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request and its reply, used by the handler's thread only.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The head, and the body once read.
  virtual const Seen& request() const = 0;
  // The path of the target without its query.
  std::string path() const;
  // The query of the target without "?", "" when none.
  std::string query() const;
  // Reads the body piece by piece into `sink` (after "100 Continue" when the request asked for
  // it); false when the connection failed first.
  virtual bool ReadBody(const std::function<void(std::string_view)>& sink) = 0;
  // Reads the whole body into request().body.
  bool ReadBody();
  // Sends the status line and `headers`; `length` -1 frames the body chunked.
  virtual bool WriteHead(int status, const Headers& headers, int64_t length) = 0;
  // Body bytes in the framing WriteHead chose (a chunk each call when chunked).
  virtual bool WriteBody(std::string_view bytes) = 0;
  // Ends a chunked body with its last chunk.
  virtual bool EndBody() = 0;
  // Bytes as they are, framing and all.
  virtual bool WriteRaw(std::string_view bytes) = 0;
  // Closes the connection once the handler returns (at once for the peer: it is shut down).
  virtual void Close() = 0;
  // A whole reply with a Content-Length.
  bool Reply(int status, const Headers& headers, std::string_view body);
};

class BeastServer {
 public:
  using Handler = std::function<void(Exchange&)>;

  // `handler` runs on the connection's thread, for several connections at once.
  explicit BeastServer(Handler handler, bool tls = false,
                       std::vector<std::string> hosts = {"localhost", "127.0.0.1"});
  ~BeastServer();
  BeastServer(const BeastServer&) = delete;
  BeastServer& operator=(const BeastServer&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS); `host` replaces the address.
  std::string URL(std::string_view host = "127.0.0.1") const;
  const std::string& port() const { return port_; }
  // The certificate's PEM (TLS only).
  const std::string& cert_pem() const { return cert_pem_; }
  // Set when the server is going away; scripted stalls end on it.
  const mconc::Event& stopping() const { return stopping_; }

  struct State;

 private:
  std::string port_;
  std::string cert_pem_;
  bool tls_;
  mconc::Event stopping_;
  std::shared_ptr<State> state_;
};

}  // namespace vellicor::fakes
