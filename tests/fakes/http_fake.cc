/*
 * Answers HTTP requests from a list of routes and keeps a record of them. BeastServer calls Serve
 * on its connection threads; Serve picks the first matching route, then either hands the exchange
 * to a stream handler or reads the body, records the request and writes the Reply. Routes and
 * records share one mutex, which lets a test add and read them while requests run.
 */
#include "tests/fakes/http_fake.h"

#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"

namespace vellicor::fakes {

HTTPFake::HTTPFake(bool tls, std::vector<std::string> hosts) {
  server_ = std::make_unique<BeastServer>([this](Exchange& x) { Serve(x); }, tls, std::move(hosts));
}

// The server goes first: its connection threads use the routes and records.
HTTPFake::~HTTPFake() { server_.reset(); }

void HTTPFake::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back({std::move(method), std::move(path), std::move(handler), nullptr});
}

// The reply is copied into the handler, so the same one answers however often the route is hit.
void HTTPFake::Route(std::string method, std::string path, Reply reply) {
  Route(std::move(method), std::move(path), [reply](const Seen&) { return reply; });
}

void HTTPFake::RouteStream(std::string method, std::string path, StreamHandler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back({std::move(method), std::move(path), nullptr, std::move(handler)});
}

void HTTPFake::Record(const Seen& s) {
  std::lock_guard lock(mu_);
  seen_.push_back(s);
}

void HTTPFake::Serve(Exchange& x) {
  const std::string path = x.path();
  Handler handler;
  StreamHandler stream;
  {
    // The handlers are copied out so that they run without the lock; one that calls Route or
    // seen() would otherwise deadlock.
    std::lock_guard lock(mu_);
    for (const RouteEntry& e : routes_) {
      if ((e.method == "*" || e.method == x.request().method) && e.path == path) {
        handler = e.handler;
        stream = e.stream;
        break;
      }
    }
  }
  if (stream) {
    stream(x);
    Record(x.request());
    return;
  }
  // A handler may answer without reading an announced "100-continue" body.
  if (x.request().header.Get("Expect").empty()) x.ReadBody();
  // Recorded before the reply goes out, so a client that has its answer finds the request in
  // seen().
  Record(x.request());
  const Reply reply = handler ? handler(x.request()) : Reply{.status = 404, .body = "no route"};
  Headers headers(reply.headers.begin(), reply.headers.end());
  x.Reply(reply.status, headers, reply.body);
}

std::string HTTPFake::URL(std::string_view host) const { return server_->URL(host); }

std::string HTTPFake::HostPort() const { return "127.0.0.1:" + server_->port(); }

std::shared_ptr<const mnet::CertPool> HTTPFake::Roots() const {
  auto pool = std::make_shared<mnet::CertPool>();
  // A true result is an error: the PEM could not be added.
  if (pool->AppendPem(server_->cert_pem())) return nullptr;
  return pool;
}

std::vector<Seen> HTTPFake::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t HTTPFake::count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::string UnreachableURL() {
  auto l = mnet::Listen("127.0.0.1:0");
  if (!l) return "http://127.0.0.1:1";
  const std::string addr = (*l)->Addr();
  (*l)->Close();
  return "http://" + addr;
}

}  // namespace vellicor::fakes
