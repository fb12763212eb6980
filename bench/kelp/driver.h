// The timed load loop: `conns` connections, each with `depth` requests in flight, served by a
// few client threads over non-blocking sockets and epoll. Requests are pre-encoded bytes that
// a Workload hands out; replies are read with large reads and only their heads are scanned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/kelp/frames.h"
#include "bench/kelp/tls_client.h"

namespace vellicor::kelpbench {

// What one phase sends. Next and Ends are called from several client threads at once, each for
// connections of its own; per-connection state needs no lock.
class Workload {
 public:
  virtual ~Workload() = default;
  // The next request of (conn, slot) and its segment id. The bytes stay valid and unchanged
  // until that request has ended.
  virtual std::string_view Next(int conn, int slot, uint32_t* id) = 0;
  // Whether `head`, a reply to the slot's request (`first` for its first reply frame), ends
  // the request; `*ok` tells whether it succeeded.
  virtual bool Ends(const ReplyHead& head, bool first, bool* ok) = 0;
};

struct LoadOptions {
  int port = 0;
  // Connections over TLS made by this client; plain ones when null.
  TlsClient* tls = nullptr;
  int conns = 1;
  int depth = 1;
  int client_threads = 1;
  std::chrono::milliseconds duration{4000};
  // No more requests are started after this many (0: no limit).
  uint64_t max_requests = 0;
  // Size of each connection's reply buffer.
  size_t read_buffer = 1 << 20;
  // Ends the loop with `stalled` when requests are still outstanding this long after the
  // duration.
  std::chrono::milliseconds drain_limit{60000};
};

struct LoadResult {
  uint64_t ok = 0;
  uint64_t failed = 0;
  double seconds = 0;
  bool stalled = false;
  // The first failure: what the reply was, or the connection's error.
  std::string first_error;
};

// Dials every connection, starts every slot's request at once and keeps each slot busy until
// the duration or max_requests is reached, then waits for the outstanding replies. The time is
// from the first request to the last reply.
LoadResult RunLoad(const LoadOptions& options, Workload& workload);

// Pre-encoded gets. Slot s of connection c asks for keys[(c * depth + s) % n], or, with
// `cycle`, for every key in turn starting there.
class GetWorkload : public Workload {
 public:
  GetWorkload(const std::vector<std::string>& keys, int conns, int depth, bool cycle);
  std::string_view Next(int conn, int slot, uint32_t* id) override;
  bool Ends(const ReplyHead& head, bool first, bool* ok) override;

 private:
  int depth_;
  // frames_[conn * depth + slot] lists that slot's requests; cursor_ picks the next.
  std::vector<std::vector<std::string>> frames_;
  std::vector<size_t> cursor_;
};

// Puts of one value under fresh keys "<prefix><12 digits>", each with a fresh segment id.
class PutWorkload : public Workload {
 public:
  PutWorkload(std::string_view key_prefix, std::string_view value, uint64_t blob_hash, int conns,
              int depth);
  std::string_view Next(int conn, int slot, uint32_t* id) override;
  bool Ends(const ReplyHead& head, bool first, bool* ok) override;
  // Empty unless the value could not be pre-encoded.
  const std::string& error() const { return error_; }
  // The key of the n-th put made (0-based) under `key_prefix`.
  static std::string Key(std::string_view key_prefix, uint64_t n);

 private:
  std::string prefix_;
  int depth_;
  std::vector<std::unique_ptr<EncodedPut>> puts_;
  std::atomic<uint64_t> next_key_{0};
  std::atomic<uint32_t> next_id_{kFirstPutId};
  std::string error_;
};

}  // namespace vellicor::kelpbench
