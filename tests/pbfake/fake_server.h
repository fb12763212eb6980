// A scripted cache protocol server on loopback for tests of clients.
//
// FakeServer listens on 127.0.0.1 (a free port, optionally TLS with a fresh self-signed
// certificate), answers the preamble and authentication requests itself, records every segment
// it receives and hands each one to a Handler on the connection's own thread. MemoryCache is a
// ready-made Handler that keeps entries in memory and speaks every request kind.
//
// Destroying the server closes its listener and every connection and joins every thread it
// started, those of Spawn() included; nothing is left behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/Rpc/rpc.pb.h"

namespace vellicor::pbfake {

// One accepted connection as a handler sees it. Send is safe from any thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(int index, std::shared_ptr<mnet::Conn> conn) : index_(index), conn_(std::move(conn)) {}

  // Writes one frame holding Segment{id, payload, continues}.
  merrors::Error Send(uint32_t id, const google::protobuf::Message& payload,
                      bool continues = false);
  // Writes bytes as they are: for malformed frames and absurd length words.
  merrors::Error SendBytes(std::string_view bytes);
  // Drops the connection.
  void Close() { conn_->Close(); }
  // 0 for the first accepted connection, then 1, 2, ...
  int index() const { return index_; }

 private:
  const int index_;
  std::shared_ptr<mnet::Conn> conn_;
};

using Handler = std::function<void(Session&, const Rpc::Segment&)>;

struct FakeServerOptions {
  bool tls = false;
  // The text answered to every client preamble.
  std::string preamble_answer = "OK";
  // When set, an AuthRequest must carry exactly this token; otherwise any token is accepted.
  std::string auth_token;
};

// What the server received, in arrival order.
struct Received {
  int session = 0;
  Rpc::Segment segment;
  // The full name after the type URL's last "/", empty without payload.
  std::string type() const;
};

class FakeServer {
 public:
  static merrors::Result<std::unique_ptr<FakeServer>> Start(FakeServerOptions options,
                                                            Handler handler);
  ~FakeServer();

  // "127.0.0.1:<port>".
  std::string Addr() const;
  // The certificate in PEM form (TLS only).
  const std::string& CertPem() const { return cert_pem_; }

  // Connections accepted so far.
  int Connections();
  // Blocks (bounded by real time) until at least `n` accepted connections have ended: the peer
  // closed it or the server dropped it, and nothing more is read from it.
  bool AwaitEnded(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Closes every open connection, as a server that goes away does.
  void DropAll();
  // Every segment received so far, recorded before its handler runs; ClearReceived forgets them.
  std::vector<Received> ReceivedSegments();
  void ClearReceived();
  // Blocks (bounded by real time) until at least `n` segments received since the last
  // ClearReceived have been handled: their handler has returned, so whatever it recorded or
  // sent is in place when this returns true.
  bool AwaitReceived(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Runs `fn` on a thread of the server's, joined when the server stops.
  void Spawn(std::function<void()> fn);

  struct Private;
  FakeServer(Private, FakeServerOptions options, Handler handler);

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<Session> session, std::shared_ptr<mnet::Conn> conn);
  bool Greet(mnet::Conn& conn);

  const FakeServerOptions options_;
  const Handler handler_;
  std::shared_ptr<mnet::Listener> listener_;
  std::string addr_;
  std::string cert_pem_;
  std::thread accept_thread_;

  std::mutex mu_;  // guards everything below
  std::condition_variable received_cv_;
  bool stopping_ = false;
  int accepted_ = 0;
  int ended_ = 0;
  std::vector<std::shared_ptr<mnet::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<Received> received_;
  // Segments of received_ whose handler has returned; a handler that began before the last
  // ClearReceived (an older epoch) does not count.
  size_t handled_ = 0;
  uint64_t received_epoch_ = 0;
};

// An in-memory cache behind the protocol: puts (whole and streamed, with the offset, checksum
// and size checks a server makes), gets streamed in 65536-byte pieces (each streamed get on a
// thread of its own, so concurrent streams interleave), head, check, delete, namespaces, keys
// since, info, push and pull (three progress replies), asset sources and references.
class MemoryCache {
 public:
  explicit MemoryCache(FakeServer* server = nullptr) : server_(server) {}
  // Streamed gets need the server's threads; set it once the server exists.
  void set_server(FakeServer* server) { server_ = server; }
  Handler AsHandler();
  void Handle(Session& session, const Rpc::Segment& segment);

  // Answers every request of the full name `request` ("CacheServer.HeadRequest") with `code`,
  // without carrying it out; a streamed put so refused is answered after its first piece.
  void SetCode(const std::string& request, int code);
  // Forgets every SetCode and Ignore.
  void ClearCodes();
  // Requests of this full name get no answer at all.
  void Ignore(const std::string& request);
  // Stores a value directly.
  void Store(const std::string& ns, const std::string& key, std::string value,
             uint64_t blob_hash = 0, int64_t creation_ns = 0);
  // Gets of the stored ns/key send the piece that begins at `offset` with a CRC-32 one bit off,
  // as a peer that damaged it would.
  void DamageChecksum(const std::string& ns, const std::string& key, uint64_t offset);
  // The stored value, or nullopt.
  std::optional<std::string> Value(const std::string& ns, const std::string& key);
  uint64_t BlobHash(const std::string& ns, const std::string& key);
  // The last error a streamed put met ("offset %d mismatch with size written %d", ...).
  std::string LastPutError();

 private:
  struct Entry {
    std::string value;
    uint64_t blob_hash = 0;
    int64_t creation_ns = 0;
    int64_t damaged_piece = -1;  // offset of the piece sent with a wrong checksum
  };
  struct Upload {
    std::string ns, key;
    uint64_t size = 0;
    uint64_t blob_hash = 0;
    int64_t creation_ns = 0;
    std::string value;
    bool refused = false;
  };
  void HandleRequest(Session& session, const Rpc::Segment& segment, const std::string& type);
  void HandleChunk(Session& session, const Rpc::Segment& segment);
  void FinishPut(Session& session, uint32_t id, Upload upload);
  void StreamGet(Session& session, uint32_t id, std::string ns, std::string key, Entry entry);

  FakeServer* server_;
  std::mutex mu_;  // guards everything below
  std::map<std::string, std::map<std::string, Entry>> entries_;
  std::map<std::pair<int, uint32_t>, Upload> uploads_;
  std::map<std::string, int> codes_;
  std::set<std::string> ignored_;
  std::string last_put_error_;
};

}  // namespace vellicor::pbfake
