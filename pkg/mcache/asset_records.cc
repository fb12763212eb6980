/*
 * Stores and reads asset records in a fenwix database and judges from them whether a project's
 * cached assets are up to date. CreateSource and CreateReference write JSON and string lists under
 * keys made of a namespace, a zero byte and a lowered path or a GUID; the readers decode the same
 * forms. CheckProjectCache joins the parts: for each asset it looks for the artifact, compares the
 * stored dependencies and walks the stored references. Source records are keyed by path, the
 * dependency, reference and object records by GUID.
 */
#include "pkg/mcache/asset_records.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <unordered_set>

#include "fenwix/bucket.h"
#include "fenwix/db.h"
#include "fenwix/errors.h"
#include "fenwix/tx.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/keys.h"
#include "pkg/mcache/record.h"
#include "pkg/mjson/writer.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;
using nlohmann::json;

namespace {

// --- JSON forms ---

void WriteInfo(mjson::Writer& w, const AssetInfoInternal& i) {
  w.BeginObject()
      .Key("fileId")
      .String(i.FileId)
      .Key("guid")
      .String(i.Guid)
      .Key("artifactCount")
      .Uint(i.ArtifactCount)
      .Key("typeId")
      .Int(i.TypeId)
      .Key("isScript")
      .Bool(i.IsScript)
      .EndObject();
}

template <class T, class Fn>
std::string ListJSON(const std::vector<T>& list, Fn write) {
  mjson::Writer w;
  // An empty list is written as null, not as []. DecodeList turns null back into an empty list, so
  // the two agree.
  if (list.empty()) return w.Null().Take();
  w.BeginArray();
  for (const T& v : list) write(w, v);
  return w.EndArray().Take();
}

// Takes `key` of object `j` into `out` when it holds a value of the right kind; false when it
// is present with another kind.
bool Take(const json& j, const char* key, std::string& out) {
  // A missing or null field counts as success and leaves `out` as it was, so the caller's default
  // stands. The other overloads do the same.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Take(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
template <class N>
bool Take(const json& j, const char* key, N& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // The unsigned test must come first, because is_number_integer also holds for unsigned values
  // and one above the int64_t range would change when read as signed. Values outside N's range are
  // refused rather than cut: -1 fails for an unsigned N. Floating-point numbers such as 3.0 reach
  // the final return and are refused too.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<N>::max())) return false;
    out = static_cast<N>(v);
    return true;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<N>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<N>::max())) {
      return false;
    }
    out = static_cast<N>(v);
    return true;
  }
  return false;
}
bool Take(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Strings are appended as they are met, so those before a bad element stay in `out` although the
  // result is false.
  for (const json& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Fills what decodes; false when something did not.
bool DecodeInfo(const json& j, AssetInfoInternal& i) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = Take(j, "fileId", i.FileId);
  // Take stands before `&& ok` so that it runs even after an earlier field failed; with the
  // operands swapped, one bad field would leave all later ones unread.
  ok = Take(j, "guid", i.Guid) && ok;
  ok = Take(j, "artifactCount", i.ArtifactCount) && ok;
  ok = Take(j, "typeId", i.TypeId) && ok;
  return Take(j, "isScript", i.IsScript) && ok;
}
bool DecodeObject(const json& j, AssetObjectInternal& o) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = Take(j, "typeName", o.ObjectType);
  return Take(j, "localID", o.LocalId) && ok;
}

// A JSON list (null: empty) whose elements all decode.
template <class T, class Fn>
Result<std::vector<T>> DecodeList(std::string_view text, Fn decode) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(merrors::New("invalid JSON list"));
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(merrors::Errorf("cannot decode {} into a list", j.type_name()));
  for (const json& e : j) {
    T v;
    // One bad element fails the whole list. A null element is not bad: the decoders used here
    // accept it and leave a default T.
    if (!decode(e, v)) return Fail(merrors::New("cannot decode list element"));
    out.push_back(std::move(v));
  }
  return out;
}

// --- keys and records ---

std::string NsKey(std::string_view ns, std::string_view part) {
  std::string k(ns);
  // The zero byte keeps namespace and part apart: without it ("a", "bc") and ("ab", "c") would
  // share a key. This holds as long as the namespace contains no zero byte itself.
  k.push_back('\0');
  k.append(part);
  return k;
}

std::string KeyText(std::string_view key) {
  // The key as it is, 0x00 byte included, in error texts.
  return std::string(key);
}

fenwix::Bucket* Find(fenwix::Tx& tx, std::string_view name) { return tx.Bucket(name); }

// The dependency list of (ns, guid), read in its own transaction, with the readers' errors.
Result<std::vector<std::string>> ReadDependencies(Cache& cache, std::string_view ns,
                                                  std::string_view guid) {
  std::vector<std::string> list;
  Error err = cache.db().View([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = Find(tx, kDependencyBucket);
    if (b == nullptr) return merrors::New("dependency bucket not found");
    const std::string key = NsKey(ns, guid);
    auto v = b->Get(key);
    if (!v) return merrors::New("key not found in dependency bucket: " + KeyText(key));
    auto decoded = DecodeStringList(*v);
    if (!decoded) return merrors::New("failed parsing dependency data");
    list = std::move(*decoded);
    return {};
  });
  if (err) return Fail(err);
  return list;
}

// Same texts, each the same number of times.
bool SameMultiset(std::vector<std::string> a, std::vector<std::string> b) {
  // Both vectors are taken by value, so sorting them does not disturb the callers' order.
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// FileId is not set here, so records written by CreateSource and CreateReference carry an empty
// one. The accessor is typeid_ because typeid is a C++ keyword.
AssetInfoInternal FromMessage(const CacheServer::AssetInfo& m) {
  AssetInfoInternal i;
  i.Guid = m.guid();
  i.ArtifactCount = m.artifactcount();
  i.TypeId = m.typeid_();
  i.IsScript = m.isscript();
  return i;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 sequence at `s[i]`; 0 when it is not a valid one.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0 means one byte, 110 two, 1110 three and 11110 four. A
  // continuation byte in first place, or a sequence running past the end, gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    r = b;
    return 1;
  }
  // The shift leaves just the lead byte's payload bits: for n = 2 the mask is 0x1F. Thus C3 89
  // gives 3, then (3 << 6) | 9 = 0xC9.
  r = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, which is
  // below the 0x80 that a two-byte sequence must reach.
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// The reverse of DecodeRune for any value that it accepts: six bits go into each continuation byte
// and the rest into the lead byte.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Created on first use and kept for the life of the process. It is zero where the system has no
// C.UTF-8 locale; LowerPath then lowers ASCII letters only.
locale_t UnicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

const Error kNotFoundSourceBucket = merrors::New("can not find source bucket");
const Error kParsingSource = merrors::New("failed parsing source data");
const Error kParsingReference = merrors::New("failed parsing reference data");

}  // namespace

// --- JSON forms ---

std::string AssetInfoJSON(const AssetInfoInternal& info) {
  mjson::Writer w;
  WriteInfo(w, info);
  return w.Take();
}

std::string AssetInfoListJSON(const std::vector<AssetInfoInternal>& list) {
  return ListJSON(list, WriteInfo);
}

std::string AssetObjectListJSON(const std::vector<AssetObjectInternal>& list) {
  return ListJSON(list, [](mjson::Writer& w, const AssetObjectInternal& o) {
    w.BeginObject().Key("typeName").String(o.ObjectType).Key("localID").String(o.LocalId);
    w.EndObject();
  });
}

std::string AssetCacheCheckResultsJSON(const std::vector<AssetCacheCheckResult>& results) {
  return ListJSON(results, [](mjson::Writer& w, const AssetCacheCheckResult& r) {
    w.BeginObject()
        .Key("path")
        .String(r.Path)
        .Key("guid")
        .String(r.Guid)
        .Key("isLatestArtifact")
        .Bool(r.IsLatestArtifact)
        .Key("isLatestSource")
        .Bool(r.IsLatestSource)
        .Key("isLatestReference")
        .Bool(r.IsLatestReference)
        .EndObject();
  });
}

AssetInfoInternal AssetInfoFromJSON(const json& j) {
  AssetInfoInternal i;
  // The decoder's verdict is dropped on purpose of the return type: fields of the wrong kind keep
  // their defaults and the others are still filled.
  DecodeInfo(j, i);
  return i;
}

Result<std::vector<ProjectAsset>> ProjectAssetsFromJSON(std::string_view text) {
  return DecodeList<ProjectAsset>(text, [](const json& j, ProjectAsset& a) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    bool ok = Take(j, "path", a.Path);
    ok = Take(j, "guid", a.Guid) && ok;
    ok = Take(j, "key", a.Key) && ok;
    ok = Take(j, "contentHash", a.ContentHash) && ok;
    return Take(j, "refGuids", a.RefGuids) && ok;
  });
}

// Path keys are built with this on writing and on reading, so lookups ignore case. Any change to
// it would leave records already stored under the old form out of reach.
std::string LowerPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const locale_t loc = UnicodeLocale();
  for (size_t i = 0; i < path.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(path, i, r);
    if (n == 0) {
      // A byte that starts no valid sequence is copied unchanged, and decoding resumes at the very
      // next byte, so a damaged path still gets a stable key.
      out.push_back(path[i++]);
      continue;
    }
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
    } else {
      // The lowered character is encoded anew, since its length in bytes may differ from the
      // original's. For C3 89 the value 0xC9 becomes 0xE9, written as C3 A9.
      AppendRune(out, loc != static_cast<locale_t>(0)
                          ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), loc))
                          : r);
    }
    i += n;
  }
  return out;
}

bool IsSkippedGuid(std::string_view guid) {
  // Matches GUIDs that are all zeros except for one place, which may hold any digit or lower-case
  // letter, 0 included. The expression is compiled once, on the first call.
  static const std::regex kSkipPattern("^0000000000000000[0-9a-z]000000000000000$");
  return std::regex_match(guid.begin(), guid.end(), kSkipPattern);
}

// --- writers ---

Error CreateSource(Cache& cache, std::string_view ns, std::string_view path,
                   const CacheServer::AssetInfo* info, const std::vector<std::string>& content_hash,
                   std::span<const CacheServer::AssetObject* const> objects) {
  std::vector<AssetObjectInternal> list;
  for (const CacheServer::AssetObject* o : objects) {
    if (o != nullptr) list.push_back({o->type(), o->localid()});
  }
  // Without `info` the default message is stored, so the GUID is empty and the dependency and
  // object records go under the namespace with an empty part.
  const AssetInfoInternal desc = info != nullptr
                                     ? FromMessage(*info)
                                     : FromMessage(CacheServer::AssetInfo::default_instance());
  Error err = cache.db().Update([&](fenwix::Tx& tx) -> Error {
    // The encoded texts are temporaries that end with each statement; the views must therefore
    // refer to the transaction's copies when Put uses them further down.
    const std::string_view desc_json = tx.CopyBytes(AssetInfoJSON(desc));
    const std::string_view deps = tx.CopyBytes(EncodeStringList(content_hash));
    const std::string_view objects_json = tx.CopyBytes(AssetObjectListJSON(list));
    fenwix::Bucket* source = Find(tx, kSourceBucket);
    if (source == nullptr) return merrors::New("no source bucket");
    if (Error e = source->Put(NsKey(ns, LowerPath(path)), desc_json)) return e;
    fenwix::Bucket* dependency = Find(tx, kDependencyBucket);
    if (dependency == nullptr) return merrors::New("no dependency bucket");
    // The source record leads from a path to a GUID, and this key leads on to the dependencies and
    // objects. CheckSource follows the same two steps, so all three are written in one
    // transaction.
    const std::string guid_key = NsKey(ns, desc.Guid);
    if (Error e = dependency->Put(guid_key, deps)) return e;
    fenwix::Bucket* assetmeta = Find(tx, kAssetMetaBucket);
    if (assetmeta == nullptr) return merrors::New("no asset meta bucket");
    return assetmeta->Put(guid_key, objects_json);
  });
  if (err) {
    cache.logger().Error("error from fenwixCommitSourceTx in CreateSource",
                         mlog::String("namespace", ns), mlog::String("key", path),
                         mlog::String("guid", desc.Guid), mlog::Err(err));
  }
  return err;
}

Error CreateReference(Cache& cache, std::string_view ns, std::string_view guid,
                      std::span<const CacheServer::AssetInfo* const> reference) {
  std::vector<AssetInfoInternal> list;
  for (const CacheServer::AssetInfo* r : reference) {
    if (r != nullptr) list.push_back(FromMessage(*r));
  }
  // Built outside the transaction, so the text outlives Update and can also go into the error log.
  // With no references it is "null", which ReadReferences gives back as an empty list.
  const std::string list_json = AssetInfoListJSON(list);
  Error err = cache.db().Update([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = Find(tx, kReferenceBucket);
    if (b == nullptr) return merrors::New("no reference bucket");
    return b->Put(NsKey(ns, guid), list_json);
  });
  if (err) {
    cache.logger().Error("error from fenwixCommitReferenceTx in CreateReference",
                         mlog::String("namespace", ns), mlog::String("guid", guid),
                         mlog::Json("reference", list_json), mlog::Err(err));
  }
  return err;
}

// --- readers ---

Result<AssetInfoInternal> GetAssetInfoByPath(Cache& cache, std::string_view ns,
                                             std::string_view path) {
  AssetInfoInternal out;
  Error err = cache.db().View([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = Find(tx, kSourceBucket);
    if (b == nullptr) return merrors::New("source bucket not found");
    const std::string key = NsKey(ns, LowerPath(path));
    auto v = b->Get(key);
    if (!v) return merrors::New("key not found in source bucket: " + KeyText(key));
    // What does not decode stays empty.
    DecodeInfo(json::parse(*v, nullptr, false), out);
    return {};
  });
  if (err) {
    cache.logger().Error("GetAssetInfoByPath db error", mlog::Err(err));
    return Fail(err);
  }
  // The stored fileId is not passed on: callers get an empty one whatever the record says.
  out.FileId.clear();
  return out;
}

// Adds the hashes as 128-bit numbers, dropping any carry beyond the top, so their order does not
// matter. Hashes ending in 0f and 01, with zeros before, give one ending in 10; all f plus 1 gives
// all zeros. Both letter cases are read, and the result is in lower case.
Result<std::string> AdditiveHashing(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return Fail(merrors::New("at least one hash should be provided"));
  unsigned __int128 sum = 0;
  for (const std::string& h : hashes) {
    if (h.size() != 32)
      return Fail(merrors::New("length of the hash string should be 32 (128bits)"));
    unsigned __int128 v = 0;
    for (char c : h) {
      const int d = HexValue(c);
      if (d < 0) return Fail(merrors::New("invalid hash string: " + h));
      v = (v << 4) | static_cast<unsigned>(d);
    }
    sum += v;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  // Digits are taken from the low end and placed from the right, so the result has 32 digits with
  // its leading zeros kept.
  for (int i = 31; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[static_cast<unsigned>(sum & 0xF)];
    sum >>= 4;
  }
  return out;
}

Result<std::string> GetFileIdByGuid(Cache& cache, std::string_view ns, std::string_view guid) {
  auto list = ReadDependencies(cache, ns, guid);
  if (!list) {
    cache.logger().Error("GetFileIdByGuid db error", mlog::Err(list.error()));
    return Fail(list.error());
  }
  std::vector<std::string> words;
  // Only the entries at even positions name artifacts, as "<namespace> <key>"; those between them
  // are passed over. GetArtifactByGuid uses the same layout.
  for (size_t i = 0; i < list->size(); i += 2) {
    const std::string& entry = (*list)[i];
    const size_t blank = entry.find(' ');
    // An entry without a blank has no key; the hashing below then refuses the empty word.
    if (blank == std::string::npos) {
      words.emplace_back();
      continue;
    }
    const size_t end = entry.find(' ', blank + 1);
    // Takes the second word only. In "a b c" the blanks are at 1 and 3, so one character from
    // position 2 is kept: "b". Without a second blank the rest of the entry is taken.
    words.push_back(entry.substr(blank + 1, end == std::string::npos ? end : end - blank - 1));
  }
  auto id = AdditiveHashing(words);
  // When the keys cannot be hashed, because there are none or one is not 32 hexadecimal digits,
  // the result is an empty id and no error. CheckReference relies on this to leave such a GUID
  // out.
  return id ? *id : std::string();
}

namespace {

// The reference records of (ns, guid) without the skipped GUIDs, in their own transaction.
Result<std::vector<AssetInfoInternal>> ReadReferences(Cache& cache, std::string_view ns,
                                                      std::string_view guid) {
  std::optional<std::string> value;
  Error err = cache.db().View([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = Find(tx, kReferenceBucket);
    if (b == nullptr) return merrors::New("reference bucket not found");
    // A missing key is no error: the GUID simply has no references. The value is copied so that it
    // can be decoded after the transaction has ended.
    if (auto v = b->Get(NsKey(ns, guid))) value.emplace(*v);
    return {};
  });
  if (err) return Fail(err);
  std::vector<AssetInfoInternal> refs;
  if (!value) return refs;
  auto decoded = DecodeList<AssetInfoInternal>(*value, DecodeInfo);
  if (!decoded) {
    cache.logger().Warn("failed parsing reference data", mlog::Err(decoded.error()));
    return Fail(decoded.error());
  }
  for (AssetInfoInternal& r : *decoded) {
    // Dropping skipped GUIDs here keeps them out of the results and also stops the walk from
    // descending into them.
    if (!IsSkippedGuid(r.Guid)) refs.push_back(std::move(r));
  }
  return refs;
}

// The walk, depth first with an explicit stack so that long chains of references cannot
// exhaust the thread's stack: a GUID's records are given when it is first reached, followed by
// the walks of each of them in order.
Result<std::vector<AssetInfoInternal>> WalkReferences(Cache& cache, std::string_view ns,
                                                      std::string_view guid,
                                                      std::unordered_set<std::string>& visited) {
  std::vector<AssetInfoInternal> out;
  std::vector<std::pair<std::vector<std::string>, size_t>> stack;
  auto visit = [&](const std::string& g) -> Error {
    // Each GUID is expanded once, which ends cycles. It may still be listed several times: if A
    // refers to B and C, and B to C, the walk from A gives B, C, C. Callers wanting each once use
    // GetUniqueRefs.
    if (!visited.insert(g).second) return {};
    auto refs = ReadReferences(cache, ns, g);
    if (!refs) return refs.error();
    std::vector<std::string> next;
    for (AssetInfoInternal& r : *refs) {
      // The GUID is copied first, because the next line moves the record away.
      next.push_back(r.Guid);
      out.push_back(std::move(r));
    }
    stack.emplace_back(std::move(next), 0);
    return {};
  };
  Error err = visit(std::string(guid));
  while (!err && !stack.empty()) {
    auto& [guids, index] = stack.back();
    if (index == guids.size()) {
      stack.pop_back();
      continue;
    }
    // The index advances before the visit, and neither `guids` nor `index` may be used after it:
    // visit can grow the stack, which moves its elements and leaves both references dangling.
    const std::string g = guids[index++];
    err = visit(g);
  }
  if (err) {
    cache.logger().Error("getReferenceByGuidRecursiveInternal db error", mlog::Err(err));
    return Fail(err);
  }
  return out;
}

}  // namespace

Result<std::vector<AssetInfoInternal>> GetReferenceByGuidRecursive(Cache& cache,
                                                                   std::string_view ns,
                                                                   std::string_view guid) {
  std::unordered_set<std::string> visited;
  return WalkReferences(cache, ns, guid, visited);
}

std::vector<AssetInfoInternal> GetUniqueRefs(std::vector<AssetInfoInternal> list) {
  std::unordered_set<std::string> seen;
  std::vector<AssetInfoInternal> out;
  for (AssetInfoInternal& r : list) {
    // The first record of each GUID stays, in the order of the list.
    if (seen.insert(r.Guid).second) out.push_back(std::move(r));
  }
  return out;
}

std::vector<AssetInfoInternal> DeleteInvalidRefs(std::vector<AssetInfoInternal> list) {
  // Records read back as CreateReference wrote them have an empty FileId, so it has to be filled
  // in before this call for them to remain.
  std::erase_if(list, [](const AssetInfoInternal& r) { return r.FileId.empty(); });
  return list;
}

Result<std::vector<AssetObjectInternal>> GetAssetObjectsByGuid(Cache& cache, std::string_view ns,
                                                               std::string_view guid) {
  std::vector<AssetObjectInternal> out;
  Error err = cache.db().View([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = Find(tx, kAssetMetaBucket);
    if (b == nullptr) return merrors::New("assetmeta bucket not found");
    const std::string key = NsKey(ns, guid);
    auto v = b->Get(key);
    if (!v) return merrors::New("key not found in assetmeta bucket: " + KeyText(key));
    // A stored null gives an empty list, while a missing key above is an error: an asset without
    // objects differs from an unknown one.
    auto decoded = DecodeList<AssetObjectInternal>(*v, DecodeObject);
    if (!decoded) return decoded.error();
    out = std::move(*decoded);
    return {};
  });
  if (err) {
    cache.logger().Error("GetAssetObjectsByGuid db error", mlog::Err(err));
    return Fail(err);
  }
  return out;
}

Result<std::pair<std::string, std::unique_ptr<File>>> GetArtifactByGuid(Cache& cache,
                                                                        std::string_view ns,
                                                                        std::string_view guid,
                                                                        int64_t index) {
  auto fail = [&](Error err) -> Result<std::pair<std::string, std::unique_ptr<File>>> {
    cache.logger().Error("GetArtifactByGuid db error", mlog::Err(err));
    return Fail(err);
  };
  auto list = ReadDependencies(cache, ns, guid);
  if (!list) return fail(list.error());
  // Artifacts sit at every second entry, hence half the size, rounded up. Five entries hold
  // artifacts 0 to 2 at positions 0, 2 and 4; index 3 is refused.
  if (index < 0 || static_cast<uint64_t>(index) >= (list->size() + 1) / 2) {
    return fail(merrors::New("index out of bounds"));
  }
  const std::string& entry = (*list)[static_cast<size_t>(index) * 2];
  const size_t blank = entry.find(' ');
  // Exactly one blank is required here, whereas GetFileIdByGuid ignores further words.
  if (blank == std::string::npos || entry.find(' ', blank + 1) != std::string::npos) {
    return fail(merrors::New("invalid dependency format"));
  }
  std::string artifact_ns = entry.substr(0, blank);
  std::string artifact_key = entry.substr(blank + 1);
  // The read transaction has ended: opening may run a write transaction of its own.
  auto f = cache.Open(artifact_ns, artifact_key);
  if (!f) return fail(merrors::New("openFromPath cache.open error: " + f.error().Text()));
  return std::make_pair(std::move(artifact_key), std::move(*f));
}

// --- project cache checks ---

bool CheckArtifact(Cache& cache, std::string_view ns, std::string_view key,
                   std::string_view /*content_hash*/) {
  // Only whether the artifact opens is tested; the content hash is not compared. This way of
  // opening leaves the access time alone, so a check does not count as a use.
  auto f = cache.OpenWithoutUpdatingAccessTime(ns, key);
  if (!f) return false;
  (*f)->Close();
  return true;
}

Result<bool> CheckSource(Cache& cache, std::string_view ns, std::string_view path,
                         std::string_view guid, const std::vector<std::string>& content_hashes) {
  std::vector<std::string> stored;
  Error err = cache.db().View([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* source = Find(tx, kSourceBucket);
    if (source == nullptr) return kNotFoundSourceBucket;
    auto v = source->Get(NsKey(ns, LowerPath(path)));
    if (!v) {
      return merrors::New("can not find key in source bucket: " + std::string(ns) + " " +
                          std::string(path));
    }
    AssetInfoInternal info;
    DecodeInfo(json::parse(*v, nullptr, false), info);
    // A path now held by another GUID is an error, not false. A record that does not decode leaves
    // info.Guid empty and so also ends here unless `guid` is empty.
    if (info.Guid != guid) return kParsingSource;
    fenwix::Bucket* dependency = Find(tx, kDependencyBucket);
    if (dependency == nullptr) return merrors::New("can not find depencency bucket");
    auto d = dependency->Get(NsKey(ns, guid));
    if (!d) {
      return merrors::New("can not find key in depencency bucket: " + std::string(ns) + " " +
                          std::string(guid));
    }
    auto list = DecodeStringList(*d);
    if (!list) return merrors::New("failed parsing dependency data");
    stored = std::move(*list);
    return {};
  });
  if (err) return Fail(err);
  // The whole dependency list is compared, entries at odd positions included, and order is ignored
  // but repeats count.
  return SameMultiset(std::move(stored), content_hashes);
}

Result<bool> CheckReference(Cache& cache, std::string_view ns, std::string_view guid,
                            const std::vector<std::string>& ref_guids) {
  auto walked = GetReferenceByGuidRecursive(cache, ns, guid);
  // Whatever stopped the walk, the caller sees this one error; the cause itself is in the log.
  if (!walked) return Fail(kParsingReference);
  std::vector<std::string> kept;
  for (AssetInfoInternal& r : GetUniqueRefs(std::move(*walked))) {
    auto id = GetFileIdByGuid(cache, ns, r.Guid);
    if (!id) {
      cache.logger().Error("CheckReference cache.GetFileIdByGuid error", mlog::Err(id.error()));
      // A GUID whose dependencies cannot be read is logged and left out rather than ending the
      // check. If `ref_guids` names it, the comparison below then gives false.
      continue;
    }
    if (!id->empty()) kept.push_back(std::move(r.Guid));
  }
  // A list holding one empty string also stands for no references, as an empty list does in the
  // comparison below.
  if (kept.empty() && ref_guids.size() == 1 && ref_guids[0].empty()) return true;
  const bool same = SameMultiset(std::move(kept), ref_guids);
  if (!same) cache.logger().Debug("debug log");
  return same;
}

Result<std::vector<AssetCacheCheckResult>> CheckProjectCache(
    Cache& cache, std::string_view ns, std::string_view platform,
    const std::vector<ProjectAsset>& assets) {
  // Artifacts share one namespace across platforms, while source and reference records have one
  // per platform: "p" with "ios" gives "partifacts" and "pios".
  const std::string artifacts_ns = std::string(ns) + "artifacts";
  const std::string platform_ns = std::string(ns) + std::string(platform);
  std::vector<AssetCacheCheckResult> out;
  out.reserve(assets.size());
  for (const ProjectAsset& a : assets) {
    AssetCacheCheckResult r{a.Path, a.Guid};
    r.IsLatestArtifact = CheckArtifact(cache, artifacts_ns, a.Key, "");
    auto source = CheckSource(cache, platform_ns, a.Path, a.Guid, a.ContentHash);
    if (!source) {
      cache.logger().Error("CheckProjectCache.CheckSource error", mlog::Err(source.error()));
    }
    // An error counts as not up to date, so one bad asset does not stop the others. The results
    // have one element per asset, in the given order.
    r.IsLatestSource = source.value_or(false);
    auto reference = CheckReference(cache, platform_ns, a.Guid, a.RefGuids);
    if (!reference) {
      cache.logger().Error("CheckProjectCache.CheckReference error", mlog::Err(reference.error()));
    }
    r.IsLatestReference = reference.value_or(false);
    out.push_back(std::move(r));
  }
  return out;
}

Error FenwixClearSource(const std::string& path) {
  auto db = OpenTrackingFileForTool(path, /*read_only=*/false);
  if (!db) return db.error();
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {kSourceBucket, "error deleting source bucket"},
      {kDependencyBucket, "error deleting dependency bucket"},
      {kReferenceBucket, "error deleting reference bucket"},
      {kAssetMetaBucket, "error deleting assetmeta bucket"}};
  Error err = (*db)->Update([&](fenwix::Tx& tx) -> Error {
    for (const auto& [bucket, what] : kSections) {
      Error e = tx.DeleteBucket(bucket);
      // A bucket that is already gone is passed over, so clearing can be repeated. The buckets are
      // not created again here, and CreateSource fails while they are missing.
      if (e && !merrors::Is(e, fenwix::ErrBucketNotFound)) return merrors::Wrap(e, what);
    }
    return {};
  });
  // The file is closed even when the deletion failed; the deletion's error then takes precedence
  // over the one from closing.
  Error close_err = (*db)->Close();
  return err ? err : close_err;
}

}  // namespace vellicor::mcache
