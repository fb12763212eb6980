// Loopback stand-ins for outside HTTP services in tests: a server on a free port of 127.0.0.1
// (plain or HTTPS with a fresh self-signed certificate, on BeastServer) that answers from
// scripted routes and records every request it was given.
//
// A route matches a method ("*" for any) and an exact path as on the wire (escaped, the query
// aside); the route added
// first that matches answers, and a request no route matches gets 404. Routes may be added and
// requests read while the server runs, from any thread. Destroying the fake stops the server and
// waits for it; nothing is left behind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/beast_server.h"

namespace vellicor::mnet {
class CertPool;
}

namespace vellicor::fakes {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HTTPFake {
 public:
  using Handler = std::function<Reply(const Seen&)>;
  // Answers on the exchange itself: the body is not read for it, and the request is recorded
  // once the handler returns.
  using StreamHandler = std::function<void(Exchange&)>;

  // `tls`: HTTPS with a certificate for `hosts`.
  explicit HTTPFake(bool tls = false, std::vector<std::string> hosts = {"localhost", "127.0.0.1"});
  ~HTTPFake();
  HTTPFake(const HTTPFake&) = delete;
  HTTPFake& operator=(const HTTPFake&) = delete;

  void Route(std::string method, std::string path, Handler handler);
  void Route(std::string method, std::string path, Reply reply);
  void RouteStream(std::string method, std::string path, StreamHandler handler);

  // "http://127.0.0.1:<port>" (https with TLS); `host` replaces the address.
  std::string URL(std::string_view host = "127.0.0.1") const;
  // "127.0.0.1:<port>".
  std::string HostPort() const;
  // Roots that trust this fake's certificate (HTTPS only).
  std::shared_ptr<const mnet::CertPool> Roots() const;
  // The certificate's PEM (HTTPS only).
  const std::string& CertPem() const { return server_->cert_pem(); }
  // Set while the fake goes away; stalled handlers wait on it.
  const mconc::Event& stopping() const { return server_->stopping(); }

  std::vector<Seen> seen() const;
  size_t count() const;

 private:
  void Serve(Exchange& x);
  void Record(const Seen& s);

  struct RouteEntry {
    std::string method, path;
    Handler handler;
    StreamHandler stream;
  };
  mutable std::mutex mu_;  // guards routes_ and seen_; no call is made under it
  std::vector<RouteEntry> routes_;
  std::vector<Seen> seen_;
  std::unique_ptr<BeastServer> server_;
};

// An http URL of 127.0.0.1 on which nothing listens (a port just bound and let go).
std::string UnreachableURL();

}  // namespace vellicor::fakes
