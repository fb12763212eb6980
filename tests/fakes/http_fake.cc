#include "tests/fakes/http_fake.h"

#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"

namespace vellicor::fakes {

HTTPFake::HTTPFake(bool tls, std::vector<std::string> hosts) {
  server_ = std::make_unique<mhttp::testutil::LoopbackServer>(
      [this](mhttp::ResponseWriter& w, mhttp::Request& r, const Seen& s) {
        const Reply reply = Answer(r, s);
        for (const auto& [name, value] : reply.headers) w.Header().Add(name, value);
        mhttp::testutil::Answer(w, reply.status, reply.body);
      },
      tls, std::move(hosts));
}

HTTPFake::~HTTPFake() { server_.reset(); }

void HTTPFake::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HTTPFake::Route(std::string method, std::string path, Reply reply) {
  Route(std::move(method), std::move(path), [reply](const Seen&) { return reply; });
}

Reply HTTPFake::Answer(const mhttp::Request& r, const Seen& s) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    for (const RouteEntry& e : routes_) {
      if ((e.method == "*" || e.method == r.method) && e.path == r.path) {
        handler = e.handler;
        break;
      }
    }
  }
  if (!handler) return Reply{.status = 404, .body = "no route"};
  return handler(s);
}

std::string HTTPFake::URL(std::string_view host) const { return server_->URL(host); }

std::string HTTPFake::HostPort() const { return "127.0.0.1:" + server_->port(); }

std::shared_ptr<const mnet::CertPool> HTTPFake::Roots() const {
  auto pool = std::make_shared<mnet::CertPool>();
  if (pool->AppendPem(server_->cert_pem())) return nullptr;
  return pool;
}

std::vector<Seen> HTTPFake::seen() const { return server_->seen(); }

size_t HTTPFake::count() const { return server_->count(); }

std::string UnreachableURL() {
  auto l = mnet::Listen("127.0.0.1:0");
  if (!l) return "http://127.0.0.1:1";
  const std::string addr = (*l)->Addr();
  (*l)->Close();
  return "http://" + addr;
}

}  // namespace vellicor::fakes
