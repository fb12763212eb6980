// Asset records: written through the protocol client, read back over the HTTP service's
// experimental routes from the same store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/httpservice/cache.h"
#include "internal/httpservice/test_util.h"
#include "pkg/mcache/asset_records.h"
#include "pkg/mcache/cache.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "tests/pbservice/fixture.h"

namespace vellicor::pbservicetest {
namespace {

using CacheServer::AssetInfo;
using CacheServer::AssetObject;
using httpservice::testutil::Request;
using httpservice::testutil::Served;

// The defaults describe a plain asset with one artifact, so a test names only the fields it checks
// later.
AssetInfo Info(const std::string& guid, uint32_t artifacts = 1, int32_t type = 0,
               bool script = false) {
  AssetInfo i;
  i.set_guid(guid);
  i.set_artifactcount(artifacts);
  i.set_typeid_(type);
  i.set_isscript(script);
  return i;
}

AssetObject Object(const std::string& type, const std::string& local_id) {
  AssetObject o;
  o.set_type(type);
  o.set_localid(local_id);
  return o;
}

// 32 hexadecimal digits: the form of artifact keys whose sum is a file id.
std::string Hex(int n) { return fmt::format("{:032x}", n); }

// Writes go through client_ or straight into the cache, and reads go through http_, whose view
// points at the same cache. Members are destroyed in reverse order, so http_ and client_ are gone
// before f_, which owns the cache that http_ reads.
class AssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = MustStart();
    // A fatal failure here ends SetUp before f_ is dereferenced, and gtest then skips the test
    // body.
    ASSERT_TRUE(f_);
    client_ = f_->Client();
    httpservice::Config hc;
    hc.PersistPath = f_->dir();
    hc.Cache = httpservice::NewMCacheView(&f_->cache());
    http_ = std::make_unique<Served>(std::move(hc));
  }

  // Bypasses the protocol and writes the value into the cache directly, with its full size
  // declared up front. An ASSERT in here returns from this helper only; the calling test is marked
  // as failed but carries on.
  void StoreArtifact(const std::string& ns, const std::string& key, const std::string& value) {
    auto w = f_->cache().Create(ns, key, mtime::Time::FromUnix(1700000000, 0),
                                mtime::Time::FromUnix(0, 0), 0, 0,
                                static_cast<int64_t>(value.size()), nullptr, nullptr, 0);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Write(Bytes(value)));
    ASSERT_FALSE((*w)->Close());
  }

  // The returned error is true when the call failed, which is why callers wrap it in ASSERT_FALSE.
  merrors::Error PutSource(const std::string& ns, const std::string& path, const AssetInfo& info,
                           const std::vector<std::string>& hashes,
                           const std::vector<AssetObject>& objects = {}) {
    return client_->PutSource(ctx_, ns, path, &info, hashes, objects);
  }
  merrors::Error PutReference(const std::string& ns, const std::string& guid,
                              const std::vector<AssetInfo>& refs) {
    return client_->PutReference(ctx_, ns, guid, refs);
  }

  httpservice::testutil::RawReply AssetInfoOf(const std::string& ns, const std::string& path) {
    return http_->Do(Request("GET", "/experimental/get-asset-info", "agent.test",
                             {"X-Namespace: " + ns, "X-Asset-Path: " + path}));
  }
  httpservice::testutil::RawReply Artifact(const std::string& ns, const std::string& guid,
                                           const std::string& index) {
    return http_->Do(
        Request("GET", "/experimental/get-artifact", "agent.test",
                {"X-Namespace: " + ns, "X-Guid: " + guid, "X-ArtifactIndex: " + index}));
  }
  // Builds the request by hand because this GET carries a body, with a Content-Length to match.
  // The namespace "proj" and platform "win" are fixed; the records it is checked against are
  // stored under the two joined, "projwin".
  httpservice::testutil::RawReply Check(const std::string& body) {
    std::string r =
        "GET /experimental/project-cache-check HTTP/1.1\r\nHost: agent.test\r\n"
        "X-Namespace: proj\r\nX-Platform: win\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return http_->Do(r);
  }

  mctx::Context ctx_ = mctx::Context::Background();
  std::unique_ptr<Fixture> f_;
  std::unique_ptr<pb::Conn> client_;
  std::unique_ptr<Served> http_;
};

// The second put for the same path must replace the whole record: type 28 becomes 29, the count 1
// becomes 2, and the object list is the new one, not a merge of both.
TEST_F(AssetTest, SourcesAreReplacedAndFoundUnderAnyCaseOfThePath) {
  ASSERT_FALSE(PutSource("projwin", "Assets/Hero.png", Info("g1", 1, 28),
                         {"projartifacts " + Hex(1)}, {Object("Texture2D", "2800000")}));
  ASSERT_FALSE(PutSource("projwin", "Assets/Hero.png", Info("g1", 2, 29, true),
                         {"projartifacts " + Hex(2), "x", "projartifacts " + Hex(3)},
                         {Object("Sprite", "21300000"), Object("Texture2D", "2800000")}));
  // Both puts have to be counted with code 0, so a reply built from the first record cannot be
  // blamed on a put still under way.
  EXPECT_EQ(f_->AwaitRequests("put_source", "0", 2), 2);

  auto reply = AssetInfoOf("projwin", "assets/HERO.PNG");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.Get("Access-Control-Allow-Origin"), "*");
  // The file id is the sum of the artifact keys in the second put, 2 + 3 = 5 in 32 hexadecimal
  // digits; the entry "x" adds nothing and the replaced key 1 is gone. Comparing the raw text also
  // pins the field order and the closing line break.
  EXPECT_EQ(reply.body,
            "{\"assetInfo\":{\"fileId\":\"" + fmt::format("{:032x}", 5) +
                "\",\"guid\":\"g1\",\"artifactCount\":2,\"typeId\":29,\"isScript\":true},"
                "\"assetObjects\":[{\"typeName\":\"Sprite\",\"localID\":\"21300000\"},"
                "{\"typeName\":\"Texture2D\",\"localID\":\"2800000\"}],"
                "\"dependencyAssetInfos\":[]}\n");
}

TEST_F(AssetTest, EmptyListsAreStored) {
  ASSERT_FALSE(PutSource("projwin", "Assets/Empty.asset", Info("g-empty"), {}));
  ASSERT_FALSE(PutReference("projwin", "g-empty", {}));
  // The record with no references shows up in the log with a count of 0, so the empty list reached
  // the server as a put of its own.
  EXPECT_TRUE(f_->logs().Await("\"reference file num\":0"));
  auto reply = AssetInfoOf("projwin", "Assets/Empty.asset");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = nlohmann::ordered_json::parse(reply.body);
  // With no hashes there is no artifact key to sum, so the file id is empty text rather than 32
  // zeros.
  EXPECT_EQ(json["assetInfo"]["fileId"], "");
  // The two empty lists differ on the wire: objects come out as null, dependencies as [].
  EXPECT_TRUE(json["assetObjects"].is_null());
  EXPECT_EQ(json["dependencyAssetInfos"], nlohmann::ordered_json::array());
}

// A chain A -> B -> C -> A: each listed once; A itself too, because C names it and its file id
// is known. A built-in guid and a guid without dependency record are left out.
TEST_F(AssetTest, TransitiveReferencesFollowTheCycleOnce) {
  const std::string builtin = "0000000000000000e000000000000000";
  ASSERT_FALSE(PutSource("p", "a.asset", Info("A"), {"part " + Hex(1)}));
  ASSERT_FALSE(PutSource("p", "b.asset", Info("B"), {"part " + Hex(2)}));
  ASSERT_FALSE(PutSource("p", "c.asset", Info("C"), {"part " + Hex(3)}));
  ASSERT_FALSE(PutReference("p", "A", {Info("B"), Info(builtin), Info("nowhere")}));
  ASSERT_FALSE(PutReference("p", "B", {Info("C")}));
  ASSERT_FALSE(PutReference("p", "C", {Info("A")}));
  // Gives the built-in guid a record of its own, so that its absence from the result cannot be put
  // down to a missing record.
  ASSERT_FALSE(PutReference("p", builtin, {Info("B")}));
  auto reply = AssetInfoOf("p", "A.ASSET");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> guids;
  for (const auto& d : json["dependencyAssetInfos"]) guids.push_back(d["guid"]);
  // The order is that of discovery: A names B, B names C, and C names A again. The walk stops
  // there, since B has been visited already.
  EXPECT_EQ(guids, (std::vector<std::string>{"B", "C", "A"}));
  // B's source has the single artifact key 2, so the sum is that key itself.
  EXPECT_EQ(json["dependencyAssetInfos"][0]["fileId"], Hex(2));
}

TEST_F(AssetTest, ProjectCacheCheck) {
  StoreArtifact("projartifacts", "key-1", "artifact bytes");
  // "h1" is listed twice on purpose, so the cases below can tell a comparison that counts repeats
  // from one that treats the hashes as a set.
  ASSERT_FALSE(PutSource("projwin", "Assets/A.png", Info("gA"), {"h1", "h2", "h1"}));
  ASSERT_FALSE(PutSource("projwin", "Assets/B.png", Info("gB"), {"projartifacts " + Hex(7)}));
  // Only gA gets a reference record; gB stays without one for the cases that expect "no
  // references" to be current.
  ASSERT_FALSE(PutReference("projwin", "gA", {Info("gB")}));
  // Each flag is judged by itself. Stored h1,h2,h1 matches h2,h1,h1, because order is ignored, but
  // not h1,h2,h1,h2, where h2 occurs twice instead of once. Leaving out key, contentHash or
  // refGuids makes that flag false, except that absent references match a refGuids of null or
  // [""]. Field names match in any case, as "PATH" and "Guid" show.
  struct Case {
    std::string name, asset;
    bool artifact, source, reference;
  } cases[] = {
      {"all current",
       R"({"path":"assets/a.png","guid":"gA","key":"key-1","contentHash":["h1","h2","h1"],"refGuids":["gB"]})",
       true, true, true},
      {"hashes in another order",
       R"({"path":"Assets/A.png","guid":"gA","contentHash":["h2","h1","h1"]})", false, true, false},
      {"a hash repeated once more",
       R"({"path":"Assets/A.png","guid":"gA","contentHash":["h1","h2","h1","h2"]})", false, false,
       false},
      {"other hashes, artifact present",
       R"({"path":"Assets/A.png","guid":"gA","key":"key-1","contentHash":["h9"]})", true, false,
       false},
      {"no references, refGuids of one empty text",
       R"({"path":"Assets/B.png","guid":"gB","contentHash":["projartifacts )" + Hex(7) +
           R"("],"refGuids":[""]})",
       false, true, true},
      {"no references, empty refGuids", R"({"PATH":"Assets/B.png","Guid":"gB","refGuids":null})",
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One asset per request, so that the reply's only element belongs to this case.
    auto reply = Check("[" + c.asset + "]");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto json = nlohmann::ordered_json::parse(reply.body);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["isLatestArtifact"], c.artifact);
    EXPECT_EQ(json[0]["isLatestSource"], c.source);
    EXPECT_EQ(json[0]["isLatestReference"], c.reference);
  }
  auto empty = Check("[]");
  EXPECT_EQ(empty.status, 200);
  // An empty list is answered with the JSON word null, not with [].
  EXPECT_EQ(empty.body, "null");
  EXPECT_EQ(Check("{\"not\":\"a list\"}").status, 400);
}

// The index counts artifacts, not places in the hash list: index 1 yields key-1, which sits at
// place 2 behind a "meta" entry. An artifact entry is the namespace and the key with a space
// between them.
TEST_F(AssetTest, ArtifactByIndex) {
  StoreArtifact("projartifacts", "key-0", "first artifact");
  StoreArtifact("projartifacts", "key-1", "second artifact");
  ASSERT_FALSE(PutSource("projwin", "Assets/M.fbx", Info("gM", 2),
                         {"projartifacts key-0", "meta", "projartifacts key-1", "meta"}));
  // A number without an artifact behind it, such as 2 or -1, is a 404, while text that is not
  // wholly a number, such as "1x", is a 400. A leading plus sign is accepted, so "+1" means 1.
  struct Case {
    std::string index;
    int status;
    std::string body;
  } cases[] = {
      {"0", 200, "first artifact"},
      {"1", 200, "second artifact"},
      {"+1", 200, "second artifact"},
      {"2", 404, ""},
      {"-1", 404, ""},
      {"abc", 400, ""},
      {"1x", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto reply = Artifact("projwin", "gM", c.index);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(reply.Get("Content-Type"), "application/octet-stream");
      // The file name is the stored key. Taking the last character of the index turns "+1" into
      // "1" and so into key-1; this works for one-digit indices only.
      EXPECT_EQ(reply.Get("Content-Disposition"),
                "attachment; filename=key-" + c.index.substr(c.index.size() - 1));
      EXPECT_EQ(reply.Get("Access-Control-Allow-Methods"), "GET");
    }
  }
}

// A stored key with a line break must not split the reply's header.
TEST_F(AssetTest, ArtifactKeyWithALineBreakIsNotServed) {
  // Covers CRLF, a lone LF and a lone CR, since any of them could end a header line for some
  // reader.
  for (const std::string key : {"evil\r\nX-Injected: 1", "evil\nX-Injected: 1", "evil\rx"}) {
    SCOPED_TRACE(key);
    // The artifact is stored under exactly this key, so the 404 below comes from the key's form
    // and not from a missing value.
    StoreArtifact("projartifacts", key, "payload");
    ASSERT_FALSE(PutSource("projwin", "Assets/Evil.png", Info("gE"), {"projartifacts " + key}));
    auto reply = Artifact("projwin", "gE", "0");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.Count("X-Injected"), 0u);
    EXPECT_EQ(reply.body, "");
  }
}

// A required header that is present but empty counts as missing, the same as one left out, and
// gives a 400 with a message. Complete headers that name an unknown record give a 404 with an
// empty body.
TEST_F(AssetTest, MissingHeadersAndRecords) {
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"/experimental/get-asset-info",
       {"X-Namespace: ", "X-Asset-Path: a"},
       400,
       "Missing required headers: X-Namespace or X-Asset-Path"},
      {"/experimental/get-asset-info", {"X-Namespace: p", "X-Asset-Path: none"}, 404, ""},
      {"/experimental/get-artifact",
       {"X-Namespace: ", "X-Guid: g", "X-ArtifactIndex: 0"},
       400,
       "Missing required parameters: X-Namespace or X-Guid or X-ArtifactIndex"},
      {"/experimental/get-artifact",
       {"X-Namespace: p", "X-Guid: none", "X-ArtifactIndex: 0"},
       404,
       ""},
      {"/experimental/project-cache-check",
       {"X-Namespace: ", "X-Platform: win"},
       400,
       "Missing required headers: X-Namespace or X-Platform"},
      {"/experimental/project-cache-check",
       {"X-Namespace: p"},
       400,
       "Missing required headers: X-Namespace or X-Platform"},
  };
  for (const Case& c : cases) {
    // Targets repeat in the table, so the first header is added to tell the cases apart.
    SCOPED_TRACE(c.target + " " + c.headers[0]);
    auto reply = http_->Do(Request("GET", c.target, "agent.test", c.headers));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(AssetTest, ExperimentalJSONEscapesMarkup) {
  ASSERT_FALSE(PutSource("p", "x.asset", Info("<g&>"), {}, {Object("<b>", "&1")}));
  auto reply = AssetInfoOf("p", "x.asset");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Searches the raw body, because parsing the JSON would turn the escapes back into the plain
  // characters and hide whether they were sent.
  EXPECT_NE(reply.body.find(R"("guid":"\u003cg\u0026\u003e")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("typeName":"\u003cb\u003e","localID":"\u00261")"),
            std::string::npos);
}

// Sends `request` and returns the code of its reply of type R (-1 when none came).
template <class R>
int ReplyCode(RawClient& raw, const google::protobuf::Message& request) {
  // Each reply type R has its own counter, the first id being 101, so two types may use the same
  // id on one connection. That does no harm because every call waits for its reply before the next
  // request goes out.
  static uint32_t id = 100;
  const uint32_t sent = ++id;
  if (raw.Send(sent, request)) return -1;
  uint32_t got = 0;
  auto reply = raw.ReadAs<R>(&got);
  // A reply with another id would belong to some other request, so it counts as no answer.
  if (!reply || got != sent) return -1;
  return reply->code();
}

CacheServer::PutSourceRequest SourceRequest(const std::string& ns, const std::string& path,
                                            std::optional<std::string> guid) {
  CacheServer::PutSourceRequest r;
  r.set_nspace(ns);
  r.set_path(path);
  // Without a guid the assetinfo field stays unset altogether, which is not the same as an info
  // whose guid is empty.
  if (guid) *r.mutable_assetinfo() = Info(*guid);
  r.add_contenthash("h");
  return r;
}

CacheServer::PutReferenceRequest ReferenceRequest(const std::string& ns, const std::string& guid) {
  CacheServer::PutReferenceRequest r;
  r.set_nspace(ns);
  r.set_guid(guid);
  *r.add_reference() = Info("ref");
  return r;
}

// Requests whose records cannot be keyed soundly answer ERROR and store nothing; the
// connection stays open for the next request.
TEST(AssetRequestTest, RefusedRequestsTable) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto raw = MustConnect(*f);
  ASSERT_TRUE(raw);
  using std::string_literals::operator""s;
  // The requests are wrapped in functions so that they are sent inside the loop, under the trace
  // of their own case, and not while the table is built.
  struct Case {
    std::string name;
    std::function<int()> send;
  } cases[] = {
      {"no asset info",
       [&] {
         return ReplyCode<CacheServer::PutSourceResponse>(*raw,
                                                          SourceRequest("p", "a", std::nullopt));
       }},
      {"NUL in the namespace",
       [&] {
         // The s suffix keeps the bytes after the NUL. A plain "p\0q" would turn into the string
         // "p", and the request would be an ordinary one.
         return ReplyCode<CacheServer::PutSourceResponse>(*raw, SourceRequest("p\0q"s, "a", "g"));
       }},
      {"NUL in the path",
       [&] {
         return ReplyCode<CacheServer::PutSourceResponse>(*raw, SourceRequest("p", "a\0b"s, "g"));
       }},
      {"NUL in the guid",
       [&] {
         return ReplyCode<CacheServer::PutSourceResponse>(*raw, SourceRequest("p", "a", "g\0h"s));
       }},
      {"NUL in a reference's namespace",
       [&] {
         return ReplyCode<CacheServer::PutReferenceResponse>(*raw, ReferenceRequest("p\0"s, "g"));
       }},
      {"NUL in a reference's guid",
       [&] {
         return ReplyCode<CacheServer::PutReferenceResponse>(*raw, ReferenceRequest("p", "\0g"s));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Code 1 is the ERROR answer; the -1 that ReplyCode gives for a lost reply would fail here
    // too, so this also shows that the connection survived the earlier cases.
    EXPECT_EQ(c.send(), 1);
  }
  // Four of the cases are source puts, one without an info and three with a NUL, and the other two
  // are reference puts.
  EXPECT_EQ(f->AwaitRequests("put_source", "1", 4), 4);
  EXPECT_EQ(f->AwaitRequests("put_reference", "1", 2), 2);
  // Nothing was stored under any part of those keys.
  EXPECT_FALSE(mcache::GetAssetInfoByPath(f->cache(), "p", "a"));
  // Looks under the full key as well as under "p", the part before the NUL, in case the key was
  // stored whole or cut short.
  EXPECT_FALSE(mcache::GetAssetInfoByPath(f->cache(), "p\0q"s, "a"));
  // The same connection still works.
  EXPECT_EQ(ReplyCode<CacheServer::PutSourceResponse>(*raw, SourceRequest("p", "a", "g")), 0);
  // The same lookup that found nothing above now succeeds, which shows that it was looking in the
  // right place.
  EXPECT_TRUE(mcache::GetAssetInfoByPath(f->cache(), "p", "a"));
}

// Code 3 is the denied answer, distinct from the 1 given for malformed requests. The same two
// requests are well formed, so the policy alone is what refuses them.
TEST(AssetRequestTest, RefusalsAnswerDeniedAndWriteNothing) {
  for (const RefusingPolicy& c : RefusingPolicies()) {
    SCOPED_TRACE(c.name);
    // A new server for each policy starts its request counts at zero, which is why exactly 1 is
    // expected of each kind below.
    auto f = MustStart({.policy = c.policy});
    ASSERT_TRUE(f);
    auto raw = MustConnect(*f);
    ASSERT_TRUE(raw);
    EXPECT_EQ(ReplyCode<CacheServer::PutSourceResponse>(*raw, SourceRequest("p", "a", "g")), 3);
    EXPECT_EQ(ReplyCode<CacheServer::PutReferenceResponse>(*raw, ReferenceRequest("p", "g")), 3);
    EXPECT_EQ(f->AwaitRequests("put_source", "3", 1), 1);
    EXPECT_EQ(f->AwaitRequests("put_reference", "3", 1), 1);
    EXPECT_FALSE(mcache::GetAssetInfoByPath(f->cache(), "p", "a"));
    // An unknown guid is no error for this lookup but yields an empty list, so success is asserted
    // first and emptiness after it.
    auto refs = mcache::GetReferenceByGuidRecursive(f->cache(), "p", "g");
    ASSERT_TRUE(refs) << refs.error().Text();
    EXPECT_TRUE(refs->empty());
  }
}

}  // namespace
}  // namespace vellicor::pbservicetest
