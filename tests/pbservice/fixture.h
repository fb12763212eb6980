// Loopback harness for the cache protocol service: an in-process instance (plain or TLS) on
// 127.0.0.1 with a free port over a real cache store in a temporary directory, and a raw frame
// client that writes and reads preambles and frames byte by byte.
//
// Destroying a Fixture closes the service, waits for Serve and for every connection, cleans the
// store up and removes the directory; nothing is left behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/pbservice/service.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mio/io.h"
#include "pkg/mnet/conn.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservicetest {

// A directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects every log line (debug included).
class LogLines {
 public:
  mlog::Logger Logger();
  std::string All();
  // Blocks (bounded) until a line contains `text`.
  bool Await(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// The settings every fixture starts from: defaults, the persist directory `dir`, and a store
// that commits at once and evicts nothing.
config::Config TestSettings(const std::string& dir);

struct FixtureOptions {
  bool tls = false;
  // Changes to the agent's settings before the service is built.
  std::function<void(config::Config&)> edit;
  mconc::Clock* clock = nullptr;
  // The service's threads; mconc::Spawn's by default. Must outlive the fixture.
  mconc::TaskPool* threads = nullptr;
  // A test build's access policy; none by default.
  pbservice::PolicyCheck policy;
  // Extra rows of the dispatch table, by type URL.
  std::map<std::string, pbservice::pbServicePayloadTranslator> rows;
  // The CPU load source of the service; none by default.
  std::shared_ptr<resourcemonitor::ResourceMetrics> cpu;
  // Writes files into the persist directory before the service is built.
  std::function<void(const std::string& dir)> prepare;
  // Changes to the service's construction record (keys, test build, clients, callbacks).
  std::function<void(pbservice::Config&)> service;
  // Wraps the store view that the service gets (a fake that delays or fails some calls).
  std::function<std::shared_ptr<pbservice::pbserviceCache>(
      std::shared_ptr<pbservice::pbserviceCache>)>
      wrap_cache;
};

class Fixture {
 public:
  static merrors::Result<std::unique_ptr<Fixture>> Start(FixtureOptions options = {});
  ~Fixture();

  // "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }
  bool tls() const { return tls_; }
  pbservice::StandardPBService& service() { return *service_; }
  mcache::Cache& cache() { return *cache_; }
  i15n::I15N& instrm() { return *instrm_; }
  LogLines& logs() { return logs_; }
  const std::string& dir() const { return dir_.path(); }

  // A counter or gauge of component "protobuf".
  double Counter(const std::string& name);
  double Gauge(const std::string& name);
  // Counter reaches `want` (bounded wait: output is counted just after it was written).
  double AwaitCounter(const std::string& name, double want);
  double Requests(const std::string& method, const std::string& code);
  // Requests reaches `want` (bounded wait: a request is counted just after its reply went out);
  // the value then.
  double AwaitRequests(const std::string& method, const std::string& code, double want);

  // The protocol client of the codebase, for this server; `auth` is its credential.
  std::unique_ptr<pb::Conn> Client(std::string auth = {});

  // Set once Serve has returned; ServeResult is its result then.
  const mconc::Event& ServeReturned() const { return serve_returned_; }
  merrors::Error ServeResult();

  Fixture() = default;

 private:
  TempDir dir_;
  LogLines logs_;
  bool tls_ = false;
  std::string addr_;
  std::shared_ptr<i15n::I15N> instrm_;
  std::unique_ptr<mcache::Cache> cache_;
  std::shared_ptr<pbservice::StandardPBService> service_;
  std::thread serve_thread_;
  mconc::Event serve_returned_;
  std::mutex mu_;
  merrors::Error serve_err_;
};

// A client that speaks the framing directly. Every read is bounded by a 10-second deadline.
class RawClient {
 public:
  // With a `source` ("127.0.0.7", plain connections only) it dials from that loopback address,
  // as another host would.
  static merrors::Result<std::unique_ptr<RawClient>> Dial(const std::string& addr, bool tls,
                                                          const std::string& source = "");
  // Dials, sends the standard preamble and checks the "OK" answer.
  static merrors::Result<std::unique_ptr<RawClient>> Connect(const std::string& addr, bool tls,
                                                             const std::string& source = "");

  merrors::Error SendPreamble(std::string_view name = pb::kProtocolName,
                              uint32_t version = pb::kProtocolVersion);
  merrors::Error SendRaw(std::span<const uint8_t> bytes);
  // The preamble answer with its zero padding removed.
  merrors::Result<std::string> ReadPreambleReply();

  merrors::Error Send(uint32_t id, const google::protobuf::Message& payload,
                      bool continues = false);
  // One frame of this body.
  merrors::Error SendFrame(std::string_view body);
  merrors::Result<Rpc::Segment> Read();
  // Reads the next frame and unpacks its payload as M; the segment's id into `id`.
  template <class M>
  merrors::Result<M> ReadAs(uint32_t* id = nullptr) {
    auto seg = Read();
    if (!seg) return merrors::Fail(seg.error());
    if (id) *id = seg->id();
    M m;
    if (!seg->payload().UnpackTo(&m)) {
      return merrors::Fail(merrors::Errorf("reply is {}", seg->payload().type_url()));
    }
    return m;
  }
  // True when the server closes the connection (end of stream or reset) before sending
  // anything more; false when bytes arrive or nothing happens within `limit`.
  bool AwaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Close() { conn_->Close(); }
  // The connection itself, for reading the stream's bytes as they come.
  mnet::Conn& conn() { return *conn_; }

 private:
  explicit RawClient(std::shared_ptr<mnet::Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<mnet::Conn> conn_;
};

// A store view that forwards every call to `inner`; a fake derives from it and overrides the
// calls it changes.
class ForwardingCache : public pbservice::pbserviceCache {
 public:
  explicit ForwardingCache(std::shared_ptr<pbservice::pbserviceCache> inner)
      : inner_(std::move(inner)) {}

  merrors::Result<std::unique_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, const pbservice::EntryMeta& meta,
      std::unique_ptr<mcache::Hasher> hasher, std::function<std::string()> hasher_hash) override;
  merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view ns,
                                                      std::string_view key) override;
  merrors::Result<std::unique_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(
      std::string_view ns, std::string_view key) override;
  merrors::Error Delete(std::string_view ns, std::string_view key, uint8_t rank) override;
  merrors::Error DeleteNamespace(std::string_view ns) override;
  mconc::Chan<std::string> CommittedChan() override;
  mcache::Listing<pb::KeyTimestamp> KeysSince(const mctx::Context& ctx, std::string_view ns,
                                              std::string_view marker, mconc::TimePoint since,
                                              int64_t count) override;
  mcache::Listing<std::string> Namespaces(const mctx::Context& ctx, std::string_view marker,
                                          int64_t count) override;
  mcache::Listing<std::string> FenwixCacheKeysByLeastEvictable(const mctx::Context& ctx) override;
  merrors::Result<std::string> Meta(std::string_view key) override;
  merrors::Error SetMeta(std::string_view key, std::string_view value) override;
  merrors::Error CreateSource(std::string_view ns, std::string_view path,
                              const CacheServer::AssetInfo* info,
                              const std::vector<std::string>& content_hash,
                              std::span<const CacheServer::AssetObject* const> objects) override;
  merrors::Error CreateReference(std::string_view ns, std::string_view guid,
                                 std::span<const CacheServer::AssetInfo* const> reference) override;

 protected:
  pbservice::pbserviceCache& inner() { return *inner_; }

 private:
  const std::shared_ptr<pbservice::pbserviceCache> inner_;
};

// Reads a string that the caller keeps alive, in reads as large as the buffer.
using StringReader = mio::BytesReader;

// Fixture::Start and RawClient::Connect that record a failure in the running test; null then.
std::unique_ptr<Fixture> MustStart(FixtureOptions options = {});
std::unique_ptr<RawClient> MustConnect(Fixture& f, const std::string& source = "");

// A get of `key` in the namespace "ns".
inline CacheServer::GetRequest GetReq(std::string_view key) {
  CacheServer::GetRequest r;
  r.set_nspace("ns");
  r.set_key(std::string(key));
  return r;
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The whole frame (length word and body) of the segment {id, payload, continues}, as the wire
// carries it: frames appended back to back go out in one write through RawClient::SendRaw.
std::string FrameOf(uint32_t id, const google::protobuf::Message& payload, bool continues = false);

// The access policies that refuse every request: one that denies, one that fails.
struct RefusingPolicy {
  std::string name;
  pbservice::PolicyCheck policy;
};
std::vector<RefusingPolicy> RefusingPolicies();

}  // namespace vellicor::pbservicetest
