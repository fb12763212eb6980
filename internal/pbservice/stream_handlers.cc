// Get and put: the two handlers that move values between a client and the store, in pieces of
// at most 64 KiB (the first in the GetResponse or PutRequest, the rest as Rpc.Chunk segments).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "internal/config/config.h"
#include "internal/metrics/average_metric.h"
#include "internal/pbservice/reply.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mconc/select.h"
#include "pkg/mstrings/strings.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservice {

namespace {

using CacheServer::GetResponse;
using CacheServer::PutResponse;

constexpr size_t kPieceSize = pb::kMaxSegmentValueSize;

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

}  // namespace

bool StandardPBService::HandleGetRequest(const pbServiceRequest& r) {
  get_request_metrics_.requestsReceived->Add(1);
  // One place of buffer: the worker leaves its result and takes the next job at once instead of
  // waiting until this task runs. The pool reports its shutdown complete only after the job's
  // Send has returned, so a job that ran has left its result here by then.
  mconc::Chan<bool> result(1);
  concurrency::WorkerPoolJob job;
  job.Logger = r.logger;
  job.WorkFunction = [this, &logger = r.logger, &segment = r.segment, &payload = r.payload,
                      &conn = r.conn,
                      result] { result.Send(handleGetRequest(logger, segment, payload, conn)); };
  concurrency::WorkerPool& pool = r.conn.getWorkers();
  pool.AddJob(std::move(job));
  std::optional<bool> keep;
  // A pool that was stopped drops queued jobs unrun; the connection then ends anyway.
  if (mconc::Select(mconc::Recv(result, keep), mconc::On(pool.ShutdownCompleteChan())) != 0) {
    keep = result.TryRecv();
    if (!keep) return false;
  }
  return keep.value_or(false);
}

bool StandardPBService::handleGetRequest(const mlog::Logger& request_logger,
                                         const Rpc::Segment& segment,
                                         google::protobuf::Message& payload, pbServiceConn& conn) {
  const mconc::TimePoint start = clock_->Now();
  const auto& req = static_cast<const CacheServer::GetRequest&>(payload);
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
  auto reply = [&](int32_t code, uint64_t rsize, uint64_t rhash, uint32_t checksum, bool continues,
                   std::string_view piece = {}, std::shared_ptr<const void> owner = nullptr) {
    // Read only for the debug line: a clock reading is a fair part of what a held get costs.
    const bool debug = t.Enabled(mlog::Level::kDebug);
    const mconc::TimePoint sent = debug ? clock_->Now() : mconc::TimePoint();
    // Encoded before SendPiece returns: the thread's message serves its next reply, its text
    // fields keeping their room.
    thread_local GetResponse r;
    r.Clear();
    r.set_code(static_cast<GetResponse::ReturnCode>(code));
    r.set_nspace(req.nspace());
    r.set_key(req.key());
    r.set_size(rsize);
    r.set_checksum(checksum);
    r.set_blobhash(rhash);
    merrors::Error err = conn.SendPiece(segment.id(), r, GetResponse::kValueFieldNumber, piece,
                                        continues, std::move(owner));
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
  AtExit close_file{[&] { file->Close(); }};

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
  auto* held = size <= kPieceSize ? dynamic_cast<mcache::HeldReader*>(file.get()) : nullptr;
  if (held == nullptr) buf.reserve(kPieceSize);
  uint64_t offset = 0;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceSize, size - offset));
    std::string_view piece;
    merrors::Error read_err;
    if (held != nullptr) {
      piece = held->TakeRest();
      if (piece.size() != want) read_err = merrors::ErrEOF;
    } else {
      read_err = FillPiece(*file, buf, want);
      piece = buf;
    }
    const size_t n = piece.size();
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
          held != nullptr && n == size ? held->WholeChecksum() : pb::Crc32(piece);
      if (bad_hash) {
        // Nothing has gone out yet: the one reply still carries what was read.
        t.Set("error", GetResponse::ERROR, bad_hash);
        return reply(GetResponse::ERROR, size, blob_hash, checksum, false, piece);
      }
      t.Set("ok", GetResponse::OK);
      // A held value's reply may wait in the thread's batch: it keeps the store's bytes instead
      // of a copy of them.
      if (!reply(GetResponse::OK, size, blob_hash, checksum, !last, piece,
                 held != nullptr ? held->BytesOwner() : nullptr)) {
        return false;
      }
      if (last) return true;
    } else {
      if (bad_hash) return fail(GetResponse::ERROR, "error", bad_hash);
      Rpc::Chunk chunk;
      pb::FillChunkBeside(&chunk, offset, piece, size, blob_hash);
      merrors::Error err =
          conn.SendPiece(segment.id(), chunk, Rpc::Chunk::kValueFieldNumber, piece, !last);
      if (err)
        return fail(GetResponse::ERROR, "error", merrors::Errorf("send error: {}", err.Text()));
      if (last) return true;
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
  closed = true;
  if (merrors::Error err = file->CloseWithBlobHash(blob_hash)) {
    return reply(PutResponse::ERROR, "error",
                 merrors::Errorf("error closing local cacheFile: {}", err.Text()));
  }
  return reply(PutResponse::OK, "ok");
}

}  // namespace vellicor::pbservice
