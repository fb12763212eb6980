// Loopback stand-ins for outside HTTP services in tests: a server on a free port of 127.0.0.1
// (plain or HTTPS with a fresh self-signed certificate) that answers from scripted routes and
// records every request it was given.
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

#include "pkg/mhttp/test_server.h"

namespace vellicor::mnet {
class CertPool;
}

namespace vellicor::fakes {

// What the fake saw of one request (method, target, host, headers, whole body).
using Seen = mhttp::testutil::Seen;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HTTPFake {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  // `tls`: HTTPS with a certificate for `hosts`.
  explicit HTTPFake(bool tls = false, std::vector<std::string> hosts = {"localhost", "127.0.0.1"});
  ~HTTPFake();
  HTTPFake(const HTTPFake&) = delete;
  HTTPFake& operator=(const HTTPFake&) = delete;

  void Route(std::string method, std::string path, Handler handler);
  void Route(std::string method, std::string path, Reply reply);

  // "http://127.0.0.1:<port>" (https with TLS); `host` replaces the address.
  std::string URL(std::string_view host = "127.0.0.1") const;
  // "127.0.0.1:<port>".
  std::string HostPort() const;
  // Roots that trust this fake's certificate (HTTPS only).
  std::shared_ptr<const mnet::CertPool> Roots() const;
  // The certificate's PEM (HTTPS only).
  const std::string& CertPem() const { return server_->cert_pem(); }

  std::vector<Seen> seen() const;
  size_t count() const;

 private:
  Reply Answer(const mhttp::Request& r, const Seen& s);

  struct RouteEntry {
    std::string method, path;
    Handler handler;
  };
  mutable std::mutex mu_;  // guards routes_; no call is made under it
  std::vector<RouteEntry> routes_;
  std::unique_ptr<mhttp::testutil::LoopbackServer> server_;
};

// An http URL of 127.0.0.1 on which nothing listens (a port just bound and let go).
std::string UnreachableURL();

}  // namespace vellicor::fakes
