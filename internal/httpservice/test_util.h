// Test helpers: one raw HTTP/1.1 exchange over any connection, read back without interpretation
// (no redirect following, every header value kept), and a harness that serves a Standard on a
// loopback port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpservice/service.h"
#include "internal/metrics/help.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/test_dial_from.h"
#include "pkg/mstrings/strings.h"
#include "product/agent_http.h"
#include "product/product.h"

namespace vellicor::httpservice::testutil {

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Get(std::string_view name) const {
    auto it = headers.find(mstrings::ToLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  size_t Count(std::string_view name) const { return headers.count(mstrings::ToLower(name)); }
};

// Parses a whole reply read until the peer closed.
inline RawReply ParseReply(const std::string& raw) {
  RawReply r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end + 2);
  std::string body = raw.substr(end + 4);
  size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
  pos += 2;
  while (pos < head.size()) {
    const size_t eol = head.find("\r\n", pos);
    const std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const size_t colon = line.find(':');
    const std::string name = mstrings::ToLower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  if (r.Get("Transfer-Encoding") == "chunked") {
    std::string out;
    size_t p = 0;
    for (;;) {
      const size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      const size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      out += body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    body = out;
  }
  r.body = body;
  return r;
}

// Writes `request` on `conn` and reads until the peer closes.
inline RawReply Exchange(mnet::Conn& conn, const std::string& request) {
  EXPECT_TRUE(conn.WriteString(request).has_value());
  std::string raw;
  uint8_t buf[16384];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) break;
    raw.append(reinterpret_cast<const char*>(buf), *n);
  }
  return ParseReply(raw);
}

inline RawReply Exchange(const std::string& addr, const std::string& request) {
  auto conn = mnet::Dial(addr, std::chrono::seconds(10));
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  if (!conn) return {};
  (*conn)->SetReadDeadline(mconc::RealClock().Now() + std::chrono::seconds(30));
  return Exchange(**conn, request);
}

// "METHOD target HTTP/1.1" with a Host, extra header lines and "Connection: close".
inline std::string Request(const std::string& method, const std::string& target,
                           const std::string& host = "agent.test",
                           const std::vector<std::string>& headers = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  return r + "Connection: close\r\n\r\n";
}

// A store in a fresh directory on disk, removed at the end.
class DiskStore {
 public:
  // With `blob_hash_required` the store refuses entries without a blob hash.
  explicit DiskStore(std::shared_ptr<i15n::I15N> instrm, bool blob_hash_required = false) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    mcache::Config cc;
    cc.Instrm = std::move(instrm);
    cc.OrgID = "org";
    cc.Dir = dir_;
    cc.MaxPending = 0;
    cc.MinFreeBytes = -1;
    cc.EvictUntilFreeBytes = -1;
    cc.BlobHashRequired = blob_hash_required;
    auto store = mcache::Cache::New(cc);
    EXPECT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }
  ~DiskStore() {
    store_->Cleanup();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  mcache::Cache& store() { return *store_; }

  // Stores `content` under (`ns`, `key`) as a finished entry.
  void Store(const std::string& ns, const std::string& key, const std::string& content) {
    auto f =
        store_->Create(ns, key, mtime::Time::FromTimePoint(mconc::RealClock().Now()), mtime::Time(),
                       0, 0, static_cast<int64_t>(content.size()), nullptr, nullptr, 0);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write(mhttp::AsBytes(content)));
    ASSERT_FALSE((*f)->Close());
  }
  // The entry's bytes, or none when the store has no such entry.
  std::optional<std::string> Cached(const std::string& ns, const std::string& key) {
    auto f = store_->Open(ns, key);
    if (!f) return std::nullopt;
    std::string out;
    std::array<uint8_t, 16384> buf;
    for (auto n = (*f)->Read(buf); n; n = (*f)->Read(buf)) {
      out.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    (*f)->Close();
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<mcache::Cache> store_;
};

// A background context with the agent's uniform (version header, User-Agent).
inline mctx::Context AgentContext() {
  return product::WithAgentUniform(mctx::Context::Background());
}

// A Standard built from `config` (instrumentation, settings and default client filled in when
// absent) and served on a listener of `listen` until the harness ends.
class Served {
 public:
  // `prepare` runs on the instance before it serves.
  explicit Served(Config config, config::Config settings = {},
                  const std::string& listen = "127.0.0.1:0",
                  const std::function<void(Standard&)>& prepare = {}) {
    if (!config.Instrm) {
      config.Instrm = i15n::New("ksv_agent", lines_.Logger(), "test", "", metrics::HelpMap());
    }
    if (!config.AgentCfg) config.AgentCfg = std::make_shared<const config::Config>(settings);
    if (!config.DefaultClient) {
      config.DefaultClient = product::NewDefaultClient();
    }
    if (config.Ports.empty()) config.Ports = {10080};
    instrm_ = config.Instrm;
    service_ = NewStandardHTTPService(std::move(config));
    if (prepare) prepare(*service_);
    auto l = mnet::Listen(listen);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    addr_ = (*l)->Addr();
    serving_ = std::thread([this, l = *l] { served_ = service_->Serve(l); });
    // Serve has settled its URL once it answers.
    Exchange(addr_, Request("GET", "/api/agent-health"));
  }
  ~Served() {
    service_->Close();
    serving_.join();
  }

  const std::string& addr() const { return addr_; }
  Standard& service() { return *service_; }
  i15n::I15N& instrm() { return *instrm_; }
  i15n::testutil::Lines& lines() { return lines_; }
  RawReply Do(const std::string& request) { return Exchange(addr_, request); }
  // The same from another host: the loopback address `source` ("127.0.0.7").
  RawReply DoFrom(const std::string& source, const std::string& request) {
    auto conn = mnet::DialFrom(source, addr_);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) return {};
    (*conn)->SetReadDeadline(mconc::RealClock().Now() + std::chrono::seconds(30));
    return Exchange(**conn, request);
  }
  double Counter(const std::string& component, const std::string& name) {
    return instrm_->Counter(component, name)->Read();
  }

 private:
  i15n::testutil::Lines lines_;
  std::shared_ptr<i15n::I15N> instrm_;
  std::shared_ptr<Standard> service_;
  std::string addr_;
  std::thread serving_;
  merrors::Error served_;
};

}  // namespace vellicor::httpservice::testutil
