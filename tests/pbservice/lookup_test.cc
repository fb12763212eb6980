// Head, check, delete and delete-namespace through the protocol client against the real store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/hasher.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "tests/pbservice/fixture.h"

namespace vellicor::pbservicetest {
namespace {

using CacheServer::HeadResponse;

// A writer for ns/key; `size` -1 declares none.
// With `final_content`, the writer carries a content check for it (readers may then follow it).
merrors::Result<std::unique_ptr<mcache::File>> Writer(Fixture& f, std::string_view ns,
                                                      std::string_view key, int64_t size,
                                                      uint8_t rank = 0, uint64_t blob_hash = 0,
                                                      const char* final_content = nullptr) {
  // Both stay empty without `final_content`, so Create then gets a null hasher and an empty
  // function.
  std::unique_ptr<mcache::Hasher> hasher;
  std::function<std::string()> expected;
  if (final_content) {
    hasher = mcache::NewModifiedXXH64Hasher();
    // The digest is padded to 16 hex digits, so a hash with leading zeros keeps its full width.
    // The lambda holds its own copy because it is handed to the writer and outlives this call.
    const std::string digest = fmt::format("{:016x}", mcache::ModifiedXXH64(final_content));
    expected = [digest] { return digest; };
  }
  return f.cache().Create(ns, key, mtime::Time::FromUnix(1700000000, 0),
                          mtime::Time::FromUnix(0, 0), 0, rank, size, std::move(hasher),
                          std::move(expected), blob_hash);
}

// Writes straight into the fixture's store, past the protocol and its policy, and declares the
// exact size. It returns void because the ASSERT macros need that; a fatal failure here leaves
// only Store, so the calling test runs on.
void Store(Fixture& f, std::string_view ns, std::string_view key, std::string_view value,
           uint64_t blob_hash = 0, uint8_t rank = 0) {
  auto w = Writer(f, ns, key, static_cast<int64_t>(value.size()), rank, blob_hash);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(Bytes(value)));
  // An error converts to true, so ASSERT_FALSE on a returned error means the call succeeded. The
  // same reading holds for Check, Delete and Send below.
  ASSERT_FALSE((*w)->Close());
}

// The client reports a check's KEY_NOT_FOUND as an unexpected code.
bool Missing(const merrors::Error& err) {
  // An empty error, a check that found its key, gives false. The semicolon in the prefix keeps
  // longer codes such as 30 from matching.
  return err && err.Text().starts_with("unexpected return code 3;");
}

// Reads the index entry without opening the value. The result has two layers: an error of the
// lookup, and an empty optional when there is no entry. Either one fails the test and gives a
// default time, since a function with a return value can't use ASSERT.
mtime::Time AccessTime(Fixture& f, std::string_view ns, std::string_view key) {
  auto e = f.cache().FenwixEntry(ns, key);
  EXPECT_TRUE(e && e->has_value());
  return e && e->has_value() ? (*e)->Access : mtime::Time();
}

// Sends `request` under `id` and returns the code of its reply of type R (-1 when none came).
template <class R>
int ReplyCode(RawClient& raw, uint32_t id, const google::protobuf::Message& request) {
  if (raw.Send(id, request)) return -1;
  uint32_t got = 0;
  auto reply = raw.ReadAs<R>(&got);
  // A reply under another id counts as none, so a late or misdirected answer can't pass for this
  // one.
  if (!reply || got != id) return -1;
  return reply->code();
}

// Gives each test its own server with its own store and counters, which is why the tests can
// expect exact counts. `client_` is declared after `f_`, so it is destroyed first, while the
// server still exists.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = MustStart();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use `f_` and `client_`
    // without checking them.
    ASSERT_TRUE(f_);
    client_ = f_->Client();
  }
  mctx::Context ctx_ = mctx::Context::Background();
  std::unique_ptr<Fixture> f_;
  std::unique_ptr<pb::Conn> client_;
};

TEST_F(LookupTest, HeadAndCheckOfAStoredEntryLeaveItsAccessTime) {
  Store(*f_, "ns", "k", "hello", 0x1234);
  const mtime::Time before = AccessTime(*f_, "ns", "k");
  auto head = client_->Head(ctx_, "ns", "k");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->size, 5u);
  EXPECT_EQ(head->blob_hash, 0x1234u);
  EXPECT_FALSE(client_->Check(ctx_, "ns", "k"));
  EXPECT_EQ(AccessTime(*f_, "ns", "k"), before);
  // One hit for the head and one for the check; the two reads by AccessTime add nothing.
  EXPECT_EQ(f_->Counter("cache_hits"), 2);
  EXPECT_EQ(f_->Counter("cache_misses"), 0);
  EXPECT_EQ(f_->AwaitRequests("head", "0", 1), 1);
  EXPECT_EQ(f_->AwaitRequests("check", "0", 1), 1);
  EXPECT_TRUE(f_->logs().Await("\"msg\":\"handled headRequest\""));
  // The log writes the hash in decimal: 0x1234 is 4660.
  EXPECT_NE(f_->logs().All().find("\"size\":5,\"blob_hash\":4660"), std::string::npos);
}

TEST_F(LookupTest, Misses) {
  struct Case {
    std::string ns, key;
  };
  for (const Case& c : {Case{"ns", "missing"}, Case{"no-such-namespace", "k"}}) {
    SCOPED_TRACE(c.ns + "/" + c.key);
    auto head = client_->Head(ctx_, c.ns, c.key);
    ASSERT_FALSE(head);
    // Head turns the missing key into an error value that can be compared, while the check's error
    // is only recognised by its text in Missing.
    EXPECT_TRUE(merrors::Is(head.error(), pb::ErrKeyNotFound)) << head.error().Text();
    EXPECT_TRUE(Missing(client_->Check(ctx_, c.ns, c.key)));
  }
  // Two cases with a head and a check each make 4 misses, and an unknown namespace counts like an
  // unknown key.
  EXPECT_EQ(f_->Counter("cache_misses"), 4);
  EXPECT_EQ(f_->AwaitRequests("head", "3", 2), 2);
  EXPECT_EQ(f_->AwaitRequests("check", "3", 2), 2);
}

TEST_F(LookupTest, HeadOfAnEntryWrittenWithoutSizeIsAnError) {
  // The content check covers the whole final value, not the part written so far, so it is given
  // before the second piece exists.
  auto w = Writer(*f_, "ns", "growing", -1, 0, 0, "partial+rest");
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(Bytes("partial")));
  auto head = client_->Head(ctx_, "ns", "growing");
  ASSERT_FALSE(head);
  // The entry exists but its size is unknown, so the answer must differ from a missing key: code
  // 1, not 3.
  EXPECT_FALSE(merrors::Is(head.error(), pb::ErrKeyNotFound));
  EXPECT_EQ(f_->AwaitRequests("head", "1", 1), 1);
  EXPECT_TRUE(f_->logs().Await("cache.open error; no size information"));
  // The writer is unaffected.
  ASSERT_TRUE((*w)->Write(Bytes("+rest")));
  ASSERT_FALSE((*w)->Close());
  auto after = client_->Head(ctx_, "ns", "growing");
  ASSERT_TRUE(after) << after.error().Text();
  // Closing the writer settles the size: 7 bytes of "partial" and 5 of "+rest" make 12.
  EXPECT_EQ(after->size, 12u);
}

TEST_F(LookupTest, DeletesAnswerOkForPresentAndMissingKeys) {
  Store(*f_, "ns", "k", "v");
  EXPECT_FALSE(client_->Delete(ctx_, "ns", "k"));
  EXPECT_TRUE(Missing(client_->Check(ctx_, "ns", "k")));
  // The key is already gone here, and the next delete names a namespace that never held anything.
  // Both still answer code 0, which gives the 3 requests awaited below.
  EXPECT_FALSE(client_->Delete(ctx_, "ns", "k"));
  EXPECT_FALSE(client_->Delete(ctx_, "nowhere", "k"));
  EXPECT_EQ(f_->AwaitRequests("delete", "0", 3), 3);
  EXPECT_EQ(f_->Counter("cache_misses"), 1);  // the check only
  EXPECT_EQ(f_->Counter("cache_hits"), 0);
}

TEST_F(LookupTest, DeleteNamespace) {
  Store(*f_, "gone", "a", "1");
  Store(*f_, "gone", "b", "2");
  // The same key as in "gone", so a removal that went by key alone would show in the check of
  // "kept" below.
  Store(*f_, "kept", "a", "3");
  EXPECT_FALSE(client_->DeleteNamespace(ctx_, "gone"));
  EXPECT_TRUE(Missing(client_->Check(ctx_, "gone", "a")));
  EXPECT_TRUE(Missing(client_->Check(ctx_, "gone", "b")));
  EXPECT_FALSE(client_->Check(ctx_, "kept", "a"));
  EXPECT_FALSE(client_->DeleteNamespace(ctx_, "never-existed"));
  EXPECT_EQ(f_->AwaitRequests("delete_namespace", "0", 2), 2);
}

TEST(LookupRankTest, DeleteRefusedByAPendingWriteOfHigherRankIsAnError) {
  // The delete can only be refused while the rank 5 write is still pending, so the test sets its
  // own limit for pending writes instead of using LookupTest's server.
  auto f = MustStart({.edit = [](config::Config& s) { s.CacheMaxPending = 100; }});
  ASSERT_TRUE(f);
  Store(*f, "ns", "k", "v", 0, /*rank=*/5);
  auto client = f->Client();
  merrors::Error err = client->Delete(mctx::Context::Background(), "ns", "k");
  EXPECT_TRUE(err);
  EXPECT_EQ(f->AwaitRequests("delete", "1", 1), 1);
  // The refused delete left the entry in place, so the check finds it.
  EXPECT_FALSE(client->Check(mctx::Context::Background(), "ns", "k"));
}

TEST(LookupPolicyTest, RefusalsAnswerDenied) {
  for (const RefusingPolicy& c : RefusingPolicies()) {
    SCOPED_TRACE(c.name);
    // `asked` and `mu` are declared before `f` because the policy callback refers to them; they
    // must outlive the server that calls it.
    std::vector<std::string> asked;
    std::mutex mu;
    auto f = MustStart(
        {.policy = [&](std::string_view ns, std::string_view host, std::string_view action) {
          std::lock_guard lock(mu);
          // The question is noted before the policy decides, so refused ones are listed too.
          asked.push_back(std::string(ns) + "|" + std::string(host) + "|" + std::string(action));
          return c.policy(ns, host, action);
        }});
    ASSERT_TRUE(f);
    Store(*f, "ns", "k", "value");
    auto raw = RawClient::Connect(f->Addr(), false);
    ASSERT_TRUE(raw);
    CacheServer::HeadRequest head;
    head.set_nspace("ns");
    head.set_key("k");
    ASSERT_FALSE((*raw)->Send(1, head));
    auto reply = (*raw)->ReadAs<HeadResponse>();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->code(), HeadResponse::DENIED);
    EXPECT_EQ(reply->nspace(), "ns");
    EXPECT_EQ(reply->key(), "k");
    // The stored value has 5 bytes, but a refusal must not reveal its size.
    EXPECT_EQ(reply->size(), 0u);

    CacheServer::CheckRequest check;
    check.set_nspace("ns");
    check.set_key("k");
    // The requests share one connection, so each answer also shows that the refusal before it left
    // the connection open.
    EXPECT_EQ(ReplyCode<CacheServer::CheckResponse>(**raw, 2, check),
              CacheServer::CheckResponse::DENIED);
    CacheServer::DeleteRequest del;
    del.set_nspace("ns");
    del.set_key("k");
    EXPECT_EQ(ReplyCode<CacheServer::DeleteResponse>(**raw, 3, del),
              CacheServer::DeleteResponse::DENIED);
    CacheServer::DeleteNamespaceRequest dns;
    dns.set_nspace("ns");
    EXPECT_EQ(ReplyCode<CacheServer::DeleteNamespaceResponse>(**raw, 4, dns),
              CacheServer::DeleteNamespaceResponse::DENIED);

    EXPECT_EQ(f->AwaitRequests("head", "4", 1), 1);
    EXPECT_EQ(f->AwaitRequests("check", "4", 1), 1);
    EXPECT_EQ(f->AwaitRequests("delete", "4", 1), 1);
    // DENIED is numbered per response type: 4 for the three others, 3 here.
    EXPECT_EQ(f->AwaitRequests("delete_namespace", "3", 1), 1);
    // Neither hits nor misses moved, so the policy is asked before the store is looked up.
    EXPECT_EQ(f->Counter("cache_hits") + f->Counter("cache_misses"), 0);
    // Nothing was removed.
    auto e = f->cache().FenwixEntry("ns", "k");
    EXPECT_TRUE(e && e->has_value());
    std::lock_guard lock(mu);
    // Exactly one question per request, in the order sent. The lock above is destroyed before `f`,
    // so the server is torn down without `mu` being held.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"ns|127.0.0.1|head", "ns|127.0.0.1|check",
                                        "ns|127.0.0.1|delete", "ns|127.0.0.1|delete_namespace"}));
  }
}

}  // namespace
}  // namespace vellicor::pbservicetest
