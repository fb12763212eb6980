// Fixtures of this package's tests: a scripted cache protocol server that records what it was
// asked, and a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "tests/pbfake/fake_server.h"

namespace vellicor::loadtest::testutil {

using namespace std::chrono_literals;

// What a scripted server saw of one request: its connection, kind, namespace and key.
struct Seen {
  int session;
  std::string type;
  std::string ns;
  std::string key;
  bool operator<(const Seen& o) const {
    return std::tie(type, ns, key, session) < std::tie(o.type, o.ns, o.key, o.session);
  }
};

// A scripted server over an in-memory cache; `before` may answer a request itself (true) and
// sees every request first.
class Server {
 public:
  using Before = std::function<bool(pbfake::Session&, const Rpc::Segment&, const Seen&)>;
  explicit Server(Before before = nullptr) : before_(std::move(before)) {
    auto s = pbfake::FakeServer::Start(
        {}, [this](pbfake::Session& session, const Rpc::Segment& segment) {
          Seen seen = Decode(session, segment);
          if (before_ && before_(session, segment, seen)) return;
          cache_.Handle(session, segment);
        });
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    cache_.set_server(server_.get());
  }
  std::string Addr() const { return server_->Addr(); }
  pbfake::MemoryCache& cache() { return cache_; }
  int Connections() { return server_->Connections(); }
  // True once `n` connections have ended (bounded by real time).
  bool AwaitEnded(int n) { return server_->AwaitEnded(n); }
  // The put, get and delete requests received, in arrival order.
  std::vector<Seen> Requests() {
    std::vector<Seen> out;
    for (const auto& r : server_->ReceivedSegments()) {
      Seen s = Decode(r.session, r.segment);
      if (!s.type.empty()) out.push_back(s);
    }
    return out;
  }

 private:
  static Seen Decode(pbfake::Session& session, const Rpc::Segment& segment) {
    return Decode(session.index(), segment);
  }
  static Seen Decode(int session, const Rpc::Segment& segment) {
    const std::string& url = segment.payload().type_url();
    const std::string type = url.substr(url.rfind('/') + 1);
    // Puts, gets and deletes all begin with the namespace and the key.
    CacheServer::GetRequest request;
    if (type == "CacheServer.PutRequest" || type == "CacheServer.GetRequest" ||
        type == "CacheServer.DeleteRequest") {
      if (type == "CacheServer.PutRequest") {
        CacheServer::PutRequest put;
        put.ParseFromString(segment.payload().value());
        return {session, "put", put.nspace(), put.key()};
      }
      request.ParseFromString(segment.payload().value());
      return {session, type == "CacheServer.GetRequest" ? "get" : "delete", request.nspace(),
              request.key()};
    }
    return {session, "", "", ""};
  }

  Before before_;
  pbfake::MemoryCache cache_;
  std::unique_ptr<pbfake::FakeServer> server_;
};

// Bounded in real time; the jobs under test run on their own threads.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace vellicor::loadtest::testutil
