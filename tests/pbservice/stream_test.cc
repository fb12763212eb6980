// Get and put streaming: the piece layout both ways, the put's and the get's outcomes, and the
// bound that a connection's get pool puts on concurrent gets.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mio/read_all.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/piece_checksums.h"
#include "tests/pbservice/fixture.h"
#include "tests/pbservice/replication_util.h"

namespace vellicor::pbservicetest {
namespace {

using CacheServer::GetResponse;
using CacheServer::PutResponse;

constexpr size_t kPiece = 65536;
constexpr uint32_t kId = 7;

// Bytes that differ from piece to piece, so that a misplaced piece shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 16));
  return s;
}

// The pieces a value of `size` bytes travels in: (offset, length); one empty piece for 0.
std::vector<std::pair<uint64_t, size_t>> Layout(uint64_t size) {
  std::vector<std::pair<uint64_t, size_t>> pieces;
  uint64_t offset = 0;
  do {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kPiece, size - offset));
    pieces.emplace_back(offset, len);
    offset += len;
  } while (offset < size);
  return pieces;
}

const mtime::Time kStoredCreation = mtime::Time::FromUnix(1700000000, 0);

// A writer for ns/key. With `final_content` it carries a content check (readers follow it).
merrors::Result<std::unique_ptr<mcache::File>> Writer(Fixture& f, std::string_view key,
                                                      int64_t size, uint64_t blob_hash,
                                                      const std::string* final_content = nullptr) {
  std::unique_ptr<mcache::Hasher> hasher;
  std::function<std::string()> expected;
  if (final_content) {
    hasher = mcache::NewModifiedXXH64Hasher();
    expected = [digest = fmt::format("{:016x}", mcache::ModifiedXXH64(*final_content))] {
      return digest;
    };
  }
  return f.cache().Create("ns", key, kStoredCreation, mtime::Time::FromUnix(0, 0), 0, 0, size,
                          std::move(hasher), std::move(expected), blob_hash);
}

void Store(Fixture& f, std::string_view key, const std::string& value, uint64_t blob_hash) {
  auto w = Writer(f, key, static_cast<int64_t>(value.size()), blob_hash);
  ASSERT_TRUE(w) << w.error().Text();
  if (!value.empty()) {
    ASSERT_TRUE((*w)->Write(Bytes(value)));
  }
  ASSERT_FALSE((*w)->Close());
}

std::optional<mcache::DbEntry> Entry(Fixture& f, std::string_view key) {
  auto e = f.cache().FenwixEntry("ns", key);
  EXPECT_TRUE(e) << e.error().Text();
  return e ? *e : std::nullopt;
}

// The tracking record of ns/key, a default one when there is none.
mcache::DbEntry Record(Fixture& f, std::string_view key) {
  return Entry(f, key).value_or(mcache::DbEntry{});
}

CacheServer::PutRequest PutReq(std::string_view key, uint64_t size, std::string first,
                               uint64_t blob_hash) {
  CacheServer::PutRequest r;
  r.set_nspace("ns");
  r.set_key(std::string(key));
  r.set_size(size);
  r.set_checksum(pb::Crc32(first));
  r.set_value(std::move(first));
  r.set_blobhash(blob_hash);
  r.set_creation(1800000000);
  return r;
}

Rpc::Chunk ChunkOf(const std::string& value, uint64_t offset, size_t len, uint64_t blob_hash) {
  Rpc::Chunk c;
  pb::FillChunk(&c, offset, value.substr(offset, len), value.size(), blob_hash);
  return c;
}

// Sends `value` as a put in the client's layout: the PutRequest with the first piece (and the
// placeholder blob hash when more follow), then one Chunk per further piece.
void SendPut(RawClient& raw, std::string_view key, const std::string& value, uint64_t blob_hash) {
  const auto pieces = Layout(value.size());
  const bool streamed = pieces.size() > 1;
  ASSERT_FALSE(raw.Send(kId,
                        PutReq(key, value.size(), value.substr(0, pieces[0].second),
                               streamed ? pb::kStreamedPutBlobHash : blob_hash),
                        streamed));
  for (size_t i = 1; i < pieces.size(); ++i) {
    const auto [offset, len] = pieces[i];
    ASSERT_FALSE(raw.Send(kId, ChunkOf(value, offset, len, blob_hash), i + 1 < pieces.size()));
  }
}

template <class M>
M ReadReply(RawClient& raw, bool* continues = nullptr) {
  auto seg = raw.Read();
  EXPECT_TRUE(seg) << seg.error().Text();
  M m;
  if (!seg) return m;
  EXPECT_EQ(seg->id(), kId);
  EXPECT_TRUE(seg->payload().UnpackTo(&m)) << seg->payload().type_url();
  if (continues) *continues = seg->continues();
  return m;
}

// The next frame on the connection answers a head of ns/key sent now: nothing else of the
// earlier request is still under way, and the connection serves.
void ExpectServesNext(RawClient& raw, std::string_view key) {
  CacheServer::HeadRequest head;
  head.set_nspace("ns");
  head.set_key(std::string(key));
  ASSERT_FALSE(raw.Send(kId + 1, head));
  uint32_t id = 0;
  auto reply = raw.ReadAs<CacheServer::HeadResponse>(&id);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(id, kId + 1);
}

// Checks the frames of a get of `value` (recorded blob hash `blob_hash`) one by one.
void ExpectGetLayout(RawClient& raw, std::string_view key, const std::string& value,
                     uint64_t blob_hash) {
  const auto pieces = Layout(value.size());
  bool continues = false;
  const auto first = ReadReply<GetResponse>(raw, &continues);
  EXPECT_EQ(first.code(), GetResponse::OK);
  EXPECT_EQ(first.nspace(), "ns");
  EXPECT_EQ(first.key(), key);
  EXPECT_EQ(first.size(), value.size());
  EXPECT_EQ(first.blobhash(), blob_hash);
  EXPECT_TRUE(first.value() == value.substr(0, pieces[0].second)) << first.value().size();
  EXPECT_EQ(first.checksum(), pb::Crc32(first.value()));
  EXPECT_EQ(continues, pieces.size() > 1);
  for (size_t i = 1; i < pieces.size(); ++i) {
    const auto [offset, len] = pieces[i];
    const bool last = i + 1 == pieces.size();
    const auto chunk = ReadReply<Rpc::Chunk>(raw, &continues);
    if (chunk.offset() != offset || chunk.value().size() != len || continues == last ||
        chunk.blobhash() != (last ? blob_hash : 0) ||
        chunk.checksum() != pb::Crc32(chunk.value()) ||
        std::string_view(chunk.value()) != std::string_view(value).substr(offset, len)) {
      ADD_FAILURE() << "piece " << i << ": offset " << chunk.offset() << " length "
                    << chunk.value().size() << " continues " << continues << " blob hash "
                    << chunk.blobhash();
      return;
    }
  }
}

const size_t kLayoutSizes[] = {0, 1, 65536, 65537, 200000, 50u << 20};

// One server and its two clients: frame by frame and the protocol client.
class StreamLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = MustStart();
    ASSERT_TRUE(f_);
    auto raw = RawClient::Connect(f_->Addr(), false);
    ASSERT_TRUE(raw) << raw.error().Text();
    raw_ = std::move(*raw);
    client_ = f_->Client();
  }
  std::unique_ptr<Fixture> f_;
  std::unique_ptr<RawClient> raw_;
  std::unique_ptr<pb::Conn> client_;
};

TEST_F(StreamLayoutTest, GetPieces) {
  for (size_t size : kLayoutSizes) {
    SCOPED_TRACE(size);
    const std::string value = Pattern(size);
    const std::string key = fmt::format("get-{}", size);
    const uint64_t hash = mcache::ModifiedXXH64(value);
    Store(*f_, key, value, hash);

    ASSERT_FALSE(raw_->Send(kId, GetReq(key)));
    ExpectGetLayout(*raw_, key, value, hash);
    ExpectServesNext(*raw_, key);

    auto got = client_->Get(mctx::Context::Background(), "ns", key);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size, size);
    EXPECT_EQ(got->blob_hash, hash);
    auto read = mio::ReadAll(*got->body);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_TRUE(*read == value) << read->size();
  }
  EXPECT_EQ(f_->AwaitRequests("get", "0", 12), 12);
}

TEST_F(StreamLayoutTest, PutPieces) {
  for (size_t size : kLayoutSizes) {
    SCOPED_TRACE(size);
    const std::string value = Pattern(size);
    const uint64_t hash = mcache::ModifiedXXH64(value);
    auto expect_stored = [&](const std::string& key) {
      auto e = Entry(*f_, key);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Size, static_cast<int64_t>(size));
      EXPECT_EQ(e->BlobHash, hash);
      EXPECT_TRUE(Content(f_->cache(), "ns", key) == value);
    };

    const std::string by_client = fmt::format("client-{}", size);
    StringReader in(value);
    ASSERT_FALSE(client_->Put(mctx::Context::Background(), "ns", by_client,
                              mconc::RealClock().Now(), size, hash, in));
    expect_stored(by_client);

    const std::string by_frames = fmt::format("frames-{}", size);
    SendPut(*raw_, by_frames, value, hash);
    EXPECT_EQ(ReadReply<PutResponse>(*raw_).code(), PutResponse::OK);
    expect_stored(by_frames);
    ExpectServesNext(*raw_, by_frames);
  }
  EXPECT_EQ(f_->AwaitRequests("put", "0", 12), 12);
  EXPECT_EQ(f_->Counter("cache_bytes_in"), 2.0 * (0 + 1 + 65536 + 65537 + 200000 + (50 << 20)));
}

// The stored file of ns/key, in whichever layer it lies now.
std::string StoredPath(Fixture& f, std::string_view key) {
  for (std::string_view layer : {mcache::kCommittedLayer, mcache::kPendingLayer}) {
    std::string path = f.cache().layout().EntryPath(layer, "ns", key);
    if (std::filesystem::exists(path)) return path;
  }
  ADD_FAILURE() << "no stored file for " << key;
  return {};
}

// Changes one byte of the stored file of ns/key at `offset`, as a failing disk would.
void DamageStored(Fixture& f, std::string_view key, uint64_t offset) {
  const std::string path = StoredPath(f, key);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  char b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(offset)), 1);
  b = static_cast<char>(b ^ 0x20);
  ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// A value put whole, in any layout, goes out later with the checksums its put worked out; once
// its file is damaged on the disk the client refuses the damaged piece instead of taking bytes
// that the server would have checksummed as they now are.
TEST(StreamGetTest, DamagedStoredValueIsRefusedByTheClient) {
  struct Case {
    const char* name;
    size_t size;
    size_t chunk;  // of the put's pieces after its first; 0: the protocol client's put
  };
  const Case cases[] = {
      {"client's put", 4 * kPiece + 3000, 0},
      {"pieces straddling a get's", 3 * kPiece + 1, 10000},
      {"whole pieces", 2 * kPiece, kPiece},
  };
  // Plain, the pieces go from the file to the socket; through TLS they are read.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto f = MustStart({.tls = tls});
    ASSERT_TRUE(f);
    auto connected = RawClient::Connect(f->Addr(), tls);
    ASSERT_TRUE(connected) << connected.error().Text();
    std::unique_ptr<RawClient> raw = std::move(*connected);
    std::unique_ptr<pb::Conn> client = f->Client();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string value = Pattern(c.size);
      const std::string key = fmt::format("damaged-{}", c.size);
      const uint64_t hash = mcache::ModifiedXXH64(value);
      if (c.chunk == 0) {
        StringReader in(value);
        ASSERT_FALSE(client->Put(mctx::Context::Background(), "ns", key, mconc::RealClock().Now(),
                                 value.size(), hash, in));
      } else {
        ASSERT_FALSE(raw->Send(
            kId, PutReq(key, value.size(), value.substr(0, c.chunk), pb::kStreamedPutBlobHash),
            true));
        for (size_t at = c.chunk; at < value.size(); at += c.chunk) {
          const bool last = at + c.chunk >= value.size();
          ASSERT_FALSE(raw->Send(kId, ChunkOf(value, at, c.chunk, hash), !last));
        }
        ASSERT_EQ(ReadReply<PutResponse>(*raw).code(), PutResponse::OK);
      }
      ASSERT_FALSE(raw->Send(kId, GetReq(key)));
      ExpectGetLayout(*raw, key, value, hash);

      const uint64_t damaged_at = kPiece + 5;
      DamageStored(*f, key, damaged_at);
      auto got = client->Get(mctx::Context::Background(), "ns", key);
      ASSERT_TRUE(got) << got.error().Text();
      auto read = mio::ReadAll(*got->body);
      ASSERT_FALSE(read) << "the damaged value was taken";
      EXPECT_TRUE(merrors::Is(read.error(), pb::ErrChecksumMismatch)) << read.error().Text();
    }
  }
}

// Checksums kept beside a value count only for the value they were worked out for: a record
// made for another size or blob hash, or damaged, is passed over and each piece's checksum is
// worked out from what is read, as for a value stored before any were kept.
TEST_F(StreamLayoutTest, ChecksumsKeptForAnotherValueAreNotTrusted) {
  const std::string value = Pattern(3 * kPiece + 100);
  const uint64_t hash = mcache::ModifiedXXH64(value);
  // The checksums of other bytes: trusted, they would go out wrong.
  auto record_of = [](const std::string& bytes, uint64_t blob_hash) {
    pb::PieceChecksums sums;
    sums.Add(bytes);
    return sums.Record(bytes.size(), blob_hash);
  };
  std::string other = value;
  for (char& ch : other) ch = static_cast<char>(ch ^ 0x5a);
  std::string damaged = record_of(other, hash);
  damaged[damaged.size() - 8] ^= 1;  // in the last piece's checksum
  struct Case {
    const char* name;
    std::string record;  // empty: none kept
  };
  const Case cases[] = {
      {"none kept", ""},
      {"another size", record_of(other + "x", hash)},
      {"another blob hash", record_of(other, hash + 1)},
      {"damaged record", damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("kept-{}", c.name);
    auto w = Writer(*f_, key, static_cast<int64_t>(value.size()), hash);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Write(Bytes(value)));
    if (!c.record.empty()) {
      ASSERT_FALSE((*w)->KeepBeside(c.record));
    }
    ASSERT_FALSE((*w)->Close());
    ASSERT_FALSE(raw_->Send(kId, GetReq(key)));
    ExpectGetLayout(*raw_, key, value, hash);
    auto got = client_->Get(mctx::Context::Background(), "ns", key);
    ASSERT_TRUE(got) << got.error().Text();
    auto read = mio::ReadAll(*got->body);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_TRUE(*read == value);
  }
}

// One put case: the frames sent under kId, the code of the one reply, and what follows.
struct PutCase {
  std::string name;
  std::function<void(RawClient&)> send;
  int32_t code;
  bool closes = false;
  bool stored = false;
  std::string content = "abcde";  // of a stored entry
  std::function<void(Fixture&)> check = nullptr;
  std::function<void(config::Config&)> edit = nullptr;
  std::string log = "";  // a text the outcome's log shows
};

const std::string kValue = Pattern(200000);
const uint64_t kHash = mcache::ModifiedXXH64(kValue);

// The first piece of kValue, announcing more.
void SendFirstPiece(RawClient& raw) {
  ASSERT_FALSE(raw.Send(
      kId, PutReq("k", kValue.size(), kValue.substr(0, kPiece), pb::kStreamedPutBlobHash), true));
}

void SendChunk(RawClient& raw, uint64_t offset, size_t len, uint64_t hash, bool continues,
               uint32_t checksum_delta = 0) {
  Rpc::Chunk c = ChunkOf(kValue, offset, len, hash);
  c.set_checksum(c.checksum() + checksum_delta);
  ASSERT_FALSE(raw.Send(kId, c, continues));
}

// A single-segment put of "abcde" changed by `edit`.
std::function<void(RawClient&)> SinglePut(std::function<void(CacheServer::PutRequest&)> edit) {
  return [edit](RawClient& raw) {
    auto r = PutReq("k", 5, "abcde", mcache::ModifiedXXH64("abcde"));
    edit(r);
    ASSERT_FALSE(raw.Send(kId, r));
  };
}

TEST(StreamPutTest, Outcomes) {
  const PutCase cases[] = {
      {.name = "wrong offset: later pieces dropped",
       .send =
           [](RawClient& raw) {
             SendFirstPiece(raw);
             SendChunk(raw, kPiece, kPiece, 0, true);
             Rpc::Chunk skipped = ChunkOf(kValue, 2 * kPiece, kPiece, 0);
             skipped.set_offset(2 * kPiece + 1);
             ASSERT_FALSE(raw.Send(kId, skipped, true));
             SendChunk(raw, 3 * kPiece, kValue.size() - 3 * kPiece, kHash, false);
           },
       .code = PutResponse::ERROR,
       .log = "offset 131073 mismatch with size written 131072"},
      {.name = "bad checksum",
       .send =
           [](RawClient& raw) {
             SendFirstPiece(raw);
             SendChunk(raw, kPiece, kPiece, 0, true, 1);
           },
       .code = PutResponse::ERROR,
       .log = "checksum mismatch"},
      {.name = "follow-up that is no chunk",
       .send =
           [](RawClient& raw) {
             SendFirstPiece(raw);
             ASSERT_FALSE(raw.Send(kId, GetReq("k"), true));
           },
       .code = PutResponse::ERROR,
       .closes = true,
       .log = "unexpected segment payload type: type.googleapis.com/CacheServer.GetRequest"},
      {.name = "follow-up chunk that does not decode",
       .send =
           [](RawClient& raw) {
             SendFirstPiece(raw);
             Rpc::Segment seg;
             seg.set_id(kId);
             seg.mutable_payload()->set_type_url(pb::TypeURL(Rpc::Chunk()));
             seg.mutable_payload()->set_value("\x0a\xff");
             ASSERT_FALSE(raw.SendFrame(seg.SerializeAsString()));
           },
       .code = PutResponse::ERROR,
       .log = "error unmarshaling payload"},
      {.name = "single segment shorter than its size",
       .send = SinglePut([](CacheServer::PutRequest& r) { r.set_size(10); }),
       .code = PutResponse::ERROR,
       .log = "content.CloseWithBlobHash error"},
      {.name = "stream that ends before its size",
       .send =
           [](RawClient& raw) {
             SendFirstPiece(raw);
             SendChunk(raw, kPiece, kPiece, kHash, false);
           },
       .code = PutResponse::ERROR,
       .log = "size written 131072 is not as expected 200000"},
      {.name = "placeholder replaced by the last piece's blob hash",
       .send = [](RawClient& raw) { SendPut(raw, "k", kValue, kHash); },
       .code = PutResponse::OK,
       .stored = true,
       .content = kValue,
       .check = [](Fixture& f) { EXPECT_EQ(Record(f, "k").BlobHash, kHash); },
       .log = fmt::format("\"final blob hash\":{},\"status\":\"ok\",\"status_code\":0", kHash)},
      {.name = "older than the stored entry: superceded",
       .send = SinglePut([](CacheServer::PutRequest& r) { r.set_creation(1600000000); }),
       .code = PutResponse::SUPERCEDED,
       .stored = true},
      {.name = "blob hash required, single segment without one",
       .send = SinglePut([](CacheServer::PutRequest& r) { r.set_blobhash(0); }),
       .code = PutResponse::ERROR,
       .edit = [](config::Config& s) { s.ProtobufBlobHashRequired = true; },
       .log = "blob hash is required by configuration"},
      {.name = "blob hash required, streamed put with its placeholder",
       .send = [](RawClient& raw) { SendPut(raw, "k", kValue, kHash); },
       .code = PutResponse::OK,
       .stored = true,
       .content = kValue,
       .edit = [](config::Config& s) { s.ProtobufBlobHashRequired = true; }},
      {.name = "every byte arrived, then a bad trailing chunk",
       .send =
           [](RawClient& raw) {
             ASSERT_FALSE(raw.Send(kId, PutReq("k", 5, "abcde", pb::kStreamedPutBlobHash), true));
             Rpc::Chunk c;
             c.set_offset(5);
             c.set_checksum(7);
             ASSERT_FALSE(raw.Send(kId, c, false));
           },
       .code = PutResponse::ERROR,
       .log = "checksum mismatch 0 != 7"},
      {.name = "every byte arrived, then a follow-up that is no chunk",
       .send =
           [](RawClient& raw) {
             ASSERT_FALSE(raw.Send(kId, PutReq("k", 5, "abcde", pb::kStreamedPutBlobHash), true));
             ASSERT_FALSE(raw.Send(kId, GetReq("k"), false));
           },
       .code = PutResponse::ERROR,
       .closes = true},
      {.name = "size of 2^63",
       .send = SinglePut([](CacheServer::PutRequest& r) { r.set_size(uint64_t{1} << 63); }),
       .code = PutResponse::ERROR,
       .log = "size 9223372036854775808 is out of range"},
      {.name = "size of 2^64-1",
       .send = SinglePut(
           [](CacheServer::PutRequest& r) { r.set_size(std::numeric_limits<uint64_t>::max()); }),
       .code = PutResponse::ERROR},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = MustStart({.edit = c.edit});
    ASSERT_TRUE(f);
    const bool superceded = c.code == PutResponse::SUPERCEDED;
    if (superceded) Store(*f, "k", "stored", 0);
    auto raw = RawClient::Connect(f->Addr(), false);
    ASSERT_TRUE(raw);
    c.send(**raw);
    EXPECT_EQ(ReadReply<PutResponse>(**raw).code(), c.code);
    EXPECT_EQ(f->AwaitRequests("put", std::to_string(c.code), 1), 1);
    if (c.closes) {
      EXPECT_TRUE((*raw)->AwaitClosed());
    } else {
      ExpectServesNext(**raw, "k");
    }
    auto e = Entry(*f, "k");
    EXPECT_EQ(e.has_value(), c.stored);
    if (c.stored) {
      EXPECT_TRUE(Content(f->cache(), "ns", "k") == (superceded ? "stored" : c.content));
    }
    if (c.check) c.check(*f);
    if (!c.log.empty()) {
      EXPECT_TRUE(f->logs().Await(c.log)) << f->logs().All();
    }
  }
}

TEST(StreamPutTest, RecordTimesAndRetention) {
  struct Case {
    std::string name;
    int64_t creation, creation_ns, expiration, expiration_ns;
    uint32_t retention;
    std::optional<mtime::Time> want_creation;  // none: the store's present time
    mtime::Time want_expiration;
    uint8_t want_retention;
  };
  const Case cases[] = {
      {"nanoseconds win over seconds", 1600000000, 1700000000123456789, 1, 1900000000000000001, 3,
       mtime::Time::FromUnix(1700000000, 123456789), mtime::Time::FromUnix(1900000000, 1), 3},
      {"seconds without nanoseconds", 1600000000, 0, 1900000000, 0, 0,
       mtime::Time::FromUnix(1600000000, 0), mtime::Time::FromUnix(1900000000, 0), 0},
      {"no creation", 0, 0, 0, 0, 255, std::nullopt, mtime::Time::FromUnix(0, 0), 255},
      {"retention above 255", 1600000000, 0, 0, 0, 300, mtime::Time::FromUnix(1600000000, 0),
       mtime::Time::FromUnix(0, 0), 255},
  };
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  const int64_t start = mconc::RealClock().Now().time_since_epoch().count() / 1000000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PutReq(c.name, 5, "abcde", 0);
    r.set_creation(c.creation);
    r.set_creationns(c.creation_ns);
    r.set_expiration(c.expiration);
    r.set_expirationns(c.expiration_ns);
    r.set_retention(c.retention);
    ASSERT_FALSE((*raw)->Send(kId, r));
    EXPECT_EQ(ReadReply<PutResponse>(**raw).code(), PutResponse::OK);
    const mcache::DbEntry e = Record(*f, c.name);
    if (c.want_creation) {
      EXPECT_TRUE(e.Creation.Equal(*c.want_creation)) << e.Creation.String();
    } else {
      EXPECT_GE(e.Creation.Unix(), start) << e.Creation.String();
    }
    EXPECT_TRUE(e.Expiration.Equal(c.want_expiration)) << e.Expiration.String();
    EXPECT_EQ(e.Retention, c.want_retention);
  }
}

TEST(StreamPutTest, ClientDroppingMidStreamLeavesNoEntry) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  SendFirstPiece(**raw);
  SendChunk(**raw, kPiece, kPiece, 0, true);
  (*raw)->Close();
  EXPECT_EQ(f->AwaitRequests("put", "1", 1), 1);
  EXPECT_TRUE(f->logs().Await("size written 131072 is not as expected 200000"));
  EXPECT_FALSE(Entry(*f, "k").has_value());
  auto file = f->cache().OpenWithoutUpdatingAccessTime("ns", "k");
  EXPECT_FALSE(file);
}

// What a get is answered by: the first reply's code and whether it holds the value, how many
// Chunk segments follow, and whether a GetResponse ERROR without value ends the stream.
struct GetCase {
  std::string name;
  bool validate;
  size_t size;
  enum Hash { kNone, kRight, kWrong } hash;
  int32_t first_code;
  size_t chunks;
  bool error_ends;
};

TEST(StreamGetTest, BlobHashValidation) {
  const GetCase cases[] = {
      {"one piece, mismatch, not validated", false, 1000, GetCase::kWrong, GetResponse::OK, 0,
       false},
      {"one piece, mismatch", true, 1000, GetCase::kWrong, GetResponse::ERROR, 0, false},
      {"one piece, match", true, 1000, GetCase::kRight, GetResponse::OK, 0, false},
      {"one piece without blob hash", true, 1000, GetCase::kNone, GetResponse::OK, 0, false},
      {"empty value, mismatch", true, 0, GetCase::kWrong, GetResponse::ERROR, 0, false},
      {"several pieces, mismatch", true, 200000, GetCase::kWrong, GetResponse::OK, 2, true},
      {"several pieces, match", true, 200000, GetCase::kRight, GetResponse::OK, 3, false},
      {"several pieces, mismatch, not validated", false, 200000, GetCase::kWrong, GetResponse::OK,
       3, false},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = MustStart(
        {.edit = [&](config::Config& s) { s.ProtobufBlobHashValidateGets = c.validate; }});
    ASSERT_TRUE(f);
    const std::string value = Pattern(c.size);
    const uint64_t hash = c.hash == GetCase::kNone    ? 0
                          : c.hash == GetCase::kRight ? mcache::ModifiedXXH64(value)
                                                      : 0x1234;
    Store(*f, "k", value, hash);
    auto raw = RawClient::Connect(f->Addr(), false);
    ASSERT_TRUE(raw);
    ASSERT_FALSE((*raw)->Send(kId, GetReq("k")));

    bool continues = false;
    const auto first = ReadReply<GetResponse>(**raw, &continues);
    EXPECT_EQ(first.code(), c.first_code);
    // The first reply carries the first piece whatever its code.
    EXPECT_EQ(first.size(), c.size);
    EXPECT_EQ(first.blobhash(), hash);
    EXPECT_TRUE(first.value() == value.substr(0, kPiece));
    EXPECT_EQ(first.checksum(), pb::Crc32(first.value()));
    EXPECT_EQ(continues, c.chunks > 0 || c.error_ends);
    for (size_t i = 1; i <= c.chunks; ++i) {
      const auto chunk = ReadReply<Rpc::Chunk>(**raw, &continues);
      EXPECT_EQ(chunk.offset(), i * kPiece);
      const bool last = i == c.chunks && !c.error_ends;
      EXPECT_EQ(continues, !last);
      EXPECT_EQ(chunk.blobhash(), last ? hash : 0);
    }
    if (c.error_ends) {
      const auto end = ReadReply<GetResponse>(**raw, &continues);
      EXPECT_EQ(end.code(), GetResponse::ERROR);
      EXPECT_EQ(end.nspace(), "ns");
      EXPECT_EQ(end.key(), "k");
      EXPECT_TRUE(end.value().empty());
      EXPECT_EQ(end.size(), 0u);
      EXPECT_FALSE(continues);
    }
    ExpectServesNext(**raw, "k");
    const bool fails = c.first_code != GetResponse::OK || c.error_ends;
    EXPECT_EQ(f->AwaitRequests("get", fails ? "1" : "0", 1), 1);
    if (fails) {
      EXPECT_TRUE(f->logs().Await("blob hash mismatch; read ")) << f->logs().All();
      EXPECT_NE(f->logs().All().find("does not match recorded 1234"), std::string::npos);
    }

    // The protocol client sees a failed stream as a failed body, never as a short value.
    auto client = f->Client();
    auto got = client->Get(mctx::Context::Background(), "ns", "k");
    if (c.first_code != GetResponse::OK) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    auto read = mio::ReadAll(*got->body);
    EXPECT_EQ(!read, c.error_ends);
    if (read) {
      EXPECT_TRUE(*read == value);
    }
  }
}

mtime::Time AccessTime(Fixture& f) {
  auto e = Entry(f, "k");
  return e ? e->Access : mtime::Time();
}

TEST(StreamGetTest, MissHitAndCounts) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto client = f->Client();
  const auto ctx = mctx::Context::Background();

  auto miss = client->Get(ctx, "ns", "k");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(merrors::Is(miss.error(), pb::ErrKeyNotFound)) << miss.error().Text();
  EXPECT_EQ(f->Counter("cache_misses"), 1);
  EXPECT_EQ(f->Counter("cache_hits"), 0);
  EXPECT_EQ(f->AwaitRequests("get", "3", 1), 1);

  Store(*f, "k", "hello", 0);
  const mtime::Time stored = AccessTime(*f);
  auto hit = client->Get(ctx, "ns", "k");
  ASSERT_TRUE(hit) << hit.error().Text();
  EXPECT_EQ(mio::ReadAll(*hit->body).value_or("?"), "hello");
  EXPECT_EQ(f->Counter("cache_hits"), 1);
  EXPECT_EQ(f->Counter("cache_misses"), 1);
  EXPECT_EQ(f->Counter("cache_bytes_out"), 5);
  EXPECT_EQ(f->AwaitRequests("get", "0", 1), 1);
  EXPECT_GT(AccessTime(*f).ToTimePoint(), stored.ToTimePoint());

  EXPECT_EQ(f->Counter("get_requests_received"), 2);
  EXPECT_EQ(f->Counter("get_requests_started"), 2);
  EXPECT_TRUE(f->logs().Await("\"msg\":\"handled getRequest\""));
  EXPECT_NE(f->logs().All().find("\"status\":\"ok\",\"status_code\":0,\"size\":5,\"blob_hash\":0"),
            std::string::npos);
}

// A get frame is read in place when it is in the form writers produce, and decoded whole when it
// is in any other valid form: both are served alike, under the id the runtime reads.
TEST(StreamGetTest, GetFramesOfEveryValidFormAreServedAlike) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  Store(*f, "k", "value", mcache::ModifiedXXH64("value"));
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  const std::string canonical = *pb::EncodeSegment(kId, GetReq("k"), false);
  // The Any of the canonical frame, which follows its two-byte id field.
  const std::string any = canonical.substr(2);
  struct Case {
    const char* name;
    std::string body;
    uint32_t id;  // what the runtime reads
  } cases[] = {
      {"as writers write it", canonical, kId},
      {"the id after the payload", any + std::string("\x08\x09", 2), 9},
      {"the id twice", std::string("\x08\x01", 2) + canonical, kId},
      {"an unknown field beside the payload", canonical + std::string("\x20\x01", 2), kId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE((*raw)->SendFrame(c.body));
    uint32_t id = 0;
    auto reply = (*raw)->ReadAs<GetResponse>(&id);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(reply->code(), GetResponse::OK);
    EXPECT_EQ(reply->value(), "value");
    EXPECT_EQ(reply->blobhash(), mcache::ModifiedXXH64("value"));
  }
  const double gets = std::size(cases);
  EXPECT_EQ(f->AwaitRequests("get", "0", gets), gets);
}

// Gets of long and short names back to back, twice over on one connection (the second round's
// requests are parsed into the blocks of the first's): each reply carries its own request's
// names and value, never what an earlier request left behind.
TEST(StreamGetTest, GetsBackToBackEachAnswerTheirOwnNames) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  const std::string long_key(200, 'L');
  Store(*f, "k", "short", 0);
  Store(*f, long_key, "long", 0);
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  struct Case {
    std::string key;
    GetResponse::ReturnCode code;
    std::string value;
  };
  const Case cases[] = {
      {long_key, GetResponse::OK, "long"},
      {"k", GetResponse::OK, "short"},
      {std::string(100, 'M'), GetResponse::KEY_NOT_FOUND, ""},
      {"k", GetResponse::OK, "short"},
      {long_key, GetResponse::OK, "long"},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
      ASSERT_FALSE((*raw)->Send(i + 1, GetReq(cases[i].key)));
    }
    for (uint32_t i = 0; i < std::size(cases); ++i) {
      uint32_t id = 0;
      auto reply = (*raw)->ReadAs<GetResponse>(&id);
      ASSERT_TRUE(reply) << reply.error().Text();
      ASSERT_GE(id, 1u);
      ASSERT_LE(id, std::size(cases));
      const Case& c = cases[id - 1];
      EXPECT_EQ(reply->code(), c.code) << id;
      EXPECT_EQ(reply->nspace(), "ns") << id;
      EXPECT_EQ(reply->key(), c.key) << id;
      EXPECT_EQ(reply->value(), c.value) << id;
    }
  }
}

// A small value is served from the store's memory after its first get; a newer version and a
// delete still show in the very next get.
TEST(StreamGetTest, HeldValuesFollowTheirEntry) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto client = f->Client();
  const auto ctx = mctx::Context::Background();
  auto get = [&]() -> std::string {
    auto got = client->Get(ctx, "ns", "k");
    if (!got) return merrors::Is(got.error(), pb::ErrKeyNotFound) ? "<miss>" : got.error().Text();
    auto body = mio::ReadAll(*got->body);
    if (!body) return body.error().Text();
    return got->blob_hash == mcache::ModifiedXXH64(*body) ? *body : "<other hash>";
  };
  Store(*f, "k", "first", mcache::ModifiedXXH64("first"));
  EXPECT_EQ(get(), "first");
  EXPECT_EQ(f->cache().HeldValueCount().first, 1u);
  EXPECT_EQ(get(), "first");

  auto w = f->cache().Create("ns", "k", mtime::Time::FromUnix(1700000001, 0),
                             mtime::Time::FromUnix(0, 0), 0, 0, 6, nullptr, {},
                             mcache::ModifiedXXH64("second"));
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(Bytes("second")));
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(get(), "second");
  EXPECT_EQ(get(), "second");

  ASSERT_FALSE(client->Delete(ctx, "ns", "k"));
  EXPECT_EQ(get(), "<miss>");
  EXPECT_EQ(f->Counter("cache_hits"), 4);
  EXPECT_EQ(f->Counter("cache_misses"), 1);
  EXPECT_EQ(f->Counter("cache_bytes_out"), 22);
}

TEST(StreamGetTest, DeniedCarriesTheRequestsNames) {
  auto f = MustStart({.policy = [](std::string_view, std::string_view, std::string_view action) {
    return action != "get";
  }});
  ASSERT_TRUE(f);
  Store(*f, "k", "hello", 0);
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*raw)->Send(kId, GetReq("k")));
  bool continues = true;
  const auto reply = ReadReply<GetResponse>(**raw, &continues);
  EXPECT_EQ(reply.code(), GetResponse::DENIED);
  EXPECT_EQ(reply.nspace(), "ns");
  EXPECT_EQ(reply.key(), "k");
  EXPECT_EQ(reply.size(), 0u);
  EXPECT_TRUE(reply.value().empty());
  EXPECT_FALSE(continues);
  EXPECT_EQ(f->AwaitRequests("get", "4", 1), 1);
  EXPECT_EQ(f->Counter("cache_hits") + f->Counter("cache_misses"), 0);
}

TEST(StreamGetTest, EntryBeingWrittenWithoutSizeIsAnError) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  const std::string final_content = "partial+rest";
  auto w = Writer(*f, "k", -1, 0, &final_content);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(Bytes("partial")));
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*raw)->Send(kId, GetReq("k")));
  const auto reply = ReadReply<GetResponse>(**raw);
  EXPECT_EQ(reply.code(), GetResponse::ERROR);
  EXPECT_EQ(reply.size(), 0u);
  EXPECT_EQ(f->AwaitRequests("get", "1", 1), 1);
  EXPECT_TRUE(f->logs().Await("cache.open error; no size information"));
  (*w)->Abandon();
}

TEST(StreamGetTest, WriterGivingUpMidStreamEndsItWithAnError) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto w = Writer(*f, "k", static_cast<int64_t>(kValue.size()), 0, &kValue);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(Bytes(std::string_view(kValue).substr(0, 100000))));
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*raw)->Send(kId, GetReq("k")));
  bool continues = false;
  const auto first = ReadReply<GetResponse>(**raw, &continues);
  EXPECT_EQ(first.code(), GetResponse::OK);
  EXPECT_EQ(first.size(), kValue.size());
  EXPECT_TRUE(continues);
  // The get now waits for bytes that never come.
  ASSERT_FALSE((*w)->Abandon());
  const auto end = ReadReply<GetResponse>(**raw, &continues);
  EXPECT_EQ(end.code(), GetResponse::ERROR);
  EXPECT_TRUE(end.value().empty());
  EXPECT_FALSE(continues);
  EXPECT_EQ(f->AwaitRequests("get", "1", 1), 1);
  ExpectServesNext(**raw, "k");
}

// A store view whose Open waits for a permit: the gets that hold a worker of the pool.
class GatedOpens : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;

  merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view ns,
                                                      std::string_view key) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      // The bound only keeps a failing test from hanging.
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return permits_ > 0; });
      if (permits_ > 0) --permits_;
    }
    return inner().Open(ns, key);
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // Waits (bounded) until `n` opens have begun; the number then.
  int AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    return entered_;
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int permits_ = 0;
};

TEST(StreamGetTest, PoolRunsAtMost64GetsOfOneConnection) {
  std::shared_ptr<GatedOpens> gate;
  auto f = MustStart({.wrap_cache = [&](std::shared_ptr<pbservice::pbserviceCache> inner) {
    gate = std::make_shared<GatedOpens>(std::move(inner));
    return gate;
  }});
  ASSERT_TRUE(f);
  ASSERT_TRUE(gate);
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  constexpr int kGets = 65;
  for (uint32_t id = 1; id <= kGets; ++id) ASSERT_FALSE((*raw)->Send(id, GetReq("k")));
  EXPECT_EQ(f->AwaitCounter("get_requests_received", kGets), kGets);
  EXPECT_EQ(gate->AwaitEntered(64), 64);
  // Every request task has queued its job; 64 workers hold their gets at the store.
  EXPECT_EQ(gate->Entered(), 64);
  EXPECT_EQ(f->Counter("get_requests_started"), 64);

  gate->Release(1);  // one get ends, which frees the worker for the one that waited
  uint32_t first_done = 0;
  auto reply = (*raw)->ReadAs<GetResponse>(&first_done);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->code(), GetResponse::KEY_NOT_FOUND);
  EXPECT_EQ(gate->AwaitEntered(kGets), kGets);
  EXPECT_EQ(f->AwaitCounter("get_requests_started", kGets), kGets);

  gate->Release(kGets);
  std::set<uint32_t> answered{first_done};
  for (int i = 1; i < kGets; ++i) {
    uint32_t id = 0;
    auto r = (*raw)->ReadAs<GetResponse>(&id);
    ASSERT_TRUE(r) << r.error().Text();
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kGets));
  EXPECT_EQ(f->AwaitRequests("get", "3", kGets), kGets);
}

// A store view whose opens of a key beginning with "slow" wait until the test releases that
// key.
class KeyGates : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;

  merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view ns,
                                                      std::string_view key) override {
    if (key.starts_with("slow")) {
      std::unique_lock lock(mu_);
      entered_.emplace(key);
      cv_.notify_all();
      // The bound only keeps a failing test from hanging.
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_.contains(key); });
    }
    return inner().Open(ns, key);
  }
  // Waits (bounded) until an open of `key` has begun; false if none has.
  bool AwaitEntered(const std::string& key) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_.contains(key); });
  }
  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    released_.insert(key);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> entered_;
  std::set<std::string, std::less<>> released_;
};

// A server whose store is seen through KeyGates (set in `gates`), holding "k" = "value".
std::unique_ptr<Fixture> StartWithKeyGates(std::shared_ptr<KeyGates>& gates) {
  auto f = MustStart({.wrap_cache = [&](std::shared_ptr<pbservice::pbserviceCache> inner) {
    gates = std::make_shared<KeyGates>(std::move(inner));
    return gates;
  }});
  if (f) Store(*f, "k", "value", 1);
  return f;
}

// A get that waits at the store (for a writer, the disk) while later frames of its connection
// arrive: they are read and answered meanwhile, however the reader's thread was serving it
// (with few connections that thread waits on the socket itself after serving). `behind`: gets
// sent in the same write as the slow one, queued behind it in its batch; `later`: gets sent one
// at a time once it waits, each answered before the next is sent.
TEST(StreamGetTest, SlowGetHoldsUpNoFrameBehindIt) {
  struct Case {
    const char* name;
    int behind;
    int later;
  };
  const Case cases[] = {
      {"alone, then one get", 0, 1},
      {"alone, then gets one after another", 0, 4},
      {"with gets behind it in its batch", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<KeyGates> gates;
    auto f = StartWithKeyGates(gates);
    ASSERT_TRUE(f);
    auto raw = RawClient::Connect(f->Addr(), false);
    ASSERT_TRUE(raw);
    // A get of a held value first, so that the connection is past its first frames.
    ASSERT_FALSE((*raw)->Send(1, GetReq("k")));
    ASSERT_TRUE((*raw)->ReadAs<GetResponse>());

    std::string batch;
    auto add = [&](uint32_t id, std::string_view key) { batch += FrameOf(id, GetReq(key)); };
    constexpr uint32_t kSlow = 100;
    add(kSlow, "slow");
    for (int i = 0; i < c.behind; ++i) add(kSlow + 1 + i, "k");
    ASSERT_FALSE((*raw)->SendRaw({reinterpret_cast<const uint8_t*>(batch.data()), batch.size()}));
    ASSERT_TRUE(gates->AwaitEntered("slow"));
    std::set<uint32_t> answered;
    for (int i = 0; i < c.behind; ++i) {
      uint32_t id = 0;
      auto reply = (*raw)->ReadAs<GetResponse>(&id);
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(reply->code(), GetResponse::OK);
      answered.insert(id);
    }
    EXPECT_EQ(answered.size(), static_cast<size_t>(c.behind));
    EXPECT_EQ(answered.count(kSlow), 0u);
    for (int i = 0; i < c.later; ++i) {
      const uint32_t id = 200 + i;
      ASSERT_FALSE((*raw)->Send(id, GetReq("k")));
      uint32_t got = 0;
      auto reply = (*raw)->ReadAs<GetResponse>(&got);
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(got, id);
      EXPECT_EQ(reply->code(), GetResponse::OK);
    }
    // Only now does the slow one end.
    gates->Release("slow");
    uint32_t got = 0;
    auto reply = (*raw)->ReadAs<GetResponse>(&got);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(got, kSlow);
    EXPECT_EQ(reply->code(), GetResponse::KEY_NOT_FOUND);
    ExpectServesNext(**raw, "k");
  }
}

// The reading of each connection passes again and again between the thread that serves a
// slow get and the poller (a get behind it is read and answered while it waits), on several
// connections at once: every reply comes, once and under its own id, and the connection goes
// on. Two threads reading one connection at once would mix up its frames (and show as a race
// under ThreadSanitizer).
TEST(StreamGetTest, ReadingPassesOnWhileSlowGetsWait) {
  std::shared_ptr<KeyGates> gates;
  auto f = StartWithKeyGates(gates);
  ASSERT_TRUE(f);
  constexpr int kConns = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> clients;
  for (int c = 0; c < kConns; ++c) {
    clients.emplace_back([&, c] {
      auto raw = RawClient::Connect(f->Addr(), false);
      ASSERT_TRUE(raw);
      for (uint32_t round = 0; round < kRounds; ++round) {
        const std::string slow = fmt::format("slow{}-{}", c, round);
        ASSERT_FALSE((*raw)->Send(1000 + round, GetReq(slow)));
        ASSERT_TRUE(gates->AwaitEntered(slow));
        ASSERT_FALSE((*raw)->Send(2000 + round, GetReq("k")));
        uint32_t id = 0;
        auto fast = (*raw)->ReadAs<GetResponse>(&id);
        ASSERT_TRUE(fast) << fast.error().Text();
        EXPECT_EQ(id, 2000 + round);
        EXPECT_EQ(fast->code(), GetResponse::OK);
        gates->Release(slow);
        auto late = (*raw)->ReadAs<GetResponse>(&id);
        ASSERT_TRUE(late) << late.error().Text();
        EXPECT_EQ(id, 1000 + round);
        EXPECT_EQ(late->code(), GetResponse::KEY_NOT_FOUND);
      }
      ExpectServesNext(**raw, "k");
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(f->AwaitRequests("get", "3", kConns * kRounds), kConns * kRounds);
}

// The frames of a get of `value` under kId, each encoded whole by the message library: what
// the wire must carry, byte for byte.
std::string GetFrames(std::string_view key, const std::string& value, uint64_t blob_hash) {
  std::string out;
  auto add = [&](const google::protobuf::Message& m, bool continues) {
    out += FrameOf(kId, m, continues);
  };
  const auto pieces = Layout(value.size());
  GetResponse first;
  first.set_code(GetResponse::OK);
  first.set_nspace("ns");
  first.set_key(std::string(key));
  first.set_size(value.size());
  first.set_value(value.substr(0, pieces[0].second));
  first.set_checksum(pb::Crc32(first.value()));
  first.set_blobhash(blob_hash);
  add(first, pieces.size() > 1);
  for (size_t i = 1; i < pieces.size(); ++i) {
    add(ChunkOf(value, pieces[i].first, pieces[i].second, blob_hash), i + 1 < pieces.size());
  }
  return out;
}

// Shrinks the receive buffer of the client's socket, so that the server's writes block on it.
void ShrinkReceiveBuffer(RawClient& raw) {
  mnet::TcpConn* socket = raw.conn().Socket();
  ASSERT_NE(socket, nullptr);
  ASSERT_FALSE(socket->WithFd([](int fd) -> merrors::Error {
    const int size = 16 << 10;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      return merrors::SysError("setsockopt", "", errno);
    }
    return {};
  }));
}

// Reads `n` bytes of the stream a little at a time, pausing now and then, as a slow client does.
std::string ReadSlowly(RawClient& raw, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  for (int reads = 0; have < n; ++reads) {
    raw.conn().SetReadDeadline(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
        std::chrono::seconds(10));
    const size_t want = std::min<size_t>(4096, n - have);
    auto got = raw.conn().Read({reinterpret_cast<uint8_t*>(out.data()) + have, want});
    if (!got) {
      ADD_FAILURE() << "after " << have << " of " << n << " bytes: " << got.error().Text();
      break;
    }
    have += *got;
    if (reads % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  out.resize(have);
  return out;
}

// Where two byte strings first differ, for a failure message.
std::string FirstDifference(const std::string& got, const std::string& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return fmt::format("{} bytes, {} expected; first difference at byte {}", got.size(), want.size(),
                     g - got.begin());
}

// A value far larger than the socket buffers, to a client that takes it slowly, plain and over
// TLS: the same bytes as the message library's own encoding of every frame, nothing lost while
// the server's writes wait for the client.
TEST(StreamGetTest, LargeValueReachesASlowReaderByteForByte) {
  const std::string value = Pattern((12u << 20) + 4321);
  const uint64_t hash = mcache::ModifiedXXH64(value);
  const std::string want = GetFrames("big", value, hash);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto f = MustStart({.tls = tls});
    ASSERT_TRUE(f);
    Store(*f, "big", value, hash);
    auto raw = RawClient::Connect(f->Addr(), tls);
    ASSERT_TRUE(raw) << raw.error().Text();
    ShrinkReceiveBuffer(**raw);
    ASSERT_FALSE((*raw)->Send(kId, GetReq("big")));
    const std::string got = ReadSlowly(**raw, want.size());
    EXPECT_TRUE(got == want) << FirstDifference(got, want);
    ExpectServesNext(**raw, "big");
    EXPECT_EQ(f->AwaitRequests("get", "0", 1), 1);
    EXPECT_EQ(f->Counter("cache_bytes_out"), static_cast<double>(value.size()));
  }
}

// The descriptors the process holds open on files under `dir` (the store's).
size_t OpenDescriptors(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir)) ++n;
  }
  return n;
}

// A client that goes away in the middle of a value ends only its own get and connection: no
// error is logged for the ordinary disconnect, the entry's descriptor is closed, and the value is
// served whole to the next client.
TEST(StreamGetTest, ClientLeavingMidValueEndsOnlyItsConnection) {
  const std::string value = Pattern(32u << 20);
  const uint64_t hash = mcache::ModifiedXXH64(value);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto f = MustStart({.tls = tls});
    ASSERT_TRUE(f);
    Store(*f, "big", value, hash);
    const size_t before = OpenDescriptors(f->dir());
    {
      auto raw = RawClient::Connect(f->Addr(), tls);
      ASSERT_TRUE(raw) << raw.error().Text();
      ShrinkReceiveBuffer(**raw);
      ASSERT_FALSE((*raw)->Send(kId, GetReq("big")));
      EXPECT_EQ(ReadSlowly(**raw, 256 << 10).size(), 256u << 10);
      EXPECT_GT(OpenDescriptors(f->dir()), before);  // the entry, held open by its get
      (*raw)->Close();  // with bytes unread: the server's next write meets a reset
    }
    EXPECT_EQ(f->AwaitRequests("get", "1", 1), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((f->Gauge("current_connections") != 0 || OpenDescriptors(f->dir()) > before) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(f->Gauge("current_connections"), 0);
    EXPECT_LE(OpenDescriptors(f->dir()), before);
    EXPECT_EQ(f->logs().All().find("sendResponse error"), std::string::npos) << f->logs().All();

    auto client = f->Client();
    auto got = client->Get(mctx::Context::Background(), "ns", "big");
    ASSERT_TRUE(got) << got.error().Text();
    auto read = mio::ReadAll(*got->body);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_TRUE(*read == value) << read->size();
  }
}

// A get that follows a writer still at work sends its pieces as the writer writes them, byte for
// byte the frames of the stored value.
TEST(StreamGetTest, FollowerOfAWriterStillAtWorkGetsTheWholeValue) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  const std::string value = Pattern(3 * kPiece + 100);
  const uint64_t hash = mcache::ModifiedXXH64(value);
  auto w = Writer(*f, "k", static_cast<int64_t>(value.size()), hash, &value);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(Bytes(std::string_view(value).substr(0, 100000))));
  auto raw = RawClient::Connect(f->Addr(), false);
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*raw)->Send(kId, GetReq("k")));
  const std::string want = GetFrames("k", value, hash);
  // The first frame holds the first piece, which the writer has already written.
  auto body_size = pb::DecodeFrameHeader(
      std::span<const uint8_t, pb::kFrameHeaderSize>(Bytes(want).first<pb::kFrameHeaderSize>()),
      pb::kMaxReplyFrameSize);
  ASSERT_TRUE(body_size) << body_size.error().Text();
  const size_t first_frame = pb::kFrameHeaderSize + *body_size;
  std::string got = ReadSlowly(**raw, first_frame);
  // The rest arrives in two writes while the get waits for it.
  ASSERT_TRUE((*w)->Write(Bytes(std::string_view(value).substr(100000, 50000))));
  ASSERT_TRUE((*w)->Write(Bytes(std::string_view(value).substr(150000))));
  ASSERT_FALSE((*w)->Close());
  got += ReadSlowly(**raw, want.size() - first_frame);
  EXPECT_TRUE(got == want) << FirstDifference(got, want);
  ExpectServesNext(**raw, "k");
  EXPECT_EQ(f->AwaitRequests("get", "0", 1), 1);
  EXPECT_TRUE(Content(f->cache(), "ns", "k") == value);
}

}  // namespace
}  // namespace vellicor::pbservicetest
