// Conn: the client side of the cache protocol. One Conn per remote address carries any number
// of concurrent requests over a single connection, matching replies to requests by segment id.
//
// The connection is dialled on the first request and again on the request after a failure (the
// preamble and, with ConnConfig::Auth, the authentication exchange are repeated on every dial).
// Each request waits for its replies on a queue of its own (16 segments); one reader task per
// socket hands replies to those queues, so a slow caller holds up the others only while its own
// queue is full. Values above 65536 bytes travel in pieces both ways.
//
// Every operation that talks to the server takes a context; when it ends, the operation gives up
// with the context's error and forgets its request id, later replies for it are dropped. A
// request whose context has ended before its frame goes out sends nothing. Waiting costs no timer
// of its own: the context's own end wakes the waiting request.
//
// Thread-safety: every operation may be called from any number of tasks at once. A Get body is
// used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/pb/types.h"

namespace CacheServer {
class AssetInfo;
class AssetObject;
}  // namespace CacheServer

namespace vellicor::pb {

// Reply codes with an outcome of their own; compare with merrors::Is.
extern const merrors::Error ErrNamespaceNotFound;  // "namespace not found"
extern const merrors::Error ErrKeyNotFound;        // "key not found"
extern const merrors::Error ErrSuperceded;         // "superceded"
// Requests waiting when their connection ends fail with this ("unexpected closed connection").
extern const merrors::Error ErrUnexpectedClosedConnection;
// A Get body whose piece does not match the CRC-32 it came with fails with this ("checksum
// mismatch"), before any byte of that piece is handed on, and stays failed.
extern const merrors::Error ErrChecksumMismatch;

struct ConnConfig {
  // Wrap the TCP connection in TLS.
  bool TLS = false;
  // With TLS, accept any server certificate (no chain or name check).
  bool InsecureSkipVerify = false;
  // When not empty, the credential sent in an authentication request right after the preamble.
  std::string Auth;
  // How long the server may take to answer the preamble, and how long a request waits for its
  // reply while no byte at all arrives on its connection (counted from the request's wait or
  // the connection's latest byte, whichever is later); zero waits without limit. A server that
  // accepts and never answers, or answers in another protocol, ends the request instead of
  // holding it for ever. The progress replies of a push or pull come at the server's own pace
  // and are not bounded.
  std::chrono::nanoseconds PreambleTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ReplyTimeout = std::chrono::seconds(60);
  // Where request ids come from; called from any task. When empty, a counter of this package's
  // own (1, 2, ...). The agent passes the process's id counter, which its cache server's
  // connection ids share, so that no two of them meet.
  std::function<uint32_t()> Ider;
};

struct HeadResult {
  uint64_t size = 0;
  uint64_t blob_hash = 0;
};

// `body` streams the value. Read it to the end or Close it (destroying it closes it too);
// closing stops the transfer and frees the request, and Close always succeeds. Once the Get's
// context ends, reads fail with the context's error. Each piece is checked against its CRC-32
// (ErrChecksumMismatch); the blob hash is passed on unchecked, for the caller who keeps the
// value to check. One task at a time may use it.
struct GetResult {
  uint64_t size = 0;
  uint64_t blob_hash = 0;
  std::unique_ptr<mio::ReadCloser> body;
};

// Gets every reply of a push or pull: the reply's detail text and its outcome.
using ProgressFunc = std::function<void(const std::string& detail, merrors::Error err)>;

class Conn {
 public:
  virtual ~Conn() = default;

  // Stores `size` bytes read from `value` under ns/key. `value` must yield at least `size` bytes;
  // bytes after them stay unread. A put refused while its pieces are still going out stops
  // sending and returns the refusal. SUPERCEDED gives ErrSuperceded.
  virtual merrors::Error Put(const mctx::Context& ctx, std::string_view ns, std::string_view key,
                             mconc::TimePoint creation, uint64_t size, uint64_t blob_hash,
                             mio::Reader& value) = 0;
  // Sends a JSON description of this client; returns the server's.
  virtual merrors::Result<std::string> Info(const mctx::Context& ctx, std::string_view info) = 0;
  // Asks the server to copy its items to `destination`; `progress` gets every reply.
  virtual void Push(const mctx::Context& ctx, std::string_view destination,
                    const ProgressFunc& progress) = 0;
  // Asks the server to fetch new items from `endpoints`; `progress` gets every reply.
  virtual void Pull(const mctx::Context& ctx, const std::vector<std::string>& endpoints,
                    const ProgressFunc& progress) = 0;
  // NAMESPACE_NOT_FOUND and KEY_NOT_FOUND give their sentinels.
  virtual merrors::Result<HeadResult> Head(const mctx::Context& ctx, std::string_view ns,
                                           std::string_view key) = 0;
  // As Head; the body streams the value.
  virtual merrors::Result<GetResult> Get(const mctx::Context& ctx, std::string_view ns,
                                         std::string_view key) = 0;
  // As Get, with the value streamed under `body_ctx` instead: `ctx` bounds the request only up
  // to its first reply, so its deadline may be released as soon as this returns.
  virtual merrors::Result<GetResult> Get(const mctx::Context& ctx, const mctx::Context& body_ctx,
                                         std::string_view ns, std::string_view key) = 0;
  virtual merrors::Error Delete(const mctx::Context& ctx, std::string_view ns,
                                std::string_view key) = 0;
  virtual merrors::Error DeleteNamespace(const mctx::Context& ctx, std::string_view ns) = 0;
  // One page of namespace names after `marker`.
  virtual merrors::Result<std::vector<std::string>> ListNamespaces(const mctx::Context& ctx,
                                                                   std::string_view marker,
                                                                   uint32_t count) = 0;
  // One page of the keys of `ns` created since `since` (after `marker` at that time).
  virtual merrors::Result<std::vector<KeyTimestamp>> KeysSince(const mctx::Context& ctx,
                                                               std::string_view ns,
                                                               std::string_view marker,
                                                               mconc::TimePoint since,
                                                               uint32_t count) = 0;
  virtual merrors::Error Check(const mctx::Context& ctx, std::string_view ns,
                               std::string_view key) = 0;
  // `asset_info` may be null.
  virtual merrors::Error PutSource(const mctx::Context& ctx, std::string_view ns,
                                   std::string_view path, const CacheServer::AssetInfo* asset_info,
                                   const std::vector<std::string>& content_hashes,
                                   const std::vector<CacheServer::AssetObject>& asset_objects) = 0;
  virtual merrors::Error PutReference(const mctx::Context& ctx, std::string_view ns,
                                      std::string_view guid,
                                      const std::vector<CacheServer::AssetInfo>& references) = 0;
  // The address given at construction.
  virtual std::string Addr() const = 0;
  // Closes the current socket, if any; waiting requests fail with "unexpected closed
  // connection". The Conn stays usable: the next request dials again. Always succeeds.
  virtual merrors::Error Close() = 0;
};

// A Conn to "host:port" that opens nothing until its first request. Destroying it closes it.
std::unique_ptr<Conn> NewStandardConn(std::string address, ConnConfig config);

}  // namespace vellicor::pb
