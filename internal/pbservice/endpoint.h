// Replication endpoints: the texts by which settings and requests name another cache server
// of the protocol and, optionally, one namespace on it ("protobuf://host:port/namespace",
// "protobuftls://host:port"; no path, or "/" alone, means all namespaces), and the client
// connections that the put forwarder, the item retriever and pushes open to such servers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mcache/file.h"
#include "pkg/mconc/clock.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/pb/conn.h"

namespace vellicor::pbservice {

struct protobufEndpoint {
  // The URL's host part with its port, as given: the address to dial and the key of every
  // per-server table.
  std::string host;
  bool tls = false;
  // The decoded path without one leading "/"; empty for all namespaces.
  std::string namespace_;
};

// Fails with the URL parser's error, or "unknown scheme %q" for a scheme other than
// "protobuf" and "protobuftls" (compared in lower case). User information, query and fragment
// are ignored; the host is not checked further.
merrors::Result<protobufEndpoint> parseProtobufEndpoint(std::string_view text);

// The endpoint texts of a setting: the text split at runs of white space.
std::vector<std::string> SplitEndpoints(std::string_view setting);

// The connection to a replication peer: TLS as the endpoint says with the peer's certificate
// verified, no authentication, request ids from the process's id counter.
std::unique_ptr<pb::Conn> NewReplicationConn(const std::string& addr, bool tls);

// The least a copy to or from a peer must move in every window once it is under way: a peer that
// accepts and then answers a byte now and then would otherwise hold the copy, and whatever waits
// for it (a stop above all), for as long as it pleases.
inline constexpr mconc::Duration kProgressWindow = std::chrono::seconds(60);
inline constexpr int64_t kProgressMinBytes = 64 * 1024;

// A context for one copy that ends when `parent` does (a stop), when the first window passes
// without any progress (Touch or Add), or when a later window of `window` brings fewer than
// `min_bytes` bytes through Add. Its own end is told apart from other failures by Stalled().
// Touch and Add are cheap (atomic operations) and may be called from any thread; the guard ends
// its context when destroyed.
class StallGuard {
 public:
  StallGuard(mconc::Clock& clock, const mctx::Context& parent, mconc::Duration first_window,
             mconc::Duration window = kProgressWindow, int64_t min_bytes = kProgressMinBytes);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  const mctx::Context& ctx() const { return ctx_; }
  // Progress without bytes (a reply's head); it counts in the first window only.
  void Touch();
  // `n` bytes moved.
  void Add(size_t n);
  bool Stalled() const;
  // `err` unless the guard ended the work: then "less than %d bytes in %s" wrapping it.
  merrors::Error Explain(const merrors::Error& err) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  mctx::Context ctx_ = mctx::Context::Background();
};

// Puts the open entry to a peer under ns/key with its creation, size and `blob_hash`; given up
// when `stop` ends or when the put falls below the least progress above. `on_read` gets the count
// of every read of the entry.
merrors::Error PutEntry(pb::Conn& conn, mconc::Clock& clock, const mctx::Context& stop,
                        mcache::File& file, std::string_view ns, std::string_view key,
                        uint64_t blob_hash, const std::function<void(size_t)>& on_read);

}  // namespace vellicor::pbservice
