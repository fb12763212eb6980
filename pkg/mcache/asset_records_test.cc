/*
 * Checks the asset records stored in the tracking file beside the cache entries: sources with
 * their dependency hashes and objects, references, and the checks that compare a caller's view of
 * an asset with them. Tests write through CreateSource and CreateReference, then read back either
 * the raw bytes, which pins the stored format, or the lookup functions' answers. Keys join a
 * namespace, a NUL byte and a path or guid, so hand-written keys carry explicit lengths. Tests
 * that need a broken record put it straight into the bucket. Artifacts are ordinary cache entries,
 * and an asset's hash list names them as "namespace key".
 */
#include "pkg/mcache/asset_records.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/mcache/store_fixture.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;

CacheServer::AssetInfo Info(std::string guid, uint32_t artifacts = 1, int32_t type = 0,
                            bool script = false) {
  CacheServer::AssetInfo m;
  m.set_guid(std::move(guid));
  m.set_artifactcount(artifacts);
  m.set_typeid_(type);
  m.set_isscript(script);
  return m;
}

using testutil::Hex32;

// The helpers below all go through `cache_`, so SetUp has to start the store before a test body
// runs.
class AssetRecordsTest : public testutil::StoreFixture {
 protected:
  void SetUp() override { Start(); }

  // Reads a record without the decoding functions, so a test sees exactly what was written. The
  // bucket has to exist, since its pointer is used unchecked. No value means the key is absent,
  // which differs from an empty record.
  std::optional<std::string> Raw(std::string_view bucket, std::string_view ns,
                                 std::string_view part) {
    std::optional<std::string> out;
    cache_->db().View([&](fenwix::Tx& tx) -> Error {
      std::string k(ns);
      k.push_back('\0');
      k.append(part);
      // The bytes are copied while the transaction is still open, so the result does not lean on
      // memory that belongs to it.
      if (auto v = tx.Bucket(bucket)->Get(k)) out.emplace(*v);
      return {};
    });
    return out;
  }

  // Stores a source with no objects. The ASSERT leaves only this helper when it fails: the calling
  // test runs on.
  void Source(std::string_view ns, std::string_view path, std::string guid,
              std::vector<std::string> hashes) {
    const CacheServer::AssetInfo info = Info(std::move(guid));
    ASSERT_FALSE(CreateSource(*cache_, ns, path, &info, hashes, {}));
  }

  void References(std::string_view ns, std::string_view guid, std::vector<std::string> refs) {
    std::vector<CacheServer::AssetInfo> msgs;
    for (auto& r : refs) msgs.push_back(Info(r));
    // Pointers are taken in a second loop, once `msgs` has stopped growing; a push_back that
    // reallocates would leave earlier pointers dangling.
    std::vector<const CacheServer::AssetInfo*> ptrs;
    for (auto& m : msgs) ptrs.push_back(&m);
    ASSERT_FALSE(CreateReference(*cache_, ns, guid, ptrs));
  }

  // An asset whose artifact is a stored entry of `artifact_ns`.
  void ArtifactAsset(std::string_view ns, std::string_view guid, std::string_view artifact_ns,
                     int n) {
    // The first hash has the form "namespace key" and names the artifact; "meta" has no blank and
    // names none. The path is derived from the guid, so "cur" becomes "Assets/cur".
    Source(ns, std::string("Assets/") + std::string(guid), std::string(guid),
           {std::string(artifact_ns) + " " + Hex32(n), "meta"});
    // The commit puts the artifact's record into the tracking file now instead of leaving it in
    // the pending batch.
    MustPut(artifact_ns, Hex32(n), "artifact");
    cache_->CommitPending();
  }

  static std::vector<std::string> Guids(const std::vector<AssetInfoInternal>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.Guid);
    return out;
  }
};

TEST_F(AssetRecordsTest, SourceRecordsAndTheirJSON) {
  const CacheServer::AssetInfo info = Info("g1", 3, -2, true);
  CacheServer::AssetObject o1, o2;
  o1.set_type("Texture2D");
  o1.set_localid("2800000");
  o2.set_type("Sprite<&>");
  // The null between two objects is left out of the stored list: the record below has two
  // elements, not three.
  const CacheServer::AssetObject* objects[] = {&o1, nullptr, &o2};
  ASSERT_FALSE(CreateSource(*cache_, "ns", "Assets/Ünï/Tex.PNG", &info, {"b", "a", "b"}, objects));

  // The key is the lower-cased path, non-ASCII letters included: "Ünï" is stored as "ünï".
  EXPECT_EQ(Raw(kSourceBucket, "ns", "assets/ünï/tex.png"),
            R"({"fileId":"","guid":"g1","artifactCount":3,"typeId":-2,"isScript":true})");
  EXPECT_EQ(Raw(kAssetMetaBucket, "ns", "g1"),
            R"([{"typeName":"Texture2D","localID":"2800000"},)"
            R"({"typeName":"Sprite\u003c\u0026\u003e","localID":""}])");
  // Hashes keep their order and their duplicates.
  EXPECT_EQ(DecodeStringList(*Raw(kDependencyBucket, "ns", "g1")),
            (std::vector<std::string>{"b", "a", "b"}));

  // Each spelling folds to the same key, so a lookup has to fold its path just as the write did.
  for (const char* path : {"Assets/Ünï/Tex.PNG", "assets/ÜNÏ/tex.png", "ASSETS/üNï/TEX.png"}) {
    auto got = GetAssetInfoByPath(*cache_, "ns", path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, (AssetInfoInternal{"", "g1", 3, -2, true}));
  }
  auto objs = GetAssetObjectsByGuid(*cache_, "ns", "g1");
  ASSERT_TRUE(objs);
  EXPECT_EQ(*objs, (std::vector<AssetObjectInternal>{{"Texture2D", "2800000"}, {"Sprite<&>", ""}}));

  auto missing = GetAssetInfoByPath(*cache_, "ns", "other");
  ASSERT_FALSE(missing);
  // The message holds the raw key with its NUL, so the length is given: 32 characters of text, 2
  // for "ns", 1 for the NUL and 5 for "other" make 40.
  EXPECT_EQ(missing.error().Text(), std::string("key not found in source bucket: ns\0other", 40));
  EXPECT_FALSE(GetAssetObjectsByGuid(*cache_, "ns", "g2"));
}

TEST_F(AssetRecordsTest, AbsentDescriptionAndObjectsStoreEmptyRecords) {
  // Without a description the guid is empty, so the object list lands under the key "ns", NUL and
  // nothing after it.
  ASSERT_FALSE(CreateSource(*cache_, "ns", "p", nullptr, {}, {}));
  EXPECT_EQ(Raw(kSourceBucket, "ns", "p"),
            R"({"fileId":"","guid":"","artifactCount":0,"typeId":0,"isScript":false})");
  // An empty list is stored as "null", not "[]", and reads back as an empty list, not as an error.
  EXPECT_EQ(Raw(kAssetMetaBucket, "ns", ""), "null");
  auto objs = GetAssetObjectsByGuid(*cache_, "ns", "");
  ASSERT_TRUE(objs);
  EXPECT_TRUE(objs->empty());
  // A list holding only null pointers is stored like an empty one.
  const CacheServer::AssetInfo* none[] = {nullptr};
  ASSERT_FALSE(CreateReference(*cache_, "ns", "g", none));
  EXPECT_EQ(Raw(kReferenceBucket, "ns", "g"), "null");
}

TEST_F(AssetRecordsTest, FileIdIsTheAdditiveHashOfArtifactKeys) {
  // The sum is written in lower case even when the stored key is upper case; "x" has no blank and
  // adds nothing.
  Source("ns", "a", "one", {"art " + std::string("ABCDEF0123456789ABCDEF0123456789"), "x"});
  EXPECT_EQ(*GetFileIdByGuid(*cache_, "ns", "one"), "abcdef0123456789abcdef0123456789");
  Source("ns", "b", "two", {"art " + Hex32(1), "odd " + Hex32(5), "art " + Hex32(2)});
  // 1 + 2 = 3: the second entry's 5 is left out although it has the "namespace key" form too.
  EXPECT_EQ(*GetFileIdByGuid(*cache_, "ns", "two"), Hex32(3));
  // With no artifact key to add, the file id is an empty string and not an error, although
  // AdditiveHashing itself refuses an empty list. Only a guid without a dependency record fails.
  Source("ns", "c", "empty", {});
  EXPECT_EQ(*GetFileIdByGuid(*cache_, "ns", "empty"), "");
  Source("ns", "d", "noblank", {"art"});
  EXPECT_EQ(*GetFileIdByGuid(*cache_, "ns", "noblank"), "");
  auto missing = GetFileIdByGuid(*cache_, "ns", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            std::string("key not found in dependency bucket: ns\0nope", 43));
}

TEST(AdditiveHashingTest, Table) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
    std::string want_err;
  };
  const std::string ones(32, 'f');
  // The sum is taken modulo 2^128: 32 digits f plus 1 wraps to zero. Digits of either case are
  // accepted, so 1 + A gives 11. An empty list, 31 digits and a non-hexadecimal digit each have
  // their own error.
  const Case cases[] = {
      {{ones, Hex32(1)}, std::string(32, '0'), ""},
      {{Hex32(1), "0000000000000000000000000000000A"}, Hex32(11), ""},
      {{}, "", "at least one hash should be provided"},
      {{std::string(31, '0')}, "", "length of the hash string should be 32 (128bits)"},
      {{Hex32(1), std::string(31, '0') + "g"},
       "",
       "invalid hash string: " + std::string(31, '0') + "g"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = AdditiveHashing(cases[i].in);
    if (cases[i].want_err.empty()) {
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(*got, cases[i].want) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error().Text(), cases[i].want_err) << i;
    }
  }
  // A carry crosses from the low to the high 64 bits.
  EXPECT_EQ(*AdditiveHashing({"0000000000000000ffffffffffffffff", Hex32(1)}),
            "00000000000000010000000000000000");
}

TEST_F(AssetRecordsTest, ReferenceWalk) {
  // The mark is a lower-case "e" as the 17th of 32 digits, the rest zeros. An upper-case "E" or a
  // 33rd digit makes it an ordinary guid.
  const std::string skipped = std::string(16, '0') + "e" + std::string(15, '0');
  const std::string kept_upper = std::string(16, '0') + "E" + std::string(15, '0');
  // A and B refer to each other, so the walk ends only because it does not walk a visited guid
  // again. "never" must not show up, since the skipped guid is neither listed nor followed.
  References("ns", "A", {"B", skipped, kept_upper});
  References("ns", "B", {"A", "C"});
  References("ns", "C", {"D"});
  References("ns", skipped, {"never"});
  auto got = GetReferenceByGuidRecursive(*cache_, "ns", "A");
  ASSERT_TRUE(got);
  // A's references, then B's walk (A already visited, then C's), then the upper-case one's.
  EXPECT_EQ(Guids(*got), (std::vector<std::string>{"B", kept_upper, "A", "C", "D"}));
  EXPECT_TRUE(IsSkippedGuid(skipped));
  EXPECT_FALSE(IsSkippedGuid(kept_upper));
  EXPECT_FALSE(IsSkippedGuid(skipped + "0"));

  // A guid without a reference record gives an empty list, not an error.
  auto none = GetReferenceByGuidRecursive(*cache_, "ns", "Z");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // D is reached only by way of B and C. Its unreadable record makes the whole walk fail instead
  // of returning the part gathered so far.
  ASSERT_FALSE(cache_->db().Update([](fenwix::Tx& tx) -> Error {
    return tx.Bucket(kReferenceBucket)->Put(std::string("ns\0D", 4), "{broken");
  }));
  EXPECT_FALSE(GetReferenceByGuidRecursive(*cache_, "ns", "A"));
}

TEST(AssetRefListsTest, UniqueAndValid) {
  // The fields are file id, then guid. Unique keeps the first entry of each guid, so {"x", "a"}
  // falls to {"f", "a"}. The validity filter drops an empty file id and leaves duplicates in
  // place.
  const std::vector<AssetInfoInternal> list = {{"f", "a"}, {"", "b"}, {"x", "a"}, {"g", "c"}};
  EXPECT_EQ(GetUniqueRefs(list),
            (std::vector<AssetInfoInternal>{{"f", "a"}, {"", "b"}, {"g", "c"}}));
  EXPECT_EQ(DeleteInvalidRefs(list),
            (std::vector<AssetInfoInternal>{{"f", "a"}, {"x", "a"}, {"g", "c"}}));
}

TEST_F(AssetRecordsTest, ArtifactByIndex) {
  MustPut("arts", Hex32(1), "first");
  MustPut("arts", Hex32(3), "third");
  cache_->CommitPending();
  // The index counts artifacts, not places in the list: index 1 is the third element. Index 2 is
  // out of bounds although the list has four.
  Source("ns", "p", "g", {"arts " + Hex32(1), "x", "arts " + Hex32(3), "y"});
  // Two blanks do not split into one namespace and one key, so this entry is refused as malformed.
  Source("ns", "q", "bad", {"a b c"});
  struct Case {
    std::string guid;
    int64_t index;
    std::string want;  // content, or the error
    bool ok;
  };
  const Case cases[] = {
      {"g", 0, "first", true},
      {"g", 1, "third", true},
      {"g", 2, "index out of bounds", false},
      {"g", -1, "index out of bounds", false},
      {"bad", 0, "invalid dependency format", false},
  };
  for (const Case& c : cases) {
    auto got = GetArtifactByGuid(*cache_, "ns", c.guid, c.index);
    if (!c.ok) {
      ASSERT_FALSE(got) << c.index;
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The pair holds the artifact's key and an open handle, which has to be closed before the
    // store goes away.
    EXPECT_EQ(got->first, Hex32(c.index == 0 ? 1 : 3));
    EXPECT_EQ(*testutil::ReadAll(*got->second), c.want);
    got->second->Close();
  }
  // The dependency record is well formed but nothing is stored under its key, so the failure comes
  // from opening the entry and carries its own prefix.
  Source("ns", "r", "gone", {"arts " + Hex32(9)});
  auto gone = GetArtifactByGuid(*cache_, "ns", "gone", 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("openFromPath cache.open error: "));
}

TEST_F(AssetRecordsTest, CheckSourceTable) {
  Source("ns", "Assets/A.png", "g", {"h1", "h2", "h3"});
  struct Case {
    std::string path;
    std::string guid;
    std::vector<std::string> hashes;
    bool want;
    std::string want_err;
  };
  // Path case and hash order do not matter, but the hashes must match with their counts: {"h1",
  // "h1", "h2"} has the right length and still fails. Differing hashes give false, while another
  // guid or an unknown path is an error.
  const Case cases[] = {
      {"Assets/A.png", "g", {"h1", "h2", "h3"}, true, ""},
      {"assets/a.PNG", "g", {"h3", "h1", "h2"}, true, ""},
      {"Assets/A.png", "g", {"h1", "h2", "h3", "h1"}, false, ""},
      {"Assets/A.png", "g", {"h1", "h1", "h2"}, false, ""},
      {"Assets/A.png", "other", {"h1", "h2", "h3"}, false, "failed parsing source data"},
      {"Assets/B.png", "g", {}, false, "can not find key in source bucket: ns Assets/B.png"},
  };
  for (const Case& c : cases) {
    auto got = CheckSource(*cache_, "ns", c.path, c.guid, c.hashes);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.want) << c.path << " " << c.hashes.size();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
  }
  // The source record stays intact, so the check gets past path and guid and fails only on the
  // dependency list.
  ASSERT_FALSE(cache_->db().Update([](fenwix::Tx& tx) -> Error {
    return tx.Bucket(kDependencyBucket)->Put(std::string("ns\0g", 4), "garbage");
  }));
  auto broken = CheckSource(*cache_, "ns", "Assets/A.png", "g", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "failed parsing dependency data");
}

TEST_F(AssetRecordsTest, CheckReferenceTable) {
  ArtifactAsset("ns", "withid", "arts", 1);
  Source("ns", "Assets/noid", "noid", {});
  // "noid" has an empty hash list and thus no file id, so it is dropped, and the repeated "withid"
  // counts once. A's comparable references are just {"withid"}.
  References("ns", "A", {"withid", "noid", "withid"});
  References("ns", "Empty", {"noid"});
  struct Case {
    std::string guid;
    std::vector<std::string> refs;
    bool want;
  };
  // {""} and {} both mean no references. They match a guid without a record, and also "Empty",
  // whose one reference is dropped. A mismatch is reported as false, never as an error here.
  const Case cases[] = {
      {"A", {"withid"}, true}, {"A", {"withid", "noid"}, false}, {"A", {""}, false},
      {"A", {}, false},        {"NoRecord", {""}, true},         {"NoRecord", {}, true},
      {"Empty", {""}, true},   {"NoRecord", {"x"}, false},
  };
  for (const Case& c : cases) {
    auto got = CheckReference(*cache_, "ns", c.guid, c.refs);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.guid << " " << c.refs.size();
  }
}

TEST_F(AssetRecordsTest, CheckProjectCacheTable) {
  // Sources and references live in "proj" + "win"; artifacts in "proj" + "artifacts".
  ArtifactAsset("projwin", "cur", "projartifacts", 1);
  References("projwin", "cur", {});
  ArtifactAsset("projwin", "stale", "projartifacts", 2);
  // The path is recorded under another guid. CheckSource alone answers that with an error; the
  // project check reports a source that is not the latest and carries on.
  Source("projwin", "Assets/nosrc", "other", {});
  MustPut("projartifacts", "k-nosrc", "x");
  MustPut("proj-artifacts", "k-sep", "x");  // no separator is inserted between the texts
  cache_->CommitPending();

  const std::vector<ProjectAsset> assets = {
      {"Assets/cur", "cur", Hex32(1), {"projartifacts " + Hex32(1), "meta"}, {""}},
      {"Assets/stale", "stale", Hex32(2), {"projartifacts " + Hex32(2), "changed"}, {}},
      {"Assets/nosrc", "nosrc", "k-nosrc", {}, {"x"}},
      {"Assets/missing", "missing", "absent", {}, {}},
      {"Assets/sep", "sep", "k-sep", {}, {}},
  };
  auto got = CheckProjectCache(*cache_, "proj", "win", assets);
  ASSERT_TRUE(got);
  // Results follow the order of the input, and the three flags are independent. "missing" has no
  // artifact and no source, yet its references count as latest because neither side has one.
  const std::vector<AssetCacheCheckResult> want = {
      {"Assets/cur", "cur", true, true, true},
      {"Assets/stale", "stale", true, false, true},
      {"Assets/nosrc", "nosrc", true, false, false},
      {"Assets/missing", "missing", false, false, true},
      {"Assets/sep", "sep", false, false, true},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(AssetCacheCheckResultsJSON({want[0]}),
            R"([{"path":"Assets/cur","guid":"cur","isLatestArtifact":true,)"
            R"("isLatestSource":true,"isLatestReference":true}])");
  // The unknown member "x" is ignored, while a top-level object in place of the array is refused.
  auto parsed = ProjectAssetsFromJSON(
      R"([{"path":"p","guid":"g","key":"k","contentHash":["a","b"],"refGuids":[""],"x":1}])");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].ContentHash, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*parsed)[0].RefGuids, (std::vector<std::string>{""}));
  EXPECT_FALSE(ProjectAssetsFromJSON("{}"));
}

TEST_F(AssetRecordsTest, ClearSourceEmptiesExactlyTheFourAssetSections) {
  MustPut("ns", "k", "content");
  cache_->CommitPending();
  Source("ns", "p", "g", {"h"});
  References("ns", "g", {"r"});
  const std::string path = cache_->layout().TrackingFile();
  EXPECT_TRUE(FenwixClearSource(path));  // the running store holds the file's lock
  // Cleanup closes the tracking file and so lets go of its lock, which the clearing needs.
  ASSERT_FALSE(cache_->Cleanup());
  cache_.reset();

  ASSERT_FALSE(FenwixClearSource(path));
  // The file is opened directly, since starting a store would create the missing sections again
  // and hide the result.
  auto db = fenwix::DB::Open(path, kTrackingFileMode, nullptr);
  ASSERT_TRUE(db);
  (*db)->View([](fenwix::Tx& tx) -> Error {
    for (std::string_view b :
         {kSourceBucket, kDependencyBucket, kReferenceBucket, kAssetMetaBucket}) {
      EXPECT_EQ(tx.Bucket(b), nullptr) << b;
    }
    EXPECT_TRUE(tx.Bucket(kCacheBucket)->Get(CacheKey("ns", "k")).has_value());
    // "content" is 7 bytes: the cache's own counter is untouched by the clearing.
    EXPECT_EQ(tx.Bucket(kMetaBucket)->Get(kBytesInCacheKey), "7");
    return {};
  });
  (*db)->Close();
  // Passed over when already gone.
  ASSERT_FALSE(FenwixClearSource(path));

  Start();  // the store makes the four sections again
  EXPECT_TRUE(Tracked("ns", "k"));
  EXPECT_EQ(Raw(kSourceBucket, "ns", "p"), std::nullopt);
  Source("ns", "p", "g", {"h"});
  EXPECT_TRUE(*CheckSource(*cache_, "ns", "p", "g", {"h"}));

  // A path where no tracking file is (a mistyped name) is refused, and none is made there.
  const std::string missing = dir_.path() + "/new.db";
  EXPECT_TRUE(FenwixClearSource(missing));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace vellicor::mcache
