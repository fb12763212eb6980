/*
 * Runs the client Conn against scripted peers on real sockets and checks the bytes sent, the
 * errors returned and the number of connections dialled. Most tests go through a fixture: Start
 * brings up a fake server whose callback offers a segment to the test's hook first and to an
 * in-memory cache second, then points a Conn at it. Requests run on the test thread or in
 * std::async tasks, while hooks and the cache run on the server's threads, so the hook and the
 * held request each have a mutex. Tests wait for the server to have received a request before they
 * cancel, drop or close, since otherwise the event could come before the request went out. The
 * stall test at the end uses a mute peer and a fake clock instead of the fixture.
 */
#include "pkg/pb/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pkg/mconc/clock.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mio/read_all.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/crc32.h"
#include "pkg/pb/wire.h"
#include "tests/pbfake/fake_server.h"
#include "tests/pbfake/mute_peer.h"

namespace vellicor::pb {
namespace {

using namespace std::chrono_literals;
using merrors::Error;
using mio::ReadAll;
using pbfake::FakeServer;
using pbfake::FakeServerOptions;
using pbfake::MemoryCache;
using pbfake::Session;

const mctx::Context kBg = mctx::Context::Background();

// Deterministic bytes that differ between pieces, so a misplaced piece shows.
std::string Pattern(size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32, and the multiplier is odd, so different seeds give
  // different starting states. Seed 0 works too: it starts from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly (the lowest one merely alternates), so the
    // top byte is the one used.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// A value reader that hands out at most `max_read` bytes per call.
class StringReader : public mio::Reader {
 public:
  // The default of SIZE_MAX sets no limit of its own. Tests pass a smaller `max_read` to make one
  // piece take several reads.
  explicit StringReader(std::string data, size_t max_read = SIZE_MAX)
      : data_(std::move(data)), reader_(data_, max_read) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override { return reader_.Read(buf); }

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and reader_
  // is built from this string.
  const std::string data_;
  mio::BytesReader reader_;
};

// Success becomes "<nil>", so a test can compare the outcome with one string and a mismatch prints
// the error's words.
std::string Text(const Error& err) { return err ? err.Text() : "<nil>"; }

// Reduces a result to its error, empty on success, so that calls with different value types fit
// one std::function<Error()>. The value is not kept: given a temporary Get result, its body is
// gone at the end of the full expression.
template <class T>
Error ErrOf(const merrors::Result<T>& r) {
  return r ? Error() : r.error();
}

// Half a second past a whole second, so the seconds field (1700000000) and the nanoseconds field
// (1700000000500000000) of a put cannot agree by scaling alone.
const mconc::TimePoint kCreation{std::chrono::nanoseconds(1700000000'500000000)};

// A fake server with an in-memory cache and a hook that tests use to script replies: a hook that
// returns true has handled the segment.
class ConnTest : public ::testing::Test {
 protected:
  using Hook = std::function<bool(Session&, const Rpc::Segment&)>;

  // Tests call this before using conn_ or server_, after filling in any options. It returns void
  // because ASSERT_TRUE leaves the function without a value. No connection is opened here; the
  // first request dials.
  void Start(FakeServerOptions options = {}, ConnConfig config = {}) {
    auto server = FakeServer::Start(options, [this](Session& s, const Rpc::Segment& seg) {
      // The hook is copied under the lock and run without it, so a hook that blocks or sends
      // replies never holds up SetHook on the test thread.
      Hook hook;
      {
        std::lock_guard lock(hook_mu_);
        hook = hook_;
      }
      if (hook && hook(s, seg)) return;
      cache_.Handle(s, seg);
    });
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    cache_.set_server(server_.get());
    conn_ = NewStandardConn(server_->Addr(), config);
  }

  // May be called while the server runs. The new hook applies to segments that reach the callback
  // afterwards; a segment already past the copy still runs the old one.
  void SetHook(Hook hook) {
    std::lock_guard lock(hook_mu_);
    hook_ = std::move(hook);
  }

  // The server holds every get back unanswered; held_session_ and held_id_ name the last one.
  void HoldGets() {
    // The type is matched by the end of its URL, so whatever prefix stands before the message name
    // does not matter. Other requests return false and reach the cache as usual.
    SetHook([this](Session& s, const Rpc::Segment& seg) {
      if (!seg.payload().type_url().ends_with("GetRequest")) return false;
      std::lock_guard lock(held_mu_);
      held_session_ = &s;
      held_id_ = seg.id();
      return true;
    });
  }

  // Announces exactly the number of bytes the reader holds. Tests of a wrong length call Put
  // themselves, with a size that differs from the reader's data.
  Error PutValue(const std::string& ns, const std::string& key, const std::string& value,
                 uint64_t blob_hash = 77, const mctx::Context& ctx = kBg) {
    StringReader reader(value);
    return conn_->Put(ctx, ns, key, kCreation, value.size(), blob_hash, reader);
  }

  // The segments the server received under `id`.
  std::vector<pbfake::Received> SegmentsOf(uint32_t id) {
    // A streamed put sends its first request and all its chunks under one id, so this collects the
    // whole stream even when other requests went out in between.
    std::vector<pbfake::Received> out;
    for (auto& r : server_->ReceivedSegments()) {
      if (r.segment.id() == id) out.push_back(r);
    }
    return out;
  }

  // The id of the last received request of this type.
  uint32_t LastIdOf(const std::string& type) {
    // Stays 0 when no such request was received. Ids counted by NextOwnId begin at 1, so 0 matches
    // no early request.
    uint32_t id = 0;
    for (auto& r : server_->ReceivedSegments()) {
      if (r.type() == type) id = r.segment.id();
    }
    return id;
  }

  // Member order matters, since destruction runs backwards: conn_ goes first, then server_, and
  // only then the held request, the hook and the cache that the server's callback uses. Moving
  // server_ above them would let server threads touch destroyed members.
  MemoryCache cache_;
  std::mutex hook_mu_;
  Hook hook_;
  // A request a hook holds back (state of the fixture, since hooks run on server threads until
  // the server stops).
  std::mutex held_mu_;
  Session* held_session_ = nullptr;
  uint32_t held_id_ = 0;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<Conn> conn_;
};

// Puts and gets values around the piece size of 65536 bytes. A value that fits one piece travels
// whole in the PutRequest; a longer one continues in chunks under the same id.
TEST_F(ConnTest, ValuesRoundTripInPieces) {
  Start();
  // The sizes are empty, one byte, exactly one piece, one byte more than a piece, and 50 MiB,
  // which makes 800 full pieces.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{50} << 20}) {
    const std::string key = "k" + std::to_string(size);
    const std::string value = Pattern(size, static_cast<uint32_t>(size));
    // Without this, segments[0] below would still be the first put of the loop.
    server_->ClearReceived();
    ASSERT_FALSE(PutValue("ns", key, value, 1000 + size)) << size;
    EXPECT_EQ(cache_.Value("ns", key), value) << size;
    EXPECT_EQ(cache_.BlobHash("ns", key), 1000 + size) << size;

    // Taken before the Get, whose own request would otherwise add to the count.
    auto segments = server_->ReceivedSegments();
    // Rounds up to whole pieces: 65536 gives 131071 / 65536 = 1 and 65537 gives 131072 / 65536 =
    // 2. Size 0 gives 0 and is raised to 1, because an empty value still needs its PutRequest.
    ASSERT_EQ(segments.size(), std::max<size_t>(1, (size + 65535) / 65536)) << size;
    CacheServer::PutRequest first;
    ASSERT_FALSE(UnpackPayload(segments[0].segment, &first));
    EXPECT_EQ(first.size(), size);
    EXPECT_EQ(first.value().size(), std::min<size_t>(size, 65536));
    EXPECT_EQ(first.checksum(), Crc32(first.value()));
    // A streamed put sends 1 here and the real hash with its last piece. For 65537 bytes the first
    // request says 1 and the tail below says 66537.
    EXPECT_EQ(first.blobhash(), size > 65536 ? 1 : 1000 + size);
    EXPECT_EQ(segments[0].segment.continues(), size > 65536);
    // The smallest streamed value: its tail is a single byte at offset 65536, with a checksum over
    // that byte alone and not over the whole value.
    if (size == 65537) {
      Rpc::Chunk tail;
      ASSERT_FALSE(UnpackPayload(segments[1].segment, &tail));
      EXPECT_EQ(tail.offset(), 65536u);
      EXPECT_EQ(tail.value(), value.substr(65536));
      EXPECT_EQ(tail.checksum(), Crc32(value.substr(65536)));
      EXPECT_EQ(tail.blobhash(), 1000 + size);
      EXPECT_FALSE(segments[1].segment.continues());
      EXPECT_EQ(segments[1].segment.id(), segments[0].segment.id());
    }

    auto got = conn_->Get(kBg, "ns", key);
    ASSERT_TRUE(got.has_value()) << Text(got.error());
    EXPECT_EQ(got->size, size);
    EXPECT_EQ(got->blob_hash, 1000 + size);
    auto body = ReadAll(*got->body);
    ASSERT_TRUE(body.has_value()) << Text(body.error());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two values of up to 50 MiB.
    EXPECT_TRUE(*body == value) << size;
  }
  // Five puts and five gets, streamed ones included, share the socket that the first put dialled.
  EXPECT_EQ(server_->Connections(), 1);
}

// A source that gives at most 7000 bytes per read needs at least ten reads for one piece. The
// pieces must still go out full, so the count depends on the value's size and not on how the
// reader splits it.
TEST_F(ConnTest, PutFieldsAndFullPiecesFromShortReads) {
  Start();
  const std::string value = Pattern(200000);
  StringReader reader(value, 7000);
  ASSERT_FALSE(conn_->Put(kBg, "ns", "k", kCreation, value.size(), 5, reader));
  EXPECT_EQ(cache_.Value("ns", "k"), value);
  auto segments = server_->ReceivedSegments();
  // 200000 bytes are three full pieces (196608 bytes) and a last one of 3392.
  ASSERT_EQ(segments.size(), 4u);
  CacheServer::PutRequest put;
  ASSERT_FALSE(UnpackPayload(segments[0].segment, &put));
  EXPECT_EQ(put.nspace(), "ns");
  EXPECT_EQ(put.key(), "k");
  EXPECT_EQ(put.creation(), 1700000000);
  EXPECT_EQ(put.creationns(), 1700000000'500000000);
  // Put is given no expiry or retention, so these fields go out as zero.
  EXPECT_EQ(put.expiration(), 0);
  EXPECT_EQ(put.expirationns(), 0);
  EXPECT_EQ(put.retention(), 0u);
  const uint64_t offsets[] = {0, 65536, 131072, 196608};
  // Starts at 1 because piece 0 travelled inside the PutRequest checked above and has no chunk of
  // its own.
  for (size_t i = 1; i < 4; ++i) {
    Rpc::Chunk chunk;
    ASSERT_FALSE(UnpackPayload(segments[i].segment, &chunk));
    EXPECT_EQ(chunk.offset(), offsets[i]);
    EXPECT_EQ(chunk.value().size(), i < 3 ? 65536u : 3392u);
    // Middle chunks carry no hash; the value's hash, 5, comes with the chunk that ends the stream.
    EXPECT_EQ(chunk.blobhash(), i < 3 ? 0u : 5u);
    EXPECT_EQ(segments[i].segment.continues(), i < 3);
  }
}

// Covers a source that disagrees with the announced size in both directions. The one-segment form
// can check before it sends, while the streamed form finds out when part of the value is already
// with the server.
TEST_F(ConnTest, ValueOfTheWrongLength) {
  Start();
  // The one-segment form refuses a short value before sending anything.
  StringReader short_small(Pattern(5));
  // Running out partway (5 of 10 bytes) is ErrUnexpectedEOF; a source with no byte at all, below,
  // is plain ErrEOF.
  EXPECT_EQ(conn_->Put(kBg, "ns", "a", kCreation, 10, 0, short_small), merrors::ErrUnexpectedEOF);
  StringReader empty("");
  EXPECT_EQ(conn_->Put(kBg, "ns", "a", kCreation, 10, 0, empty), merrors::ErrEOF);
  // The value is read before the connection is dialled, so neither of the two failures opened a
  // socket.
  EXPECT_EQ(server_->Connections(), 0);

  // A streamed value that ends early is closed with an empty last piece, so the server ends the
  // put instead of waiting; the connection stays usable.
  StringReader short_big(Pattern(100000));
  // Of the announced 200000 bytes the source has 100000: a first piece of 65536, a second of
  // 34464, and then the empty closing piece at offset 100000.
  EXPECT_EQ(conn_->Put(kBg, "ns", "b", kCreation, 200000, 9, short_big), merrors::ErrUnexpectedEOF);
  // The put fails on the client's side, and its error does not tell how much the server has read
  // by then, so the test waits for all three segments.
  ASSERT_TRUE(server_->AwaitReceived(3));
  auto segments = SegmentsOf(LastIdOf("CacheServer.PutRequest"));
  ASSERT_EQ(segments.size(), 3u);
  Rpc::Chunk last;
  ASSERT_FALSE(UnpackPayload(segments[2].segment, &last));
  EXPECT_EQ(last.offset(), 100000u);
  EXPECT_EQ(last.value(), "");
  EXPECT_FALSE(segments[2].segment.continues());
  // Goes out behind the broken stream on the same socket. Its success shows that the stream was
  // properly ended, and its reply is awaited before the cache is inspected.
  ASSERT_FALSE(PutValue("ns", "c", "ok"));
  EXPECT_EQ(cache_.LastPutError(), "size written 100000 is not as expected 200000");
  EXPECT_EQ(cache_.Value("ns", "b"), std::nullopt);

  // Bytes after `size` stay unread, in both forms.
  const std::string long_value = Pattern(100000);
  StringReader long_small(long_value);
  ASSERT_FALSE(conn_->Put(kBg, "ns", "d", kCreation, 10, 0, long_small));
  EXPECT_EQ(cache_.Value("ns", "d"), long_value.substr(0, 10));
  StringReader long_big(long_value);
  // Streamed form: 65536 bytes and then 4464, although the source has 30000 more.
  ASSERT_FALSE(conn_->Put(kBg, "ns", "e", kCreation, 70000, 0, long_big));
  EXPECT_EQ(cache_.Value("ns", "e"), long_value.substr(0, 70000));
  EXPECT_EQ(server_->Connections(), 1);
}

// One code can mean different things per request: 2 is a missing namespace for a head or get, a
// superseded value for a put, and just an unexpected code for a delete. The table pins down which
// codes get an error value of their own and which only give the generic text.
TEST_F(ConnTest, ReplyCodesBecomeErrors) {
  Start();
  cache_.Store("ns", "k", "v");
  auto head = [&] { return ErrOf(conn_->Head(kBg, "ns", "k")); };
  auto get = [&] { return ErrOf(conn_->Get(kBg, "ns", "k")); };
  auto put = [&] { return PutValue("ns", "k", "v"); };
  // 300000 bytes take five pieces, so the refusal must also be noticed while or after chunks are
  // sent.
  auto streamed_put = [&] { return PutValue("ns", "k", Pattern(300000)); };
  auto del = [&] { return conn_->Delete(kBg, "ns", "k"); };
  auto del_ns = [&] { return conn_->DeleteNamespace(kBg, "ns"); };
  auto check = [&] { return conn_->Check(kBg, "ns", "k"); };
  auto list = [&] { return ErrOf(conn_->ListNamespaces(kBg, "", 10)); };
  auto since = [&] { return ErrOf(conn_->KeysSince(kBg, "ns", "", {}, 10)); };
  auto info = [&] { return ErrOf(conn_->Info(kBg, "{}")); };
  auto source = [&] { return conn_->PutSource(kBg, "ns", "p", nullptr, {}, {}); };
  auto reference = [&] { return conn_->PutReference(kBg, "ns", "g", {}); };
  // An empty Error is false in a condition, which is how the loop below picks the comparison by
  // text instead of by value.
  const Error kGeneric;  // stands for "unexpected return code <code>; expected OK 0"
  struct Case {
    std::string request;
    std::function<Error()> call;
    int code;
    Error want;
  } cases[] = {
      {"CacheServer.HeadRequest", head, 1, kGeneric},
      {"CacheServer.HeadRequest", head, 2, ErrNamespaceNotFound},
      {"CacheServer.HeadRequest", head, 3, ErrKeyNotFound},
      {"CacheServer.HeadRequest", head, 4, kGeneric},
      {"CacheServer.GetRequest", get, 2, ErrNamespaceNotFound},
      {"CacheServer.GetRequest", get, 3, ErrKeyNotFound},
      {"CacheServer.GetRequest", get, 4, kGeneric},
      {"CacheServer.PutRequest", put, 1, kGeneric},
      {"CacheServer.PutRequest", put, 2, ErrSuperceded},
      {"CacheServer.PutRequest", streamed_put, 2, ErrSuperceded},
      {"CacheServer.PutRequest", put, 3, kGeneric},
      {"CacheServer.DeleteRequest", del, 2, kGeneric},
      {"CacheServer.DeleteRequest", del, 3, kGeneric},
      {"CacheServer.DeleteNamespaceRequest", del_ns, 2, kGeneric},
      {"CacheServer.CheckRequest", check, 3, kGeneric},
      {"CacheServer.ListNamespacesRequest", list, 2, kGeneric},
      {"CacheServer.KeysSinceRequest", since, 1, kGeneric},
      {"Rpc.InfoRequest", info, 1, kGeneric},
      {"CacheServer.PutSourceRequest", source, 2, kGeneric},
      {"CacheServer.PutReferenceRequest", reference, 3, kGeneric},
  };
  for (const Case& c : cases) {
    // Drops the code of the previous case, so that each call runs with a single forced code.
    cache_.ClearCodes();
    cache_.SetCode(c.request, c.code);
    Error err = c.call();
    ASSERT_TRUE(err) << c.request << " " << c.code;
    if (c.want) {
      EXPECT_EQ(err, c.want) << c.request << " " << c.code << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), fmt::format("unexpected return code {}; expected OK 0", c.code))
          << c.request;
    }
  }
  cache_.ClearCodes();
  // Without forced codes every call succeeds; the ones that remove entries come last.
  const std::vector<std::function<Error()>> calls = {head, get,    check,     list, since,
                                                     info, source, reference, put,  streamed_put};
  // Compared through Text, so that a failing call shows its message.
  for (const auto& call : calls) EXPECT_EQ(Text(call()), "<nil>");
  EXPECT_EQ(Text(del()), "<nil>");
  EXPECT_EQ(Text(del_ns()), "<nil>");
  // An error code is an ordinary reply: none of the refusals above may close the socket.
  EXPECT_EQ(server_->Connections(), 1);
}

// The server's code 3 becomes ErrKeyNotFound for Head and Get, but stays a plain unexpected code
// for Delete and Check.
TEST_F(ConnTest, MissingEntries) {
  Start();
  EXPECT_EQ(conn_->Head(kBg, "ns", "gone").error(), ErrKeyNotFound);
  EXPECT_EQ(conn_->Get(kBg, "ns", "gone").error(), ErrKeyNotFound);
  EXPECT_EQ(Text(conn_->Delete(kBg, "ns", "gone")), "unexpected return code 3; expected OK 0");
  EXPECT_EQ(Text(conn_->Check(kBg, "ns", "gone")), "unexpected return code 3; expected OK 0");
}

// A server may answer a request with Rpc.Error in place of the response type it asked for. That
// must show as the server's own reason and not as a mismatched message type.
TEST_F(ConnTest, ARefusalFailsTheRequestWithTheServersReason) {
  Start();
  SetHook([](Session& s, const Rpc::Segment& seg) {
    Rpc::Error error;
    error.set_code(Rpc::Error::NOT_AUTHORIZED);
    error.set_details("authorization required");
    s.Send(seg.id(), error);
    return true;
  });
  const std::string refused =
      "server replied with error code 3 (NOT_AUTHORIZED): \"authorization required\"";
  EXPECT_EQ(Text(conn_->Head(kBg, "ns", "k").error()), refused);
  EXPECT_EQ(Text(PutValue("ns", "k", "v")), refused);
}

// The reply carries the right id, so the reader delivers it to the waiting Head; the mistake is
// found when the payload is unpacked.
TEST_F(ConnTest, ReplyOfAnotherTypeFailsTheRequest) {
  Start();
  SetHook([](Session& s, const Rpc::Segment& seg) {
    CacheServer::DeleteResponse other;
    s.Send(seg.id(), other);
    return true;
  });
  EXPECT_EQ(Text(conn_->Head(kBg, "ns", "k").error()),
            "mismatched message type: got \"CacheServer.DeleteResponse\" want "
            "\"CacheServer.HeadResponse\"");
}

TEST_F(ConnTest, ConcurrentRequestsShareOneConnection) {
  Start();
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  // Covers the empty value, both sides of the piece boundary and a five-piece stream, so short and
  // streamed puts mix on the one socket.
  const size_t sizes[] = {0, 1, 1000, 65536, 65537, 300000};
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Each thread
    // writes only to its own failures[t], so the vectors need no lock.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string key = fmt::format("t{}r{}", t, r);
        // With six rounds and six sizes each thread uses every size once, and neighbouring threads
        // start at different ones. The seed t * 100 + r is unique per value, so a value delivered
        // to the wrong request cannot match.
        const std::string value = Pattern(sizes[(t + r) % std::size(sizes)], t * 100 + r);
        if (Error err = PutValue("ns", key, value, t + 1)) {
          failures[t].push_back("put " + key + ": " + err.Text());
          continue;
        }
        auto got = conn_->Get(kBg, "ns", key);
        if (!got) {
          failures[t].push_back("get " + key + ": " + got.error().Text());
          continue;
        }
        auto body = ReadAll(*got->body);
        if (!body || *body != value || got->blob_hash != static_cast<uint64_t>(t + 1)) {
          failures[t].push_back("value of " + key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The streamed message is evaluated only when the check fails, so failures[t][0] exists whenever
  // it is read.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << failures[t][0];
  EXPECT_EQ(server_->Connections(), 1);
}

TEST_F(ConnTest, InterleavedStreamsReachTheirOwnBodies) {
  Start();
  // The server streams each large get from a thread of its own, so the pieces of concurrent gets
  // interleave on the connection.
  constexpr int kGets = 4;
  std::vector<std::string> values;
  for (int i = 0; i < kGets; ++i) {
    // 2 MiB are 32 pieces. Each value has its own seed and its own blob hash (i + 1), so a piece
    // that lands in another body changes the result.
    values.push_back(Pattern(2 << 20, i + 1));
    cache_.Store("ns", "k" + std::to_string(i), values.back(), i + 1);
  }
  std::vector<std::future<std::string>> gets;
  for (int i = 0; i < kGets; ++i) {
    // The return type is spelled out because the branches return both string literals and
    // std::string, from which the lambda could not deduce one type.
    gets.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto got = conn_->Get(kBg, "ns", "k" + std::to_string(i));
      if (!got) return "error: " + got.error().Text();
      if (got->blob_hash != static_cast<uint64_t>(i + 1)) return "wrong blob hash";
      auto body = ReadAll(*got->body);
      return body ? *body : "error: " + body.error().Text();
    }));
  }
  for (int i = 0; i < kGets; ++i) {
    const std::string body = gets[i].get();
    // On failure the body may be a short error text or 2 MiB of data, so at most 100 characters
    // are printed.
    EXPECT_TRUE(body == values[i]) << i << ": " << body.substr(0, 100);
  }
  EXPECT_EQ(server_->Connections(), 1);
}

// ReadPreambleReply finds a zero byte in this short answer's padding, so it passes on the refusal
// with the server's text instead of reporting another protocol.
TEST_F(ConnTest, PreambleRefused) {
  FakeServerOptions options;
  options.preamble_answer = "ERR VERSION";
  Start(options);
  EXPECT_EQ(Text(conn_->Head(kBg, "ns", "k").error()),
            "remote end did not agree with preamble: \"ERR VERSION\"");
  EXPECT_EQ(Text(conn_->Check(kBg, "ns", "k")),
            "remote end did not agree with preamble: \"ERR VERSION\"");
  // A failed dial leaves State without a current socket, so each of the two requests opened its
  // own connection.
  EXPECT_EQ(server_->Connections(), 2);
}

// The token belongs to the socket and not to the Conn: State authenticates as part of every dial,
// so a Close followed by a request sends it again.
TEST_F(ConnTest, AuthenticationOnEveryDial) {
  FakeServerOptions options;
  options.auth_token = "bearer:good";
  ConnConfig config;
  config.Auth = "bearer:good";
  Start(options, config);
  cache_.Store("ns", "k", "v");
  ASSERT_TRUE(conn_->Head(kBg, "ns", "k").has_value());
  conn_->Close();
  ASSERT_TRUE(conn_->Head(kBg, "ns", "k").has_value());
  auto segments = server_->ReceivedSegments();
  // Two sessions of two segments each: the token at indexes 0 and 2, the Head at 1 and 3.
  ASSERT_EQ(segments.size(), 4u);
  for (int session : {0, 1}) {
    EXPECT_EQ(segments[session * 2].session, session);
    EXPECT_EQ(segments[session * 2].type(), "Rpc.AuthRequest");
    Rpc::AuthRequest auth;
    ASSERT_FALSE(UnpackPayload(segments[session * 2].segment, &auth));
    EXPECT_EQ(auth.token(), "bearer:good");
    // The authentication request draws its id from the same source as other requests, so the two
    // must differ.
    EXPECT_NE(segments[session * 2].segment.id(), segments[session * 2 + 1].segment.id());
  }
}

TEST_F(ConnTest, AuthenticationRefused) {
  FakeServerOptions options;
  options.auth_token = "bearer:good";
  ConnConfig config;
  config.Auth = "bearer:bad";
  Start(options, config);
  EXPECT_EQ(Text(conn_->Head(kBg, "ns", "k").error()),
            "unexpected return code 1 \"bad token\"; expected OK 0");
  // No socket is kept: the next request dials and authenticates again.
  EXPECT_TRUE(conn_->Head(kBg, "ns", "k").error());
  EXPECT_EQ(server_->Connections(), 2);
}

TEST_F(ConnTest, ConnectionEndsWhileGetWaitsThenRedials) {
  Start();
  cache_.Store("ns", "k", "v");
  // Leaves the Get unanswered, so it is still waiting when the connection ends.
  cache_.Ignore("CacheServer.GetRequest");
  // Both endings reach the waiting Get the same way: the socket's reader stops and closes the
  // inboxes registered under that socket. The caller therefore sees the same error whichever side
  // ended it.
  struct Case {
    std::string name;
    std::function<void()> end;
  } cases[] = {
      {"server drops the connection", [&] { server_->DropAll(); }},
      {"client closes", [&] { EXPECT_FALSE(conn_->Close()); }},
  };
  // The first get dials; every case then ends one connection and the head after it dials anew.
  int connections = 1;
  for (const Case& c : cases) {
    // Forgets the previous round's head, so that the wait for one segment below means this round's
    // Get.
    server_->ClearReceived();
    auto waiting = std::async(std::launch::async, [&] { return conn_->Get(kBg, "ns", "k"); });
    ASSERT_TRUE(server_->AwaitReceived(1)) << c.name;
    c.end();
    auto got = waiting.get();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), ErrUnexpectedClosedConnection) << c.name;
    EXPECT_EQ(Text(got.error()), "unexpected closed connection");
    // The next request dials a new connection.
    auto head = conn_->Head(kBg, "ns", "k");
    ASSERT_TRUE(head.has_value()) << c.name << ": " << Text(head.error());
    EXPECT_EQ(head->size, 1u);
    // The first Get dials connection 1 and the head after it connection 2. The second case's Get
    // uses connection 2, and its head dials connection 3.
    EXPECT_EQ(server_->Connections(), ++connections) << c.name;
  }
  EXPECT_EQ(conn_->Addr(), server_->Addr());
}

// Once a frame cannot be read, nothing tells where the next one begins, so the reader gives the
// whole socket up rather than skip the frame.
TEST_F(ConnTest, UnreadableRepliesEndTheConnection) {
  Start();
  cache_.Store("ns", "k", "v");
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      // A length word above the client's limit ends the connection before any allocation.
      {"huge length",
       [] {
         // One more than the limit RunReader gives its FrameReader, the smallest length that must
         // be refused. Only four bytes follow, so a client that tried to read the body would hang.
         auto h = EncodeFrameHeader(kMaxReplyFrameSize + 1);
         return std::string(h.begin(), h.end()) + "xxxx";
       }()},
      {"undecodable body", std::string("\x02\0\0\0\xff\xff", 6)},
  };
  for (const Case& c : cases) {
    // The bytes are captured by copy because the hook stays installed after this round. Only Check
    // is spoiled, so the Head below gets a normal answer.
    SetHook([bytes = c.bytes](Session& s, const Rpc::Segment& seg) {
      if (!seg.payload().type_url().ends_with("CheckRequest")) return false;
      s.SendBytes(bytes);
      return true;
    });
    EXPECT_EQ(conn_->Check(kBg, "ns", "k"), ErrUnexpectedClosedConnection) << c.name;
    // The reader closes the inboxes and drops the current socket under one lock. Once Check has
    // failed, this Head therefore cannot pick the dead socket and dials a new one.
    EXPECT_TRUE(conn_->Head(kBg, "ns", "k").has_value()) << c.name;
  }
  // The first Check dials 1 and the Head 2. The second Check spoils connection 2, and its Head
  // dials 3.
  EXPECT_EQ(server_->Connections(), 3);
}

TEST_F(ConnTest, CancelledGetFreesItsId) {
  Start();
  cache_.Store("ns", "k", "v");
  HoldGets();
  auto [ctx, cancel] = mctx::WithCancel(kBg);
  // `ctx = ctx` gives the task its own copy of the structured binding.
  auto waiting =
      std::async(std::launch::async, [&, ctx = ctx] { return conn_->Get(ctx, "ns", "k"); });
  ASSERT_TRUE(server_->AwaitReceived(1));
  cancel();
  auto got = waiting.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), merrors::ErrCanceled);
  // Late replies under the freed id, more than its queue holds, are dropped; they do not hold up
  // the connection.
  Rpc::Chunk chunk;
  chunk.set_value("late");
  // The checksum is right, so the chunks can be dropped for no other reason than their id having
  // no registered request.
  chunk.set_checksum(Crc32(chunk.value()));
  {
    std::lock_guard lock(held_mu_);
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(held_session_->Send(held_id_, chunk, true));
  }
  // This reply comes behind the 40 late chunks on the same socket. If the reader waited for room
  // in the abandoned request's inbox, Head would never return.
  EXPECT_TRUE(conn_->Head(kBg, "ns", "k").has_value());
  EXPECT_EQ(server_->Connections(), 1);
}

// The request's own context may end once Get has returned: the value streams on under the body
// context, and only that context's end stops it.
TEST_F(ConnTest, GetBodyLivesUnderItsOwnContext) {
  Start();
  // Three full pieces and 5 bytes, so the value is streamed and needs more than Get's first reply.
  const std::string value = Pattern(3 * 65536 + 5);
  cache_.Store("ns", "k", value);
  for (bool end_body : {false, true}) {
    SCOPED_TRACE(end_body);
    auto [request_ctx, end_request] = mctx::WithCancel(kBg);
    auto [body_ctx, end_body_ctx] = mctx::WithCancel(kBg);
    auto got = conn_->Get(request_ctx, body_ctx, "ns", "k");
    ASSERT_TRUE(got.has_value()) << Text(got.error());
    // Ended in both rounds, and only after Get has returned: what is read afterwards must not
    // depend on it.
    end_request();
    if (end_body) end_body_ctx();
    auto body = ReadAll(*got->body);
    // Some pieces may already be queued at this point, but the read must still report the
    // cancellation and not a shortened value.
    if (end_body) {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error(), merrors::ErrCanceled);
    } else {
      ASSERT_TRUE(body.has_value()) << Text(body.error());
      EXPECT_TRUE(*body == value);
    }
    end_body_ctx();
  }
}

// Three ways to stop reading a large value: closing the body, ending its context, and destroying
// it unread. Each must release its inbox, because a full one holds up all replies behind it. A
// Head on the same connection after each proves that the reader moves on.
TEST_F(ConnTest, AbandonedBodiesDoNotHoldUpTheConnection) {
  Start();
  const std::string value = Pattern(5 << 20);
  cache_.Store("ns", "big", value);
  cache_.Store("ns", "k", "v");
  std::vector<uint8_t> buf(10);
  {
    // Closed after a few bytes while the server still streams 80 pieces.
    auto got = conn_->Get(kBg, "ns", "big");
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->body->Read(buf).has_value());
    // Close has to release the inbox without taking the remaining pieces from it. Later reads
    // report ErrClosed.
    got->body->Close();
    EXPECT_EQ(got->body->Read(buf).error(), merrors::ErrClosed);
    EXPECT_TRUE(conn_->Head(kBg, "ns", "k").has_value());
  }
  {
    // Its context ends while the caller is not reading.
    auto [ctx, cancel] = mctx::WithCancel(kBg);
    auto got = conn_->Get(ctx, "ns", "big");
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->body->Read(buf).has_value());
    cancel();
    // Asked before the body is read again, so the release must come from the context's end itself
    // and not from the next Read noticing it.
    EXPECT_TRUE(conn_->Head(kBg, "ns", "k").has_value());
    std::vector<uint8_t> big(1 << 20);
    merrors::Result<size_t> n = 0;
    // Runs until a read fails. Whatever is still handed out first, the final error must be the
    // cancellation and not an end of file, which would make the cut value look complete.
    while ((n = got->body->Read(big)).has_value()) {
    }
    EXPECT_EQ(n.error(), merrors::ErrCanceled);
    EXPECT_TRUE(conn_->Head(kBg, "ns", "k").has_value());
  }
  {
    // Dropped without reading at all.
    auto got = conn_->Get(kBg, "ns", "big");
    ASSERT_TRUE(got.has_value());
  }
  // Placed after the block, so the unread body has been destroyed before this request waits for
  // its reply.
  EXPECT_TRUE(conn_->Head(kBg, "ns", "k").has_value());
  EXPECT_EQ(server_->Connections(), 1);
}

// A request whose context has ended before its frame goes out sends nothing and leaves the
// connection to the requests still on it: it must not cut their replies off.
TEST_F(ConnTest, EndedContextSendsNothingAndKeepsTheConnection) {
  Start();
  cache_.Store("ns", "k", "v");
  // A get the server holds, waiting on the connection meanwhile.
  HoldGets();
  auto waiting = std::async(std::launch::async, [&] { return conn_->Get(kBg, "ns", "k"); });
  ASSERT_TRUE(server_->AwaitReceived(1));
  // The context ends before any of the calls below starts. Each lambda takes its own copy of it.
  auto [ended, cancel] = mctx::WithCancel(kBg);
  cancel();
  struct Case {
    std::string name;
    std::function<Error()> call;
  } cases[] = {
      {"head", [&, ctx = ended] { return ErrOf(conn_->Head(ctx, "ns", "k")); }},
      {"get", [&, ctx = ended] { return ErrOf(conn_->Get(ctx, "ns", "k")); }},
      {"check", [&, ctx = ended] { return conn_->Check(ctx, "ns", "k"); }},
      {"info", [&, ctx = ended] { return ErrOf(conn_->Info(ctx, "{}")); }},
  };
  // State::WriteOn returns the context's error before it writes a byte, and without closing the
  // socket, which is what keeps the held Get alive.
  for (const Case& c : cases) EXPECT_EQ(c.call(), merrors::ErrCanceled) << c.name;
  EXPECT_EQ(server_->ReceivedSegments().size(), 1u);
  {
    std::lock_guard lock(held_mu_);
    CacheServer::GetResponse response;
    response.set_size(1);
    response.set_value("v");
    response.set_checksum(Crc32(response.value()));
    // A complete answer for the held Get. It can arrive only if none of the ended calls closed the
    // shared socket.
    ASSERT_FALSE(held_session_->Send(held_id_, response));
  }
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value()) << Text(got.error());
  EXPECT_EQ(ReadAll(*got->body).value_or("<error>"), "v");
  EXPECT_EQ(server_->Connections(), 1);
}

// A value nobody reads, neither closed nor under an ending context, fills its request's queue
// and holds the reader; Close must still reach that reader, fail the requests behind it and
// return.
TEST_F(ConnTest, CloseReachesAReaderHeldByAFullQueue) {
  Start();
  cache_.Store("ns", "k", "v");
  constexpr int kPieces = 40;  // well past the request's queue, small enough for socket buffers
  SetHook([](Session& s, const Rpc::Segment& seg) {
    if (!seg.payload().type_url().ends_with("GetRequest")) return false;
    CacheServer::GetResponse first;
    // The announced 41 bytes are the "p" in this reply and one in each of the 40 chunks.
    first.set_size(kPieces + 1);
    first.set_value("p");
    first.set_checksum(Crc32("p"));
    s.Send(seg.id(), first, true);
    Rpc::Chunk chunk;
    chunk.set_value("p");
    chunk.set_checksum(Crc32("p"));
    // Even the last chunk says that more follows, so the stream never ends and the body has to
    // fail when the socket closes.
    for (int i = 0; i < kPieces; ++i) s.Send(seg.id(), chunk, true);
    return true;
  });
  auto got = conn_->Get(kBg, "ns", "big");
  ASSERT_TRUE(got.has_value()) << Text(got.error());
  // Its reply comes after every piece, behind the full queue.
  auto head = std::async(std::launch::async, [&] { return conn_->Head(kBg, "ns", "k"); });
  ASSERT_TRUE(server_->AwaitReceived(2));
  auto closed = std::async(std::launch::async, [&] { return conn_->Close(); });
  // Close stops the reader's park, which wakes it from its wait for room. The reader then closes
  // the inboxes and sets its exit signal, the one Close waits for. The time limit makes a missed
  // wake-up show as a failed check.
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(ErrOf(head.get()), ErrUnexpectedClosedConnection);
  // What was queued is still read; then the body fails instead of ending short.
  auto body = ReadAll(*got->body);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), ErrUnexpectedClosedConnection);
  EXPECT_TRUE(conn_->Head(kBg, "ns", "k").has_value());
}

// A put refused after its first piece should stop sending the rest. The test makes the timing
// certain: a held Head is answered right behind the refusal, and the value's reader waits for that
// Head before it gives out a second piece.
TEST_F(ConnTest, RefusalStopsAStreamedPut) {
  Start();
  cache_.SetCode("CacheServer.PutRequest", 2);
  // A head held by the server until the put's first piece has been refused; its answer follows
  // the refusal on the same connection, so once the head returns the refusal has been delivered.
  SetHook([this](Session& s, const Rpc::Segment& seg) {
    const std::string& url = seg.payload().type_url();
    if (url.ends_with("HeadRequest")) {
      std::lock_guard lock(held_mu_);
      held_id_ = seg.id();
      return true;
    }
    if (url.ends_with("PutRequest")) {
      // The refusal must be sent before the Head's answer. In the other order the Head could
      // return while the refusal was still on its way.
      cache_.Handle(s, seg);
      std::lock_guard lock(held_mu_);
      s.Send(held_id_, CacheServer::HeadResponse());
      return true;
    }
    return false;
  });
  auto head = std::async(std::launch::async, [&] { return conn_->Head(kBg, "ns", "hold"); });
  ASSERT_TRUE(server_->AwaitReceived(1));

  class WaitingReader : public mio::Reader {
   public:
    WaitingReader(std::string data, std::future<merrors::Result<HeadResult>>& head)
        : inner_(std::move(data)), head_(head) {}
    merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
      // Blocks from the read after the first full piece. This relies on Put sending one piece
      // before reading the next: otherwise the server would never see the PutRequest that releases
      // the Head. Waiting on a future does not consume it, so later reads pass straight through.
      if (sent_ >= 65536) head_.wait();
      auto n = inner_.Read(buf);
      if (n) sent_ += *n;
      return n;
    }

   private:
    StringReader inner_;
    std::future<merrors::Result<HeadResult>>& head_;
    size_t sent_ = 0;
  };
  // Ten pieces, so a put that ignored the refusal would send far more than the two segments
  // allowed below.
  WaitingReader reader(Pattern(10 * 65536), head);
  EXPECT_EQ(conn_->Put(kBg, "ns", "k", kCreation, 10 * 65536, 3, reader), ErrSuperceded);
  // At most the piece read while the refusal was on its way went out after the first.
  auto segments = SegmentsOf(LastIdOf("CacheServer.PutRequest"));
  EXPECT_GE(segments.size(), 1u);
  EXPECT_LE(segments.size(), 2u);
}

TEST_F(ConnTest, PutGivesUpWhenItsContextEnds) {
  Start();
  // The put is sent whole but gets no answer, so cancelling finds it waiting for the reply.
  cache_.Ignore("CacheServer.PutRequest");
  auto [ctx, cancel] = mctx::WithCancel(kBg);
  auto waiting =
      std::async(std::launch::async, [&, ctx = ctx] { return PutValue("ns", "k", "v", 1, ctx); });
  ASSERT_TRUE(server_->AwaitReceived(1));
  cancel();
  EXPECT_EQ(waiting.get(), merrors::ErrCanceled);
  // An ended context stops a put before anything is sent.
  server_->ClearReceived();
  // The two calls cover both forms: a single segment, and a value of 100000 bytes that would be
  // streamed.
  EXPECT_EQ(PutValue("ns", "k", "v", 1, ctx), merrors::ErrCanceled);
  EXPECT_EQ(PutValue("ns", "k", Pattern(100000), 1, ctx), merrors::ErrCanceled);
  EXPECT_TRUE(server_->ReceivedSegments().empty());

  // A context that ends while pieces go out ends the stream with an empty last piece, so the
  // server gives the put up at once and the connection serves the next request.
  cache_.ClearCodes();
  class CancellingReader : public mio::Reader {
   public:
    CancellingReader(std::string data, mctx::CancelFunc cancel)
        : inner_(std::move(data)), cancel_(std::move(cancel)) {}
    merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
      // Cancels during the read of the second piece but still returns its bytes. That piece goes
      // out, so the stream ends at offset 131072 with the empty piece as its third segment. Later
      // reads would call cancel again.
      if (read_ >= 65536) cancel_();
      auto n = inner_.Read(buf);
      if (n) read_ += *n;
      return n;
    }

   private:
    StringReader inner_;
    mctx::CancelFunc cancel_;
    size_t read_ = 0;
  };
  auto [ctx2, cancel2] = mctx::WithCancel(kBg);
  CancellingReader reader(Pattern(4 * 65536), cancel2);
  EXPECT_EQ(conn_->Put(ctx2, "ns", "s", kCreation, 4 * 65536, 1, reader), merrors::ErrCanceled);
  // The received list was cleared before the two refused puts, which sent nothing, so these three
  // segments all belong to this stream.
  ASSERT_TRUE(server_->AwaitReceived(3));
  auto segments = server_->ReceivedSegments();
  ASSERT_EQ(segments.size(), 3u);
  Rpc::Chunk last;
  ASSERT_FALSE(UnpackPayload(segments[2].segment, &last));
  EXPECT_EQ(last.offset(), 131072u);
  EXPECT_EQ(last.value(), "");
  EXPECT_FALSE(segments[2].segment.continues());
  ASSERT_FALSE(PutValue("ns", "after", "v"));
  // The server counted two pieces (131072 bytes) of the four announced (262144).
  EXPECT_EQ(cache_.LastPutError(), "size written 131072 is not as expected 262144");
  EXPECT_EQ(server_->Connections(), 1);
}

TEST_F(ConnTest, PushAndPullReportEveryStep) {
  Start();
  struct Step {
    std::string detail;
    std::string err;
  };
  std::vector<Step> steps;
  // Appends without a lock, and the steps are read as soon as Push or Pull returns, so both must
  // have finished calling it by then.
  auto record = [&](const std::string& detail, Error err) { steps.push_back({detail, Text(err)}); };
  conn_->Push(kBg, "10.0.0.1:1", record);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].detail, R"({"msg":"progress"})");
  EXPECT_EQ(steps[2].detail, R"({"msg":"done"})");
  for (auto& s : steps) EXPECT_EQ(s.err, "<nil>");
  CacheServer::PushRequest push;
  ASSERT_FALSE(UnpackPayload(server_->ReceivedSegments().back().segment, &push));
  EXPECT_EQ(push.destination(), "10.0.0.1:1");

  steps.clear();
  conn_->Pull(kBg, {"protobuf://a:1", "protobuftls://b:2/ns"}, record);
  EXPECT_EQ(steps.size(), 3u);
  CacheServer::PullRequest pull;
  ASSERT_FALSE(UnpackPayload(server_->ReceivedSegments().back().segment, &pull));
  ASSERT_EQ(pull.endpoints_size(), 2);
  // Endpoints are sent in the order given, and each is passed on as it was written, scheme and
  // namespace included.
  EXPECT_EQ(pull.endpoints(1), "protobuftls://b:2/ns");

  steps.clear();
  cache_.SetCode("CacheServer.PushRequest", 2);
  conn_->Push(kBg, "x:1", record);
  // A refusal arrives through the same callback as progress does, as a single step that carries
  // the error.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].err, "unexpected return code 2; expected OK 0");
}

TEST_F(ConnTest, Listings) {
  Start();
  cache_.Store("a", "k", "v");
  cache_.Store("b", "k", "v");
  cache_.Store("c", "k", "v");
  auto names = conn_->ListNamespaces(kBg, "a", 10);
  ASSERT_TRUE(names.has_value());
  // The start name is exclusive: asking from "a" leaves "a" itself out.
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c"}));

  // Stored newest first, so a listing in order of insertion would fail the checks below.
  cache_.Store("ns", "late", "v", 0, 300);
  cache_.Store("ns", "early", "v", 0, 100);
  // A default time point is the epoch, which goes out as timestamp 0.
  auto keys = conn_->KeysSince(kBg, "ns", "", mconc::TimePoint{}, 10);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Key, "early");
  EXPECT_EQ((*keys)[0].Timestamp.time_since_epoch().count(), 100);
  EXPECT_EQ((*keys)[1].Key, "late");
  CacheServer::KeysSinceRequest request;
  ASSERT_FALSE(UnpackPayload(server_->ReceivedSegments().back().segment, &request));
  EXPECT_EQ(request.timestampns(), 0);
  EXPECT_EQ(request.namespace_(), "ns");
  EXPECT_EQ(request.count(), 10u);

  // Keys and timestamps come as two parallel lists. With two keys and one timestamp the pairs
  // cannot be formed, so the whole reply has to be refused.
  SetHook([](Session& s, const Rpc::Segment& seg) {
    CacheServer::KeysSinceResponse response;
    response.add_keys("a");
    response.add_keys("b");
    response.add_timestampnses(1);
    s.Send(seg.id(), response);
    return true;
  });
  EXPECT_EQ(Text(conn_->KeysSince(kBg, "ns", "", {}, 10).error()),
            "keys since reply has 2 keys but 1 timestamps");
}

TEST_F(ConnTest, InfoAndAssetRecords) {
  Start();
  auto info = conn_->Info(kBg, R"({"editor_version":"tool 1.0.0"})");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, R"({"agent_version":"fake","load":0})");

  CacheServer::AssetInfo asset;
  asset.set_guid("g1");
  // A negative value shows that the sign survives encoding.
  asset.set_typeid_(-7);
  CacheServer::AssetObject object;
  object.set_type("Mesh");
  object.set_localid("12");
  ASSERT_FALSE(conn_->PutSource(kBg, "ns", "Assets/a.fbx", &asset, {"h1", "h2"}, {object}));
  CacheServer::PutSourceRequest source;
  ASSERT_FALSE(UnpackPayload(server_->ReceivedSegments().back().segment, &source));
  EXPECT_EQ(source.path(), "Assets/a.fbx");
  EXPECT_EQ(source.assetinfo().typeid_(), -7);
  EXPECT_EQ(source.contenthash_size(), 2);
  EXPECT_EQ(source.assetobjects(0).localid(), "12");

  ASSERT_FALSE(conn_->PutReference(kBg, "ns", "g0", {asset, asset}));
  CacheServer::PutReferenceRequest reference;
  ASSERT_FALSE(UnpackPayload(server_->ReceivedSegments().back().segment, &reference));
  EXPECT_EQ(reference.guid(), "g0");
  // The same asset was passed twice, and both entries are sent: duplicates are not merged.
  EXPECT_EQ(reference.reference_size(), 2);
}

TEST_F(ConnTest, DialFailureIsTheRequestsResult) {
  // Port 0 lets the system pick a free port. Closing the listener afterwards leaves an address
  // where nobody answers.
  auto listener = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const std::string addr = (*listener)->Addr();
  (*listener)->Close();
  // Creating a Conn does not dial, so the failure appears as the result of its first request.
  auto conn = NewStandardConn(addr, {});
  auto head = conn->Head(kBg, "ns", "k");
  ASSERT_FALSE(head.has_value());
  // Only the beginning is compared, because the rest of the message depends on the cause.
  EXPECT_TRUE(head.error().Text().starts_with("could not connect to " + addr))
      << head.error().Text();
}

TEST_F(ConnTest, TlsWithSelfSignedCertificate) {
  FakeServerOptions options;
  options.tls = true;
  ConnConfig config;
  config.TLS = true;
  config.InsecureSkipVerify = true;
  Start(options, config);
  // 196611 bytes are three full pieces and 3 bytes, so the value also streams through TLS.
  const std::string value = Pattern(65537 * 3);
  ASSERT_FALSE(PutValue("ns", "k", value));
  auto got = conn_->Get(kBg, "ns", "k");
  ASSERT_TRUE(got.has_value()) << Text(got.error());
  EXPECT_TRUE(ReadAll(*got->body).value_or("") == value);

  // Without skipping verification the self-signed certificate is refused.
  auto strict = NewStandardConn(server_->Addr(), ConnConfig{.TLS = true});
  EXPECT_TRUE(strict->Head(kBg, "ns", "k").error());
  // A plain client does not get past the TLS server's preamble.
  auto plain = NewStandardConn(server_->Addr(), ConnConfig{});
  // The client writes its preamble in the clear, and what a TLS server does with it is not a valid
  // preamble reply.
  EXPECT_TRUE(plain->Head(kBg, "ns", "k").error());
}

// `size` bytes of a pattern, made as they are read; counts what was taken.
class CountingReader : public mio::Reader {
 public:
  explicit CountingReader(size_t size) : left_(size) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return merrors::Fail(merrors::ErrEOF);
    const size_t n = std::min(buf.size(), left_);
    // The fill byte is the low byte of what is left before this read. The data is made in the
    // caller's buffer, so a 64 MiB value needs no memory here.
    std::fill_n(buf.data(), n, static_cast<uint8_t>(left_));
    left_ -= n;
    taken_ += n;
    return n;
  }
  size_t taken() const { return taken_.load(); }

 private:
  size_t left_;
  // Atomic because the test thread polls the count while the put's thread reads.
  std::atomic<size_t> taken_{0};
};

// True once the put reading `reader` has stopped taking bytes: its writes are stuck.
bool AwaitStuck(const CountingReader& reader) {
  // Uses the real clock and not the test's fake one, because filling the socket's buffers takes
  // real time.
  const auto end = std::chrono::steady_clock::now() + 20s;
  size_t last = 0;
  int still = 0;
  while (std::chrono::steady_clock::now() < end) {
    const size_t now = reader.taken();
    // Counts samples in a row with the same total. Zero does not count, so a put that has not
    // started yet is not taken for a stuck one. Ten equal samples at 20 ms are about 200 ms of
    // standstill.
    still = now > 0 && now == last ? still + 1 : 0;
    if (still == 10) return true;
    last = now;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits with a limit and leaves the result in the future, so the caller can still call get().
template <class T>
bool Ready(std::future<T>& f) {
  return f.wait_for(10s) == std::future_status::ready;
}

TEST(ConnStallTest, CallsReturnAtTheirContextsEndAndCloseAtOnceAgainstAPeerThatNeverReads) {
  // A peer that answers the preamble and then reads nothing more, on every connection.
  pbfake::MutePeer peer(pbfake::PreambleOK());
  ASSERT_FALSE(peer.Addr().empty());
  auto conn = NewStandardConn(peer.Addr(), {});
  // Time stands still for the contexts below until the test advances it, so their order of expiry
  // does not depend on the machine's speed.
  mconc::FakeClock clock;
  constexpr size_t kSize = 64 << 20;

  // A put that fills the socket, then a head and a get that wait behind it.
  auto [put_ctx, put_cancel] = mctx::WithTimeout(kBg, 2s, clock);
  CountingReader value(kSize);
  auto put = std::async(std::launch::async, [&, ctx = put_ctx] {
    return conn->Put(ctx, "ns", "k", kCreation, kSize, 1, value);
  });
  // From here the put holds the socket's write turn in a blocked write. The head and the get below
  // need that turn before they can send.
  ASSERT_TRUE(AwaitStuck(value));
  auto [head_ctx, head_cancel] = mctx::WithTimeout(kBg, 1s, clock);
  auto head =
      std::async(std::launch::async, [&, ctx = head_ctx] { return conn->Head(ctx, "ns", "k"); });
  auto get =
      std::async(std::launch::async, [&, ctx = head_ctx] { return conn->Get(ctx, "ns", "k"); });
  // Reaches the 1 s limit of the head and the get but not the put's 2 s. Both give up waiting for
  // the write turn, and the put stays blocked, as the check after them confirms.
  clock.Advance(1s);
  ASSERT_TRUE(Ready(head));
  EXPECT_EQ(ErrOf(head.get()), merrors::ErrDeadlineExceeded);
  ASSERT_TRUE(Ready(get));
  EXPECT_EQ(ErrOf(get.get()), merrors::ErrDeadlineExceeded);
  EXPECT_EQ(put.wait_for(0s), std::future_status::timeout);
  // Two seconds in total, the put's limit. Its stop callback moves the write deadline to the past,
  // which wakes the blocked write, and WriteOn then closes the socket, because part of a frame may
  // have gone out.
  clock.Advance(1s);
  ASSERT_TRUE(Ready(put));
  EXPECT_EQ(put.get(), merrors::ErrDeadlineExceeded);
  // The value was not taken to its end, so the put was cut off while sending and not while waiting
  // for a reply.
  EXPECT_LT(value.taken(), kSize);

  // A put without a deadline on a stuck socket: Close returns at once and ends it.
  CountingReader again(kSize);
  // The failed write closed the first socket, so this put dials a second one. Its context has no
  // deadline, which leaves Close as the thing that ends it.
  auto stuck = std::async(std::launch::async,
                          [&] { return conn->Put(kBg, "ns", "k2", kCreation, kSize, 1, again); });
  ASSERT_TRUE(AwaitStuck(again));
  auto closed = std::async(std::launch::async, [&] { return conn->Close(); });
  // Close takes the State's lock but not the write turn, and writers do not hold that lock while
  // writing, so a stuck write cannot delay it.
  ASSERT_TRUE(Ready(closed));
  EXPECT_FALSE(closed.get());
  ASSERT_TRUE(Ready(stuck));
  // Only some error is required: the context has not ended, so the put reports whatever the closed
  // socket gave it.
  EXPECT_TRUE(stuck.get());
  head_cancel();
  put_cancel();
}

}  // namespace
}  // namespace vellicor::pb
