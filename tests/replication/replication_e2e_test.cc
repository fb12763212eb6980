// Replication between agents, each a vellicor_test_server process of its own on 127.0.0.1,
// 127.0.0.2 and 127.0.0.3: forwarding of new puts, namespace routing, forwarding both ways,
// periodic retrieval across a restart, and push and pull. Every wait is a poll with a deadline;
// every process is stopped (or killed) by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mctx/context.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mio/read_all.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "tests/testchild/child.h"
#include "tests/testchild/free_port.h"

namespace vellicor::replicationtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/replication-e2e-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls `ok` until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// One server process with its own persist directory and settings.
class Agent {
 public:
  // `edit` changes the settings written for it; `addr` is "ip:port".
  Agent(std::string addr, const std::function<void(config::Config&)>& edit = {})
      : addr_(std::move(addr)) {
    config::Config c = config::DefaultConfig().Clone();
    c.PretendPath(dir_.path() + "/pellimar-vellicor.cfg");
    c.CacheDir = "cache";
    c.CacheMinFreeBytes = -1;
    c.CacheEvictUntilFreeBytes = -1;
    c.CacheMaxPending = -1;
    if (edit) edit(c);
    settings_ = c.Clone();
    Start();
  }

  void Start() {
    EXPECT_FALSE(settings_.SaveAs(dir_.path() + "/pellimar-vellicor.cfg"));
    child_ = std::make_unique<testchild::Child>();
    ASSERT_TRUE(
        child_->Start({.args = {VELLICOR_TEST_SERVER, "--persist", dir_.path(), "--listen", addr_},
                       .pipe_out = true}));
    ASSERT_TRUE(child_->ReadLine().starts_with("READY ")) << addr_;
    client_ = pb::NewStandardConn(addr_, {});
  }
  // SIGTERM, and the graceful exit that follows.
  void Stop() {
    client_.reset();
    ASSERT_TRUE(child_);
    kill(child_->pid(), SIGTERM);
    const int status = child_->Wait(kDeadline);
    ASSERT_NE(status, -1) << addr_ << " did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    child_.reset();
  }

  const std::string& addr() const { return addr_; }
  pb::Conn& client() { return *client_; }

  merrors::Error Put(const std::string& ns, const std::string& key, const std::string& value) {
    mio::BytesReader r(value);
    return client_->Put(
        mctx::Context::Background(), ns, key,
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
        value.size(), mcache::ModifiedXXH64(value), r);
  }
  // The value, or nullopt when the server has none (or cannot be asked).
  std::optional<std::string> Get(const std::string& ns, const std::string& key) {
    auto g = client_->Get(mctx::Context::Background(), ns, key);
    if (!g) return std::nullopt;
    auto out = mio::ReadAll(*g->body);
    if (!out || out->size() != g->size) return std::nullopt;
    return *out;
  }
  bool Has(const std::string& ns, const std::string& key) {
    return static_cast<bool>(client_->Head(mctx::Context::Background(), ns, key));
  }
  uint64_t BlobHash(const std::string& ns, const std::string& key) {
    auto h = client_->Head(mctx::Context::Background(), ns, key);
    return h ? h->blob_hash : 0;
  }
  // Key -> creation time (nanoseconds) of every entry of the namespace.
  std::map<std::string, int64_t> Creations(const std::string& ns) {
    std::map<std::string, int64_t> out;
    auto keys = client_->KeysSince(mctx::Context::Background(), ns, "",
                                   mconc::TimePoint(std::chrono::nanoseconds(0)), 1000);
    if (keys) {
      for (const auto& kt : *keys) out[kt.Key] = kt.Timestamp.time_since_epoch().count();
    }
    return out;
  }
  // A counter of component "protobuf" from the metrics route; -1 when it cannot be read.
  double Metric(const std::string& name) {
    const std::string cmd = "curl -sS --max-time 10 'http://" + addr_ + "/metrics' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    const std::string want = "ksv_agent_protobuf_" + name + " ";
    double value = -1;
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
      if (std::string_view(line).starts_with(want)) value = std::atof(line + want.size());
    }
    pclose(p);
    return value;
  }

 private:
  Dir dir_;
  std::string addr_;
  config::Config settings_;
  std::unique_ptr<testchild::Child> child_;  // killed when destroyed
  std::unique_ptr<pb::Conn> client_;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 16));
  return s;
}

class ReplicationE2E : public ::testing::Test {
 protected:
  // One port, held by the test on every address, for the servers on three loopback addresses.
  testchild::HeldPort held_;
  const std::string port_ = std::to_string(held_.port());
  std::string A() const { return "127.0.0.1:" + port_; }
  std::string B() const { return "127.0.0.2:" + port_; }
  std::string C() const { return "127.0.0.3:" + port_; }
};

TEST_F(ReplicationE2E, ForwardsNewPutsWithTheirCreationAndBlobHash) {
  Agent b(B());
  Agent a(A(), [&](config::Config& c) { c.ProtobufForwardPuts = "protobuf://" + B(); });
  const std::map<std::string, std::string> values = {{"zero", ""},
                                                     {"one-piece", Pattern(65536, 1)},
                                                     {"two-pieces", Pattern(65537, 2)},
                                                     {"five-mib", Pattern(5 << 20, 3)}};
  for (const auto& [key, value] : values) ASSERT_FALSE(a.Put("ns", key, value)) << key;
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(Eventually([&] { return b.Has("ns", key); }));
    EXPECT_EQ(b.Get("ns", key), value);
    EXPECT_EQ(b.BlobHash("ns", key), mcache::ModifiedXXH64(value));
  }
  EXPECT_EQ(a.Creations("ns"), b.Creations("ns"));
  EXPECT_EQ(a.Creations("ns").size(), values.size());
}

TEST_F(ReplicationE2E, RoutesNamespacesToTheirHosts) {
  Agent b(B());
  Agent c(C());
  Agent a(A(), [&](config::Config& s) {
    s.ProtobufForwardPuts = "protobuf://" + B() + "/ns1 protobuf://" + C();
  });
  ASSERT_FALSE(a.Put("ns1", "k1", "one"));
  ASSERT_FALSE(a.Put("ns2", "k2", "two"));
  ASSERT_TRUE(Eventually([&] { return c.Has("ns1", "k1") && c.Has("ns2", "k2"); }));
  ASSERT_TRUE(Eventually([&] { return b.Has("ns1", "k1"); }));
  // Every forward of k2 has been tried by now (C has it); B was never among its targets.
  ASSERT_TRUE(Eventually([&] { return a.Metric("forwarder_puts") == 3; }));
  EXPECT_FALSE(b.Has("ns2", "k2"));
}

TEST_F(ReplicationE2E, ForwardingBothWaysEndsAfterOneSupersededPutEachWay) {
  Agent a(A(), [&](config::Config& c) { c.ProtobufForwardPuts = "protobuf://" + B(); });
  Agent b(B(), [&](config::Config& c) { c.ProtobufForwardPuts = "protobuf://" + A(); });
  ASSERT_FALSE(a.Put("ns", "from-a", "a"));
  ASSERT_FALSE(b.Put("ns", "from-b", "b"));
  // Each item goes over once and comes back once, refused as the same version.
  ASSERT_TRUE(Eventually([&] {
    return a.Metric("forwarder_supercededs") == 1 && b.Metric("forwarder_supercededs") == 1;
  }));
  ASSERT_TRUE(Eventually(
      [&] { return a.Metric("forwarder_puts") == 2 && b.Metric("forwarder_puts") == 2; }));
  // And nothing more follows.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.Metric("forwarder_puts"), 2);
  EXPECT_EQ(b.Metric("forwarder_puts"), 2);
  EXPECT_EQ(a.Metric("forwarder_errors"), 0);
  EXPECT_EQ(a.Get("ns", "from-b"), "b");
  EXPECT_EQ(b.Get("ns", "from-a"), "a");
}

TEST_F(ReplicationE2E, RetrieverResumesAfterARestartAndFetchesOnlyNewItems) {
  Agent a(A());
  ASSERT_FALSE(a.Put("ns", "old1", "1"));
  ASSERT_FALSE(a.Put("ns", "old2", "2"));
  auto retrieving = [&](config::Config& s) {
    s.ProtobufRetrieveItems = "protobuf://" + A();
    s.ProtobufRetrieveItemsInterval = std::chrono::seconds(1);
  };
  Agent c(C(), retrieving);
  ASSERT_TRUE(Eventually([&] { return c.Has("ns", "old1") && c.Has("ns", "old2"); }));
  EXPECT_EQ(c.Get("ns", "old2"), "2");
  // Gone here, a re-listing from the start would bring it back.
  ASSERT_FALSE(c.client().Delete(mctx::Context::Background(), "ns", "old1"));
  c.Stop();
  ASSERT_FALSE(a.Put("ns", "new", "3"));
  c.Start();
  ASSERT_TRUE(Eventually([&] { return c.Has("ns", "new"); }));
  // A few more passes.
  ASSERT_TRUE(Eventually([&] { return c.Metric("retriever_keys_since") >= 4; }));
  EXPECT_FALSE(c.Has("ns", "old1"));
  EXPECT_EQ(c.Metric("retriever_items"), 1);
}

TEST_F(ReplicationE2E, PushAndPullCopyBetweenAgents) {
  Agent a(A());
  Agent b(B());
  Agent c(C());
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(b.Put("ns", "k" + std::to_string(i), Pattern(100000 * i, i)));
  }
  std::vector<std::string> details;
  b.client().Push(mctx::Context::Background(), C(),
                  [&](const std::string& d, merrors::Error) { details.push_back(d); });
  ASSERT_FALSE(details.empty());
  EXPECT_TRUE(details.back().starts_with("{\"msg\":\"push completed\",\"destination\":\"" + C() +
                                         "\",\"namespaces\":1,\"keys\":5,"))
      << details.back();
  details.clear();
  a.client().Pull(mctx::Context::Background(), {"protobuf://" + B() + "/ns"},
                  [&](const std::string& d, merrors::Error) { details.push_back(d); });
  ASSERT_FALSE(details.empty());
  EXPECT_TRUE(
      details.back().starts_with("{\"msg\":\"pull completed\",\"namespaces\":1,\"keys\":5,"))
      << details.back();
  for (int i = 0; i < 5; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(c.Get("ns", key), Pattern(100000 * i, i)) << key;
    EXPECT_EQ(a.Get("ns", key), Pattern(100000 * i, i)) << key;
  }
  EXPECT_EQ(b.Creations("ns"), c.Creations("ns"));
  EXPECT_EQ(b.Creations("ns"), a.Creations("ns"));
}

}  // namespace
}  // namespace vellicor::replicationtest
