/*
 * Runs a cache protocol server inside the test process, with an in-memory cache as a ready-made
 * handler. FakeServer accepts on one thread and serves each connection on another: it answers the
 * preamble, reads frames, settles authentication itself and passes every other segment to the
 * handler. What arrived, was handled or ended is counted under mu_, and received_cv_ wakes the
 * tests that wait for it. MemoryCache answers requests from its maps and can be told to fail,
 * ignore or damage them; it has a lock of its own, which it releases before sending a reply.
 */
#include "tests/pbfake/fake_server.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <chrono>

#include "pkg/mnet/selfsigned.h"
#include "pkg/mnet/tls.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/frame_io.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbfake {
namespace {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

// The span only points into the string, so the string must stay alive and unchanged while the span
// is used.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Error Session::Send(uint32_t id, const google::protobuf::Message& payload, bool continues) {
  auto body = pb::EncodeSegment(id, payload, continues);
  if (!body) return body.error();
  return pb::WriteFrame(*conn_, *body);
}

// Writes the bytes as they are, with no segment or frame around them, so a handler can also put
// malformed data on the wire.
Error Session::SendBytes(std::string_view bytes) {
  auto written = conn_->WriteString(bytes);
  return written ? Error() : written.error();
}

// Empty for a segment without a payload, which therefore matches none of the request names.
std::string Received::type() const {
  if (!segment.has_payload()) return "";
  return std::string(pb::TypeNameOfURL(segment.payload().type_url()));
}

// Its definition stands in this source, so code that only includes the header cannot make one to
// pass to the constructor. Servers come from Start, while make_unique can still call the
// constructor.
struct FakeServer::Private {};

FakeServer::FakeServer(Private, FakeServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

Result<std::unique_ptr<FakeServer>> FakeServer::Start(FakeServerOptions options, Handler handler) {
  auto server = std::make_unique<FakeServer>(Private{}, std::move(options), std::move(handler));
  auto tcp = mnet::Listen("127.0.0.1:0");
  if (!tcp) return Fail(tcp.error());
  // Port 0 lets the system choose a free port, so the address must be read back from the listener
  // to be of use to a client.
  server->addr_ = (*tcp)->Addr();
  server->listener_ = *tcp;
  if (server->options_.tls) {
    auto pem = mnet::GenerateSelfSigned();
    if (!pem) return Fail(pem.error());
    auto cert = mnet::Certificate::FromPem(pem->cert_pem, pem->key_pem);
    if (!cert) return Fail(cert.error());
    mnet::TlsConfig config;
    config.certificates.push_back(*cert);
    auto tls = mnet::TlsContext::NewServer(config);
    if (!tls) return Fail(tls.error());
    server->cert_pem_ = pem->cert_pem;
    server->listener_ = mnet::NewTlsListener(*tcp, *tls);
  }
  // The thread starts last because AcceptLoop reads listener_ without a lock, and the TLS branch
  // may just have replaced it.
  server->accept_thread_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

// Closing the listener makes Accept fail, which ends the accept thread. Only after that join is
// conns_ final, so closing its members reaches every connection still listed and wakes the threads
// blocked reading from them.
FakeServer::~FakeServer() {
  listener_->Close();
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) c->Close();
  }
  // Threads may start more threads (a handler calling Spawn) until every one has been joined.
  for (;;) {
    {
      // The threads are taken out under the lock but joined without it, since a serving thread
      // needs mu_ to count its last segment and its end; joining with the lock held would
      // deadlock.
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

std::string FakeServer::Addr() const { return addr_; }

// Counts connections accepted since the start, including those that have ended.
int FakeServer::Connections() {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Returns false if the limit passes first. ended_ never goes down and also counts connections that
// failed the preamble, so n is a total since the start, not a number of new endings.
bool FakeServer::AwaitEnded(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return received_cv_.wait_for(lock, limit, [&] { return ended_ >= n; });
}

// Only the open connections are closed: their threads see the read fail and finish by themselves,
// while the listener stays open and a client can connect again. The counts and the received
// segments are kept.
void FakeServer::DropAll() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c->Close();
  conns_.clear();
}

// A segment is listed as soon as it is decoded, so it can appear here before its handler has run;
// AwaitReceived waits for the handling.
std::vector<Received> FakeServer::ReceivedSegments() {
  std::lock_guard lock(mu_);
  return received_;
}

// Raising the epoch keeps a segment that is still being handled out of the new count. If it was
// read in epoch 0 and the clear makes the epoch 1, its handler finishes, sees 0 against 1 and
// leaves handled_ at 0.
void FakeServer::ClearReceived() {
  std::lock_guard lock(mu_);
  received_.clear();
  handled_ = 0;
  ++received_epoch_;
}

// n counts segments handled since the last ClearReceived, authentication requests included.
bool FakeServer::AwaitReceived(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return received_cv_.wait_for(lock, limit, [&] { return handled_ >= n; });
}

// The destructor joins this thread too, so fn has to return once the connections are closed. It
// takes mu_, so the caller must not hold it.
void FakeServer::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(fn));
}

void FakeServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      (*conn)->Close();
      return;
    }
    // The number before the increment becomes the session's index: the first connection is 0, and
    // Connections then reports 1.
    auto session = std::make_shared<Session>(accepted_++, *conn);
    conns_.push_back(*conn);
    // The thread holds its own references to the session and the connection, so they survive
    // DropAll clearing conns_.
    threads_.emplace_back([this, session, c = *conn] { Serve(session, c); });
  }
}

// Reads a whole preamble, does not look at its content, and sends the answer set in the options.
// Any answer but kPreambleOK is still sent, but the false result makes Serve close the connection
// without reading a frame.
bool FakeServer::Greet(mnet::Conn& conn) {
  pb::Preamble preamble;
  if (mnet::ReadFull(conn, preamble)) return false;
  const pb::Preamble answer = pb::EncodePreambleReply(options_.preamble_answer);
  if (!conn.Write(answer)) return false;
  return options_.preamble_answer == pb::kPreambleOK;
}

// Runs until a frame cannot be read, a segment cannot be decoded or an authentication reply cannot
// be sent. Each way out passes the close and the count at the end, which AwaitEnded depends on.
void FakeServer::Serve(std::shared_ptr<Session> session, std::shared_ptr<mnet::Conn> conn) {
  if (Greet(*conn)) {
    std::string body;
    while (!pb::ReadFrame(*conn, pb::kMaxFrameSize, &body)) {
      Received r{session->index(), {}};
      if (pb::DecodeSegment(Bytes(body), &r.segment)) break;
      uint64_t epoch = 0;
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
        epoch = received_epoch_;
      }
      // Waiters are woken only once the segment has been handled: a test that waits for a
      // request and then uses what its hook recorded must not run ahead of the hook.
      auto handled = [&] {
        {
          std::lock_guard lock(mu_);
          if (epoch == received_epoch_) ++handled_;
        }
        received_cv_.notify_all();
      };
      // Authentication is settled here, so the handler never sees this request. With no token set
      // in the options any readable request passes. A refusal does not close the connection; the
      // loop reads on.
      if (r.type() == "Rpc.AuthRequest") {
        Rpc::AuthRequest request;
        Rpc::AuthResponse response;
        if (pb::UnpackPayload(r.segment, &request) ||
            (!options_.auth_token.empty() && request.token() != options_.auth_token)) {
          response.set_code(Rpc::AuthResponse::ERROR);
          response.set_details("bad token");
        }
        const bool sent = !session->Send(r.segment.id(), response);
        handled();
        if (!sent) break;
        continue;
      }
      // The handler runs on the thread that reads this connection, so while it blocks no further
      // segment is read from it.
      handler_(*session, r.segment);
      handled();
    }
  }
  conn->Close();
  {
    std::lock_guard lock(mu_);
    ++ended_;
  }
  received_cv_.notify_all();
}

// --- MemoryCache ---

namespace {

// These numbers are cast to the ReturnCode of whichever response is being sent, so they must fit
// the enum of every response type they are used with.
constexpr int kOK = 0;
constexpr int kError = 1;
constexpr int kKeyNotFound = 3;

template <class Message>
Message Unpacked(const Rpc::Segment& segment) {
  Message m;
  pb::UnpackPayload(segment, &m);
  return m;
}

// Sends a response whose only field of interest is its code.
template <class Response>
void Reply(Session& session, uint32_t id, int code) {
  Response response;
  response.set_code(static_cast<typename Response::ReturnCode>(code));
  session.Send(id, response);
}

}  // namespace

// The handler holds a bare pointer to this cache, which must therefore outlive the server that
// calls it.
Handler MemoryCache::AsHandler() {
  return [this](Session& session, const Rpc::Segment& segment) { Handle(session, segment); };
}

// The request is named by its full type, such as "CacheServer.GetRequest". The code applies to
// every request of that type until ClearCodes, not just to the next one.
void MemoryCache::SetCode(const std::string& request, int code) {
  std::lock_guard lock(mu_);
  codes_[request] = code;
}

void MemoryCache::ClearCodes() {
  std::lock_guard lock(mu_);
  codes_.clear();
  ignored_.clear();
}

// Such a request gets no reply while its connection stays open. An ignored PutRequest also opens
// no upload, so the chunks that follow it are dropped as well.
void MemoryCache::Ignore(const std::string& request) {
  std::lock_guard lock(mu_);
  ignored_.insert(request);
}

// The whole entry is replaced, so damage set for the key before is gone; call DamageChecksum after
// the value is stored.
void MemoryCache::Store(const std::string& ns, const std::string& key, std::string value,
                        uint64_t blob_hash, int64_t creation_ns) {
  std::lock_guard lock(mu_);
  entries_[ns][key] = Entry{std::move(value), blob_hash, creation_ns};
}

std::optional<std::string> MemoryCache::Value(const std::string& ns, const std::string& key) {
  std::lock_guard lock(mu_);
  auto n = entries_.find(ns);
  if (n == entries_.end()) return std::nullopt;
  auto e = n->second.find(key);
  if (e == n->second.end()) return std::nullopt;
  return e->second.value;
}

uint64_t MemoryCache::BlobHash(const std::string& ns, const std::string& key) {
  std::lock_guard lock(mu_);
  return entries_[ns][key].blob_hash;
}

// The offset must be the start of a piece as StreamGet cuts them: 0 for the one inside the
// response, then multiples of kMaxSegmentValueSize. An offset inside a piece damages nothing.
void MemoryCache::DamageChecksum(const std::string& ns, const std::string& key, uint64_t offset) {
  std::lock_guard lock(mu_);
  entries_[ns][key].damaged_piece = static_cast<int64_t>(offset);
}

std::string MemoryCache::LastPutError() {
  std::lock_guard lock(mu_);
  return last_put_error_;
}

void MemoryCache::Handle(Session& session, const Rpc::Segment& segment) {
  const std::string type =
      segment.has_payload() ? std::string(pb::TypeNameOfURL(segment.payload().type_url())) : "";
  // Chunks go first because they continue an upload whose fate was decided at its PutRequest;
  // forced codes and ignored types are not looked up for them.
  if (type == "Rpc.Chunk") return HandleChunk(session, segment);
  {
    std::lock_guard lock(mu_);
    if (ignored_.contains(type)) return;
  }
  HandleRequest(session, segment, type);
}

void MemoryCache::HandleRequest(Session& session, const Rpc::Segment& segment,
                                const std::string& type) {
  using namespace CacheServer;
  const uint32_t id = segment.id();
  std::optional<int> forced;
  {
    std::lock_guard lock(mu_);
    if (auto it = codes_.find(type); it != codes_.end()) forced = it->second;
  }

  if (type == "CacheServer.PutRequest") {
    auto request = Unpacked<PutRequest>(segment);
    // request.size() is the announced size of the whole value, not of the part carried here;
    // FinishPut compares the two at the end.
    Upload upload{request.nspace(),   request.key(),        request.size(),
                  request.blobhash(), request.creationns(), std::move(*request.mutable_value())};
    // A forced code is answered at once, yet an upload with more to come is still registered,
    // marked as refused. HandleChunk then takes in its chunks without a second reply.
    if (forced) {
      Reply<PutResponse>(session, id, *forced);
      upload.refused = true;
    }
    if (segment.continues()) {
      std::lock_guard lock(mu_);
      // Ids are told apart per connection, so two clients may use the same id at once without
      // mixing their uploads.
      uploads_[{session.index(), id}] = std::move(upload);
    } else if (!forced) {
      FinishPut(session, id, std::move(upload));
    }
    return;
  }
  if (forced) {
    // Every response's field 1 is its code; build the response by its name.
    const std::string response_name = type.substr(0, type.size() - 7) + "Response";
    // "CacheServer.GetRequest" loses its last 7 characters and becomes "CacheServer.GetResponse".
    // A type with no such response gets no answer.
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(response_name);
    if (!descriptor) return;
    std::unique_ptr<google::protobuf::Message> response(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    response->GetReflection()->SetEnumValue(response.get(), descriptor->FindFieldByNumber(1),
                                            *forced);
    session.Send(id, *response);
    return;
  }

  // The lock covers the look at entries_ only. Each branch lets go of it before sending, so a slow
  // client does not hold up the other connections.
  std::unique_lock lock(mu_);
  if (type == "CacheServer.HeadRequest" || type == "CacheServer.CheckRequest" ||
      type == "CacheServer.GetRequest" || type == "CacheServer.DeleteRequest") {
    // The four requests share their fields, so one message reads them all.
    HeadRequest request;
    request.ParseFromString(segment.payload().value());
    std::optional<Entry> entry;
    if (auto n = entries_.find(request.nspace()); n != entries_.end()) {
      if (auto e = n->second.find(request.key()); e != n->second.end()) {
        // A copy is taken so that the value can be sent after the lock is released, and so that a
        // delete can erase the original and still report that it was there.
        entry = e->second;
        if (type == "CacheServer.DeleteRequest") n->second.erase(e);
      }
    }
    lock.unlock();
    const int code = entry ? kOK : kKeyNotFound;
    if (type == "CacheServer.HeadRequest") {
      HeadResponse response;
      response.set_code(static_cast<HeadResponse::ReturnCode>(code));
      response.set_nspace(request.nspace());
      response.set_key(request.key());
      if (entry) {
        response.set_size(entry->value.size());
        response.set_blobhash(entry->blob_hash);
      }
      session.Send(id, response);
    } else if (type == "CacheServer.CheckRequest") {
      Reply<CheckResponse>(session, id, code);
    } else if (type == "CacheServer.DeleteRequest") {
      Reply<DeleteResponse>(session, id, code);
    } else if (!entry) {
      Reply<GetResponse>(session, id, code);
    } else if (entry->value.size() <= pb::kMaxSegmentValueSize) {
      StreamGet(session, id, request.nspace(), request.key(), std::move(*entry));
    } else if (server_) {
      // A value of several pieces is sent from a thread of its own, so that the connection's
      // thread goes on reading meanwhile. The lambda owns the entry and a reference to the
      // session, as both locals are gone by the time it runs.
      server_->Spawn([this, s = session.shared_from_this(), id, ns = request.nspace(),
                      key = request.key(), e = std::move(*entry)]() mutable {
        StreamGet(*s, id, std::move(ns), std::move(key), std::move(e));
      });
    }
  } else if (type == "CacheServer.DeleteNamespaceRequest") {
    auto request = Unpacked<DeleteNamespaceRequest>(segment);
    const int code = entries_.erase(request.nspace()) ? kOK : 2;
    lock.unlock();
    Reply<DeleteNamespaceResponse>(session, id, code);
  } else if (type == "CacheServer.ListNamespacesRequest") {
    auto request = Unpacked<ListNamespacesRequest>(segment);
    ListNamespacesResponse response;
    // The marker itself is left out, so a client pages by passing the last name it got: with a, b
    // and c stored, marker "a" and count 1 give b, and marker "b" then gives c.
    for (auto it = entries_.upper_bound(request.marker());
         it != entries_.end() && response.namespaces_size() < static_cast<int>(request.count());
         ++it) {
      response.add_namespaces(it->first);
    }
    lock.unlock();
    session.Send(id, response);
  } else if (type == "CacheServer.KeysSinceRequest") {
    auto request = Unpacked<KeysSinceRequest>(segment);
    std::vector<std::pair<int64_t, std::string>> keys;
    if (auto n = entries_.find(request.namespace_()); n != entries_.end()) {
      for (const auto& [key, entry] : n->second) {
        // Time and key are compared as a pair, so entries of equal time are not lost between
        // pages. After (5, "a"), the entries (5, "b") and (7, "a") follow, but (5, "a") does not.
        const auto pos = std::make_pair(entry.creation_ns, key);
        if (pos > std::make_pair(request.timestampns(), request.marker())) keys.push_back(pos);
      }
    }
    lock.unlock();
    // The map is ordered by key, not by time, so the sort must come before the count cuts the
    // list; otherwise a page could skip older entries.
    std::sort(keys.begin(), keys.end());
    KeysSinceResponse response;
    response.set_namespace_(request.namespace_());
    for (const auto& [ts, key] : keys) {
      if (response.keys_size() >= static_cast<int>(request.count())) break;
      response.add_keys(key);
      response.add_timestampnses(ts);
    }
    session.Send(id, response);
  } else if (type == "Rpc.InfoRequest") {
    lock.unlock();
    Rpc::InfoResponse response;
    response.set_info(R"({"agent_version":"fake","load":0})");
    session.Send(id, response);
  } else if (type == "CacheServer.PushRequest" || type == "CacheServer.PullRequest") {
    lock.unlock();
    const bool push = type == "CacheServer.PushRequest";
    // Three segments answer the request: two with "progress" that announce more to follow, then
    // "done", which ends the reply.
    for (int step = 0; step < 3; ++step) {
      const std::string detail =
          R"({"msg":")" + std::string(step < 2 ? "progress" : "done") + "\"}";
      if (push) {
        PushResponse response;
        response.set_detail(detail);
        session.Send(id, response, step < 2);
      } else {
        PullResponse response;
        response.set_detail(detail);
        session.Send(id, response, step < 2);
      }
    }
  } else if (type == "CacheServer.PutSourceRequest") {
    lock.unlock();
    Reply<PutSourceResponse>(session, id, kOK);
  } else if (type == "CacheServer.PutReferenceRequest") {
    lock.unlock();
    Reply<PutReferenceResponse>(session, id, kOK);
  } else {
    lock.unlock();
    Rpc::Error error;
    // A payload of an unknown type is told apart from a segment that has no payload at all.
    error.set_code(segment.has_payload() ? Rpc::Error::NOT_IMPLEMENTED : Rpc::Error::ERROR);
    session.Send(id, error);
  }
}

void MemoryCache::HandleChunk(Session& session, const Rpc::Segment& segment) {
  const std::pair<int, uint32_t> slot{session.index(), segment.id()};
  auto chunk = Unpacked<Rpc::Chunk>(segment);
  std::unique_lock lock(mu_);
  auto it = uploads_.find(slot);
  // No upload is open for this slot, for example because an earlier chunk failed and was answered.
  // The rest of that upload is dropped, so the client gets one reply.
  if (it == uploads_.end()) return;
  Upload& upload = it->second;
  std::string error;
  // Chunks must arrive in order and without gaps: after 10 bytes the next offset has to be 10. The
  // checksum is looked at only when the offset fits.
  if (chunk.offset() != upload.value.size()) {
    error =
        fmt::format("offset {} mismatch with size written {}", chunk.offset(), upload.value.size());
  } else if (pb::Crc32(chunk.value()) != chunk.checksum()) {
    error = fmt::format("checksum mismatch {} != {}", pb::Crc32(chunk.value()), chunk.checksum());
  }
  upload.value += chunk.value();
  // A hash in a chunk replaces the one from the request, so it may come with a later piece; 0
  // counts as not given.
  if (chunk.blobhash() != 0) upload.blob_hash = chunk.blobhash();
  if (error.empty() && segment.continues()) return;
  // upload refers into the map, so its content is moved out before the erase destroys it.
  Upload done = std::move(upload);
  uploads_.erase(it);
  if (!error.empty()) last_put_error_ = error;
  lock.unlock();
  if (done.refused) return;
  if (!error.empty()) return Reply<CacheServer::PutResponse>(session, segment.id(), kError);
  FinishPut(session, segment.id(), std::move(done));
}

// Catches an upload that ended too early or ran too long, which the checks on single chunks cannot
// see. A good one is stored before the reply goes out, so a client that has its answer can read
// the value at once.
void MemoryCache::FinishPut(Session& session, uint32_t id, Upload upload) {
  if (upload.value.size() != upload.size) {
    {
      std::lock_guard lock(mu_);
      last_put_error_ =
          fmt::format("size written {} is not as expected {}", upload.value.size(), upload.size);
    }
    return Reply<CacheServer::PutResponse>(session, id, kError);
  }
  {
    std::lock_guard lock(mu_);
    entries_[upload.ns][upload.key] =
        Entry{std::move(upload.value), upload.blob_hash, upload.creation_ns};
  }
  Reply<CacheServer::PutResponse>(session, id, kOK);
}

// Sends the first piece inside the GetResponse and the rest as chunks. With a piece limit of L and
// 2L + 5 bytes, the response carries L bytes, and chunks at L and 2L carry L and 5. An empty value
// is a single response with nothing to follow.
void MemoryCache::StreamGet(Session& session, uint32_t id, std::string ns, std::string key,
                            Entry entry) {
  const std::string& v = entry.value;
  const uint64_t size = v.size();
  const size_t first = std::min(v.size(), pb::kMaxSegmentValueSize);
  CacheServer::GetResponse response;
  response.set_nspace(ns);
  response.set_key(key);
  response.set_size(size);
  response.set_blobhash(entry.blob_hash);
  response.set_value(v.substr(0, first));
  // Flipping the lowest bit spoils the checksum while the data stays right, so what the client
  // meets is purely a checksum mismatch.
  response.set_checksum(pb::Crc32(response.value()) ^ (entry.damaged_piece == 0 ? 1 : 0));
  // A failed send ends the whole reply, here and in the loop, as the pieces after it would leave a
  // gap.
  if (session.Send(id, response, first < size)) return;
  for (uint64_t offset = first; offset < size; offset += pb::kMaxSegmentValueSize) {
    Rpc::Chunk chunk;
    pb::FillChunk(&chunk, offset, v.substr(offset, pb::kMaxSegmentValueSize), size,
                  entry.blob_hash);
    if (entry.damaged_piece == static_cast<int64_t>(offset)) {
      chunk.set_checksum(chunk.checksum() ^ 1);
    }
    if (session.Send(id, chunk, pb::PieceContinues(offset, chunk.value().size(), size))) return;
  }
}

}  // namespace vellicor::pbfake
