// Runs vellicor_test_server as a process of its own, talks to it and stops it with SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "pkg/mcache/hasher.h"
#include "pkg/mio/io.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/crc32.h"
#include "tests/pbservice/fixture.h"
#include "tests/testchild/child.h"

namespace vellicor::pbservicetest {
namespace {

using namespace std::chrono_literals;

using testchild::Child;

// Starts vellicor_test_server on `dir` with `extra` arguments; its address, empty on failure.
std::string Launch(Child& child, const std::string& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {VELLICOR_TEST_SERVER, "--persist", dir, "--listen",
                                   "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!child.Start({.args = std::move(args), .pipe_out = true})) return "";
  const std::string ready = child.ReadLine();
  if (!ready.starts_with("READY ")) return "";
  return "127.0.0.1:" + ready.substr(6);
}

// One vellicor_test_server process in a directory of its own, and a client for it.
class TestServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    addr_ = Launch(child_, dir_.path());
    ASSERT_FALSE(addr_.empty());
    client_ = pb::NewStandardConn(addr_, {});
  }

  TempDir dir_;
  Child child_;
  std::string addr_;
  std::unique_ptr<pb::Conn> client_;
  const mctx::Context ctx_ = mctx::Context::Background();
};

TEST_F(TestServerE2E, ServesAndStopsGracefullyOnSigterm) {
  auto head = client_->Head(ctx_, "ns", "missing");
  ASSERT_FALSE(head);
  EXPECT_TRUE(merrors::Is(head.error(), pb::ErrKeyNotFound)) << head.error().Text();
  EXPECT_FALSE(client_->Delete(ctx_, "ns", "missing"));
  EXPECT_FALSE(client_->DeleteNamespace(ctx_, "ns"));

  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  const int status = child_.Wait(20s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TestServerE2E, SigtermEndsAStalledStreamedPutAtOnceAndKeepsNothingOfIt) {
  // A streamed put that sends its first piece and then nothing more.
  auto raw = RawClient::Connect(addr_, false);
  ASSERT_TRUE(raw) << raw.error().Text();
  const std::string piece(65536, 'p');
  CacheServer::PutRequest put;
  put.set_nspace("ns");
  put.set_key("stalled");
  put.set_size(4 * piece.size());
  put.set_blobhash(1);
  put.set_value(piece);
  put.set_checksum(pb::Crc32(piece));
  ASSERT_FALSE((*raw)->Send(7, put, true));
  // The reader has taken the put in once it answers what follows it.
  CacheServer::HeadRequest head;
  head.set_nspace("ns");
  head.set_key("other");
  ASSERT_FALSE((*raw)->Send(8, head));
  ASSERT_TRUE((*raw)->ReadAs<CacheServer::HeadResponse>());

  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  uint32_t id = 0;
  auto reply = (*raw)->ReadAs<CacheServer::PutResponse>(&id);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(reply->code(), CacheServer::PutResponse::ERROR);
  // At once, though the client still holds its connection: nothing waits for the put.
  const int status = child_.Wait(20s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Child again;
  const std::string addr = Launch(again, dir_.path());
  ASSERT_FALSE(addr.empty());
  auto client = pb::NewStandardConn(addr, {});
  auto found = client->Head(ctx_, "ns", "stalled");
  ASSERT_FALSE(found);
  EXPECT_TRUE(merrors::Is(found.error(), pb::ErrKeyNotFound)) << found.error().Text();
}

TEST_F(TestServerE2E, PutAndGetRoundTrip) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (const std::string& value : {big, std::string()}) {
    SCOPED_TRACE(value.size());
    const std::string key = "k" + std::to_string(value.size());
    const uint64_t hash = mcache::ModifiedXXH64(value);
    StringReader in(value);
    ASSERT_FALSE(client_->Put(ctx_, "ns", key, mconc::RealClock().Now(), value.size(), hash, in));
    auto got = client_->Get(ctx_, "ns", key);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size, value.size());
    EXPECT_EQ(got->blob_hash, hash);
    std::string read;
    std::array<uint8_t, 10000> buf;
    for (int turns = 0; turns < 1000; ++turns) {
      auto n = got->body->Read(buf);
      if (!n) {
        EXPECT_TRUE(merrors::Is(n.error(), merrors::ErrEOF)) << n.error().Text();
        break;
      }
      read.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(read == value) << read.size();
  }
}

}  // namespace
}  // namespace vellicor::pbservicetest
