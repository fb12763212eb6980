// Get and put: the two handlers that move values between a client and the store, in pieces of
// at most 64 KiB (the first in the GetResponse or PutRequest, the rest as Rpc.Chunk segments).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "internal/config/config.h"
#include "internal/metrics/average_metric.h"
#include "internal/pbservice/conn.h"
#include "internal/pbservice/reply.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/thread_spares.h"
#include "pkg/mio/io.h"
#include "pkg/mstrings/strings.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/piece_checksums.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservice {

namespace {

using CacheServer::GetResponse;
using CacheServer::PutResponse;

constexpr size_t kPieceSize = pb::kMaxSegmentValueSize;

// The message of a get's reply, whose names keep their room from one reply to the next; names
// longer than a few KiB are not kept.
struct GetReplySpare {
  using Type = GetResponse;
  static constexpr size_t kMaxBytes = 4096;
  static size_t Bytes(const GetResponse& r) { return r.nspace().capacity() + r.key().capacity(); }
};

int64_t ElapsedMs(mconc::Clock& clock, mconc::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Since(start)).count();
}

// Runs `fn` when the scope ends, whatever the way out.
template <class F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// Reads into `buf` (whose capacity is reused) until it holds `want` bytes or the entry fails or
// ends; the error is set only when fewer than `want` bytes came.
merrors::Error FillPiece(mcache::File& file, std::string& buf, size_t want) {
  merrors::Error err;
  buf.resize_and_overwrite(want, [&](char* p, size_t) {
    size_t n = 0;
    while (n < want) {
      auto got = file.Read({reinterpret_cast<uint8_t*>(p) + n, want - n});
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) {
        err = merrors::ErrUnexpectedEOF;  // a reader that makes no progress would spin
        break;
      }
      n += *got;
    }
    return n;
  });
  return err;
}

// How the pieces of a stored value go out. With the CRC-32s that its put kept beside it, each
// piece goes from the file's descriptor to a plain socket with its kept checksum, never read
// here (through TLS, or when the blob hash is checked on the way, it is read but not checksummed
// again): a piece damaged on the disk then fails its check at the client. Without them (a value
// stored before they were kept, a record that is not this value's, any handle but a stored
// file's) each piece is read and its checksum worked out from what was read.
struct ValuePieces {
  mio::SendableFile* file = nullptr;  // set while pieces go from its descriptor
  int fd = -1;
  std::vector<uint32_t> crcs;  // one per piece; empty: none kept

  static ValuePieces Of(mcache::File& file, uint64_t size, uint64_t blob_hash, bool read_bytes,
                        pbServiceConn& conn) {
    ValuePieces p;
    // The put of a value of one piece keeps nothing: it goes out from memory or in one read.
    if (size <= kPieceSize) return p;
    // Only a plain socket takes a file's bytes unread; through TLS they are read here anyway.
    read_bytes = read_bytes || conn.conn().PlainSocket() == nullptr;
    auto* sendable = dynamic_cast<mio::SendableFile*>(&file);
    if (sendable == nullptr) return p;
    p.crcs = pb::PieceChecksums::Parse(file.KeptBeside(), size, blob_hash);
    if (!p.crcs.empty() && !read_bytes) p.fd = sendable->SendFd();
    if (p.fd >= 0) p.file = sendable;
    return p;
  }
  bool FromFile() const { return fd >= 0; }
  uint32_t Checksum(uint64_t offset, std::string_view read) const {
    return crcs.empty() ? pb::Crc32(read) : crcs[offset / kPieceSize];
  }
  // Sends the piece [offset, offset + size) in `payload`'s bytes field `field`: from the file,
  // or the bytes `read`.
  merrors::Error Send(pbServiceConn& conn, uint32_t id, const google::protobuf::Message& payload,
                      int field, uint64_t offset, size_t size, std::string_view read,
                      bool continues, std::shared_ptr<const void> owner = nullptr) const {
    if (!FromFile()) return conn.SendPiece(id, payload, field, read, continues, std::move(owner));
    merrors::Error err =
        conn.SendFilePiece(id, payload, field, fd, static_cast<int64_t>(offset), size, continues);
    if (!err) file->Sent(static_cast<int64_t>(size));
    return err;
  }
};

// Value files that parked gets of every connection keep open (ReplyBounds::parked_open_files).
std::atomic<int64_t> parked_open_files{0};

}  // namespace

// The end of a request whose handler returned while it waited parked, as the request's own task
// would have ended it: a failed one closes the connection once what it sent has gone out.
struct ParkedEnd {
  static void Finish(pbServiceConn& conn, bool keep, const mconc::Event& shutdown) {
    if (!keep) {
      conn.AwaitWritten();
      conn.conn().Close();
    }
    if (shutdown.IsSet()) conn.AwaitWritten();
    conn.holds()->EndOp();  // last touch: the connection may end once its count has gone
  }
};

// A get parked before it opened its value: what its turn needs of the request, kept by the
// park.
struct StandardPBService::ParkedGet {
  StandardPBService& service;
  pbServiceConn& conn;
  mlog::Logger logger;
  Rpc::Segment segment;
  CacheServer::GetRequest request;

  bool Step() {
    conn.holds()->ParkedOps(-1);
    const bool keep = !conn.Broken() &&
                      service.handleGetRequest(logger, segment, request, conn, /*resumed=*/true);
    ParkedEnd::Finish(conn, keep, service.shutdown_);
    return true;
  }
};

// The rest of a value whose first piece has gone out, parked while the connection's replies are
// backed up. It keeps its file open while the process's ReplyBounds::parked_open_files allow;
// past that it closes it and opens the entry again when its turn comes, going on only when the
// entry is still the version whose first piece went out (its size and blob hash).
struct StandardPBService::GetStream {
  StandardPBService& service;
  pbServiceConn& conn;
  mlog::Logger logger;
  uint32_t id = 0;
  std::string nspace;
  std::string key;
  std::unique_ptr<mcache::File> file;  // null while closed for the wait
  bool counted_open = false;           // counted in parked_open_files
  uint64_t size = 0;
  uint64_t blob_hash = 0;
  uint64_t offset = 0;  // of the next piece
  std::unique_ptr<mcache::ModifiedXXH64Hasher> digest;
  std::string buf;
  ValuePieces pieces;

  // The request's end, counted as the get's handler would have: OK when the value went out
  // whole, else ERROR.
  void End(bool keep, bool whole) {
    const int32_t code = whole ? GetResponse::OK : GetResponse::ERROR;
    if (logger.Enabled(mlog::Level::kDebug)) {
      logger.Debug("handled getRequest", mlog::String("status", whole ? "ok" : "error"),
                   mlog::Int("status_code", code), mlog::Uint("size", size),
                   mlog::Uint("blob_hash", blob_hash));
    }
    conn.RequestCounter(*service.metric_requests_, "get", code).Add(1);
    ParkedEnd::Finish(conn, keep, service.shutdown_);
  }

  ~GetStream() {
    if (counted_open) parked_open_files.fetch_sub(1, std::memory_order_relaxed);
    if (file) file->Close();
  }

  // Keeps or closes the file for the wait; the piece buffer goes, so that the values waiting for
  // their turns hold none.
  void Parking() {
    std::string().swap(buf);
    const int64_t limit = ReplyBounds::Process().parked_open_files;
    if (parked_open_files.fetch_add(1, std::memory_order_relaxed) < limit) {
      counted_open = true;
      return;
    }
    parked_open_files.fetch_sub(1, std::memory_order_relaxed);
    file->Close();
    file.reset();
    pieces = {};
  }

  // An error reply that ends the stream; false: the connection closes.
  bool Fail(std::string_view why) {
    GetResponse r;
    r.set_code(GetResponse::ERROR);
    r.set_nspace(nspace);
    r.set_key(key);
    logger.Debug("parked get ended", mlog::String("error", why));
    return !conn.SendPiece(id, r, GetResponse::kValueFieldNumber, {}, false);
  }

  // Opens the entry again and skips what has gone out; an error text when it cannot go on.
  std::string Reopen() {
    auto opened = service.cache_->OpenWithoutUpdatingAccessTime(nspace, key);
    if (!opened) return "value gone while its reply waited";
    file = std::move(*opened);
    auto hash = file->BlobHash();
    if (file->ExpectedSize() != static_cast<int64_t>(size) || !hash || *hash != blob_hash) {
      return "value changed while its reply waited";
    }
    pieces = ValuePieces::Of(*file, size, blob_hash, digest != nullptr, conn);
    if (pieces.FromFile()) return {};  // sent from where it is: nothing to skip
    for (uint64_t skipped = 0; skipped < offset;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceSize, offset - skipped));
      if (FillPiece(*file, buf, want)) return "value shorter than it was";
      skipped += want;
    }
    return {};
  }

  // Parks the rest of a value whose piece before `offset` has gone out; true (the request goes
  // on parked).
  static bool ParkRest(StandardPBService& service, pbServiceConn& conn, const mlog::Logger& logger,
                       uint32_t id, const CacheServer::GetRequest& req,
                       std::unique_ptr<mcache::File> file, uint64_t size, uint64_t blob_hash,
                       uint64_t offset, std::unique_ptr<mcache::ModifiedXXH64Hasher> digest,
                       std::string buf, ValuePieces pieces) {
    std::shared_ptr<GetStream> stream(new GetStream{
        service, conn, logger, id, req.nspace(), req.key(), std::move(file), false, size, blob_hash,
        offset, std::move(digest), std::move(buf), std::move(pieces)});
    stream->Parking();
    conn.holds()->HoldOp();
    conn.Park([stream] { return stream->Step(); }, /*under_way=*/true);
    return true;
  }

  // Its turn: sends pieces until the value is whole (true), or parks again (false).
  bool Step() {
    const pbServiceConn::ParkableScope parkable;
    if (counted_open) {
      counted_open = false;
      parked_open_files.fetch_sub(1, std::memory_order_relaxed);
    }
    // The reply can never be completed: the request ends, and with it the connection.
    if (conn.Broken()) {
      End(false, false);
      return true;
    }
    if (!file) {
      if (std::string why = Reopen(); !why.empty()) {
        End(Fail(why), false);
        return true;
      }
    }
    for (size_t sent = 0, n = 0;; sent += n) {
      if (conn.TurnOver(sent)) {
        Parking();
        return false;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceSize, size - offset));
      if (pieces.FromFile()) {
        buf.clear();
      } else if (merrors::Error read_err = FillPiece(*file, buf, want)) {
        End(Fail("read error: " + read_err.Text()), false);
        return true;
      }
      n = pieces.FromFile() ? want : buf.size();
      if (digest) digest->Write(mstrings::AsBytes(buf));
      service.cache_metrics_.BytesOut->Add(static_cast<double>(n));
      const bool last = offset + n >= size;
      if (last && digest && digest->Sum64() != blob_hash) {
        End(Fail("blob hash mismatch"), false);
        return true;
      }
      Rpc::Chunk chunk;
      pb::FillChunkHead(&chunk, offset, n, pieces.Checksum(offset, buf), size, blob_hash);
      if (merrors::Error err =
              pieces.Send(conn, id, chunk, Rpc::Chunk::kValueFieldNumber, offset, n, buf, !last)) {
        logNetworkError(logger, "sendResponse error", err);
        End(false, false);
        return true;
      }
      offset += n;
      if (last) {
        End(true, true);
        return true;
      }
    }
  }
};

bool StandardPBService::handleGetRequest(const mlog::Logger& request_logger,
                                         const Rpc::Segment& segment,
                                         google::protobuf::Message& payload, pbServiceConn& conn,
                                         bool resumed) {
  const auto& req = static_cast<const CacheServer::GetRequest&>(payload);
  // A get that would only wait for the peer parks before it opens anything: behind the gets
  // parked before it, or while the replies are backed up. Not one whose frames continue: a
  // streamed request's end belongs to its own task.
  if (!resumed && !segment.continues() && conn.holds() != nullptr &&
      (conn.HasParked() || conn.StillBacklogged())) {
    auto parked = std::make_shared<ParkedGet>(
        ParkedGet{*this, conn, request_logger, Rpc::Segment(), CacheServer::GetRequest(req)});
    parked->segment.set_id(segment.id());
    conn.holds()->HoldOp();
    conn.holds()->ParkedOps(1);
    conn.Park([parked] { return parked->Step(); }, /*under_way=*/false);
    return true;
  }
  const pbServiceConn::ParkableScope parkable;
  const mconc::TimePoint start = clock_->Now();
  ReplyTemplate t(*this, conn, segment, request_logger, req.nspace(), req.key(), "get",
                  "handled getRequest");
  get_request_metrics_.requestsStarted->Add(1);
  uint64_t size = 0;
  uint64_t blob_hash = 0;
  // Declared after the template, so it runs first: the outcome line gets these fields.
  AtExit outcome{[&] {
    const int64_t elapsed = ElapsedMs(*clock_, start);
    if (t.Enabled(mlog::Level::kDebug)) {
      t.extra_fields().push_back(mlog::Uint("size", size));
      t.extra_fields().push_back(mlog::Uint("blob_hash", blob_hash));
      t.extra_fields().push_back(mlog::Int("elapsed_ms", elapsed));
    }
    get_request_metrics_.requestTimeMsMetric->AddSample(
        static_cast<int32_t>(std::clamp<int64_t>(elapsed, 0, std::numeric_limits<int32_t>::max())));
  }};

  // One buffer for the whole stream of a value read from a file; each piece is written from it,
  // behind the encoded head of its message, before the next read overwrites it.
  std::string buf;

  // The reply step: one GetResponse carrying `piece`; false when it could not be encoded or
  // written.
  // Set once the value is open: where its pieces come from.
  ValuePieces pieces;
  auto reply = [&](int32_t code, uint64_t rsize, uint64_t rhash, uint32_t checksum, bool continues,
                   std::string_view piece = {}, std::shared_ptr<const void> owner = nullptr,
                   size_t piece_size = 0) {
    // Read only for the debug line: a clock reading is a fair part of what a held get costs.
    const bool debug = t.Enabled(mlog::Level::kDebug);
    const mconc::TimePoint sent = debug ? clock_->Now() : mconc::TimePoint();
    // Encoded before SendPiece returns: the thread's message serves its next reply, its text
    // fields keeping their room.
    const mconc::ThreadSpare<GetReplySpare>::Lease lease;
    GetResponse& r = *lease;
    r.Clear();
    r.set_code(static_cast<GetResponse::ReturnCode>(code));
    r.set_nspace(req.nspace());
    r.set_key(req.key());
    r.set_size(rsize);
    r.set_checksum(checksum);
    r.set_blobhash(rhash);
    merrors::Error err = piece_size > 0
                             ? pieces.Send(conn, segment.id(), r, GetResponse::kValueFieldNumber, 0,
                                           piece_size, piece, continues, std::move(owner))
                             : conn.SendPiece(segment.id(), r, GetResponse::kValueFieldNumber,
                                              piece, continues, std::move(owner));
    if (debug) {
      t.logger().Debug("sendResponse sent", mlog::Int("elapsed_ms", ElapsedMs(*clock_, sent)));
    }
    if (err) {
      logNetworkError(t.logger(), "sendResponse error", err);
      return false;
    }
    return true;
  };
  // A reply without value, for every failure; a stream under way ends with it.
  auto fail = [&](int32_t code, std::string status, merrors::Error err = {}) {
    t.Set(std::move(status), code, std::move(err));
    return reply(code, 0, 0, 0, false);
  };

  if (t.Denied(req.nspace())) return fail(GetResponse::DENIED, "denied");

  auto opened = cache_->Open(req.nspace(), req.key());
  if (!opened) {
    if (merrors::Is(opened.error(), merrors::ErrNotExist)) {
      cache_metrics_.Misses->Add(1);
      return fail(GetResponse::KEY_NOT_FOUND, "key not found");
    }
    t.logger().Error("get error", mlog::Err(opened.error()));
    return fail(GetResponse::ERROR, "error",
                merrors::Errorf("cache.open: {}", opened.error().Text()));
  }
  cache_metrics_.Hits->Add(1);
  std::unique_ptr<mcache::File> file = std::move(*opened);
  AtExit close_file{[&] {
    if (file) file->Close();
  }};

  const int64_t expected = file->ExpectedSize();
  if (expected < 0) {
    return fail(GetResponse::ERROR, "error", merrors::New("cache.open error; no size information"));
  }
  size = static_cast<uint64_t>(expected);
  auto hash = file->BlobHash();
  if (!hash) {
    t.logger().Error("get blob hash error", mlog::Err(hash.error()));
    return fail(GetResponse::ERROR, "error",
                merrors::Errorf("content.BlobHash: {}", hash.error().Text()));
  }
  blob_hash = *hash;

  std::unique_ptr<mcache::ModifiedXXH64Hasher> digest;
  if (agent_cfg_->ProtobufBlobHashValidateGets && blob_hash != 0) {
    digest = mcache::NewModifiedXXH64Hasher();
  }
  // The digest is compared once the last byte has been read, before the piece that completes
  // the value goes out, so that a mismatch can still replace that piece.
  auto mismatch = [&]() -> merrors::Error {
    if (!digest || digest->Sum64() == blob_hash) return {};
    return merrors::Errorf("blob hash mismatch; read {:x} does not match recorded {:x}",
                           digest->Sum64(), blob_hash);
  };

  // A value the store holds in memory, whole and in one piece, goes out straight from the
  // store's bytes; any other is read piece by piece into `buf`.
  mcache::HeldReader* held = size <= kPieceSize ? file->Held() : nullptr;
  if (held == nullptr) pieces = ValuePieces::Of(*file, size, blob_hash, digest != nullptr, conn);
  if (held == nullptr && !pieces.FromFile()) buf.reserve(kPieceSize);
  uint64_t offset = 0;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceSize, size - offset));
    std::string_view piece;
    merrors::Error read_err;
    if (held != nullptr) {
      piece = held->TakeRest();
      if (piece.size() != want) read_err = merrors::ErrEOF;
    } else if (!pieces.FromFile()) {
      read_err = FillPiece(*file, buf, want);
      piece = buf;
    }
    const size_t n = pieces.FromFile() ? want : piece.size();
    if (digest) digest->Write(mstrings::AsBytes(piece));
    cache_metrics_.BytesOut->Add(static_cast<double>(n));
    if (read_err) {
      // The value cannot be completed (a reader that followed a writer which gave up, or a
      // failing read): whatever was sent so far is ended by an ERROR reply without value.
      if (merrors::Is(read_err, merrors::ErrEOF)) {
        return fail(
            GetResponse::ERROR, "error",
            merrors::Errorf("read error: value ended after {} of {} bytes", offset + n, size));
      }
      return fail(GetResponse::ERROR, "error", merrors::Errorf("read error: {}", read_err.Text()));
    }
    const uint64_t next = offset + n;
    const bool last = next >= size;
    merrors::Error bad_hash = last ? mismatch() : merrors::Error();
    if (offset == 0) {
      // A held value is its one piece, and the store knows its checksum already.
      const uint32_t checksum =
          held != nullptr && n == size ? held->WholeChecksum() : pieces.Checksum(0, piece);
      if (bad_hash) {
        // Nothing has gone out yet: the one reply still carries what was read.
        t.Set("error", GetResponse::ERROR, bad_hash);
        return reply(GetResponse::ERROR, size, blob_hash, checksum, false, piece);
      }
      t.Set("ok", GetResponse::OK);
      // A held value's reply may wait in the thread's batch: it keeps the store's bytes instead
      // of a copy of them.
      if (!reply(GetResponse::OK, size, blob_hash, checksum, !last, piece,
                 held != nullptr ? held->BytesOwner() : nullptr, pieces.FromFile() ? n : 0)) {
        return false;
      }
      if (last) return true;
      if (conn.holds() != nullptr && !segment.continues() && conn.TurnOver(next)) {
        t.HandOver();
        return GetStream::ParkRest(*this, conn, request_logger, segment.id(), req, std::move(file),
                                   size, blob_hash, next, std::move(digest), std::move(buf),
                                   std::move(pieces));
      }
    } else {
      if (bad_hash) return fail(GetResponse::ERROR, "error", bad_hash);
      Rpc::Chunk chunk;
      pb::FillChunkHead(&chunk, offset, n, pieces.Checksum(offset, piece), size, blob_hash);
      merrors::Error err = pieces.Send(conn, segment.id(), chunk, Rpc::Chunk::kValueFieldNumber,
                                       offset, n, piece, !last);
      if (err)
        return fail(GetResponse::ERROR, "error", merrors::Errorf("send error: {}", err.Text()));
      if (last) return true;
      if (conn.holds() != nullptr && !segment.continues() && conn.TurnOver(next)) {
        t.HandOver();
        return GetStream::ParkRest(*this, conn, request_logger, segment.id(), req, std::move(file),
                                   size, blob_hash, next, std::move(digest), std::move(buf),
                                   std::move(pieces));
      }
    }
    offset = next;
  }
}

bool StandardPBService::HandlePutRequest(const pbServiceRequest& r) {
  const auto& req = static_cast<const CacheServer::PutRequest&>(r.payload);
  uint64_t blob_hash = req.blobhash();
  ReplyTemplate t(*this, r.conn, r.segment,
                  r.logger.With(mlog::String("namespace", req.nspace()),
                                mlog::String("key", req.key()), mlog::Uint("size", req.size())),
                  "put", "handled putRequest");
  t.logger().Debug("received putRequest", mlog::Uint("initial blob hash received", blob_hash));
  AtExit final_hash{
      [&] { t.leading_fields().push_back(mlog::Uint("final blob hash", blob_hash)); }};

  std::unique_ptr<mcache::File> file;
  bool closed = false;  // the entry's fate is settled by CloseWithBlobHash
  bool keep_connection = true;
  auto reply = [&](int32_t code, std::string status, merrors::Error err = {}) {
    // Every way out but a successful close gives the writer up before the client hears of it,
    // so that an ERROR reply never leaves an entry behind (even one whose bytes all arrived).
    if (file && !closed) file->Abandon();
    t.Set(std::move(status), code, std::move(err));
    PutResponse r;
    r.set_code(static_cast<PutResponse::ReturnCode>(code));
    t.Reply(r);
    const bool written = t.Finish();
    return written && keep_connection;
  };

  if (t.Denied(req.nspace())) return reply(PutResponse::DENIED, "denied");

  // A size the store would read as negative ("no declared size") cannot be honoured.
  if (req.size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return reply(PutResponse::ERROR, "error",
                 merrors::Errorf("size {} is out of range", req.size()));
  }
  const mtime::Time creation = req.creationns() != 0 ? mtime::Time::FromUnix(0, req.creationns())
                                                     : mtime::Time::FromUnix(req.creation(), 0);
  const mtime::Time expiration = req.expirationns() != 0
                                     ? mtime::Time::FromUnix(0, req.expirationns())
                                     : mtime::Time::FromUnix(req.expiration(), 0);
  const uint8_t retention = static_cast<uint8_t>(std::min<uint32_t>(req.retention(), 255));

  auto created = cache_->Create(req.nspace(), req.key(),
                                {.creation = creation,
                                 .expiration = expiration,
                                 .retention = retention,
                                 .rank = r.conn.rank(),
                                 .size = static_cast<int64_t>(req.size()),
                                 .blob_hash = blob_hash},
                                nullptr, nullptr);
  if (!created) {
    const merrors::Error& err = created.error();
    const bool superceded = err == merrors::ErrExist;
    return reply(superceded ? PutResponse::SUPERCEDED : PutResponse::ERROR,
                 superceded ? "superceded" : "error",
                 merrors::Errorf("cache.create error: {}", err.Text()));
  }
  file = std::move(*created);

  auto write = [&](std::string_view value) -> merrors::Error {
    auto n = file->Write(mstrings::AsBytes(value));
    if (!n) return merrors::Errorf("error writing to local cacheFile: {}", n.error().Text());
    cache_metrics_.BytesIn->Add(static_cast<double>(*n));
    return {};
  };
  if (merrors::Error err = write(req.value())) return reply(PutResponse::ERROR, "error", err);
  uint64_t size_written = req.value().size();
  // The pieces' checksums, kept beside a value of more than one piece so that its gets send it
  // unread; those of the chunks checked below cost nothing more.
  std::optional<pb::PieceChecksums> sums;
  if (req.size() > kPieceSize) {
    sums.emplace();
    sums->Add(req.value());
  }

  if (!r.segment.continues() || r.stream == nullptr) {
    closed = true;
    if (merrors::Error err = file->CloseWithBlobHash(blob_hash)) {
      return reply(PutResponse::ERROR, "error",
                   merrors::Errorf("content.CloseWithBlobHash error: {}", err.Text()));
    }
    return reply(PutResponse::OK, "ok");
  }

  const std::string chunk_url = pb::TypeURL(Rpc::Chunk());
  for (;;) {
    bool closed = false;
    std::optional<std::shared_ptr<const Rpc::Segment>> next = r.stream->TryRecv(&closed);
    // A put waiting for its next piece when the service stops would hold the stop up for as
    // long as its client pleases: it is given up at once.
    if (!next && !closed &&
        mconc::Select(mconc::Recv(*r.stream, next), mconc::On(r.shutdown)) == 1) {
      return reply(PutResponse::ERROR, "error",
                   merrors::New("shutting down while waiting for the next piece"));
    }
    if (!next) break;  // the stream ended before its last piece
    const Rpc::Segment& seg = **next;
    if (seg.payload().type_url() != chunk_url) {
      keep_connection = false;
      return reply(
          PutResponse::ERROR, "error",
          merrors::Errorf("unexpected segment payload type: {}", seg.payload().type_url()));
    }
    // The piece is written from the segment's own bytes, not from a copy in a Chunk.
    Rpc::Chunk scratch;
    pb::ChunkView chunk;
    if (merrors::Error err = pb::UnpackChunkView(seg, &scratch, &chunk)) {
      return reply(PutResponse::ERROR, "error",
                   merrors::Errorf("error unmarshaling payload: {}", err.Text()));
    }
    if (chunk.blob_hash != 0) {
      blob_hash = chunk.blob_hash;
      t.logger().Debug("putRequest got the last chunk with a blob hash",
                       mlog::Uint("blob hash received", blob_hash));
    }
    if (chunk.offset != size_written) {
      return reply(
          PutResponse::ERROR, "error",
          merrors::Errorf("offset {} mismatch with size written {}", chunk.offset, size_written));
    }
    if (const uint32_t crc = pb::Crc32(chunk.value); crc != chunk.checksum) {
      return reply(PutResponse::ERROR, "error",
                   merrors::Errorf("checksum mismatch {} != {}", crc, chunk.checksum));
    }
    if (merrors::Error err = write(chunk.value)) return reply(PutResponse::ERROR, "error", err);
    if (sums) sums->Add(chunk.value, chunk.checksum);
    size_written += chunk.value.size();
    if (!seg.continues()) break;
  }

  if (size_written != req.size()) {
    return reply(
        PutResponse::ERROR, "error",
        merrors::Errorf("size written {} is not as expected {}", size_written, req.size()));
  }
  t.logger().Debug("putRequest closing cache file",
                   mlog::Uint("final blob hash used with close", blob_hash));
  if (sums) {
    // Without them the value is served all the same, its checksums worked out as it is read.
    if (merrors::Error err = file->KeepBeside(sums->Record(size_written, blob_hash))) {
      t.logger().Debug("piece checksums not kept", mlog::Err(err));
    }
  }
  closed = true;
  if (merrors::Error err = file->CloseWithBlobHash(blob_hash)) {
    return reply(PutResponse::ERROR, "error",
                 merrors::Errorf("error closing local cacheFile: {}", err.Text()));
  }
  return reply(PutResponse::OK, "ok");
}

}  // namespace vellicor::pbservice
