/*
 * Audits a store's tracking file by rebuilding from its records what the indexes and counters
 * should hold, then comparing that with what they do hold. The records are walked first, since the
 * expected key sets, byte sum and item count must be complete before any comparison. Everything
 * from the tracking file is read inside one View transaction. Findings are gathered as text and
 * the audit goes on after each, so an empty result means that nothing differed.
 */
#include "pkg/mcache/test_util.h"

#include <set>

#include "fenwix/bucket.h"
#include "pkg/mcache/keys.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::mcache::testutil {

std::vector<std::string> TrackingProblems(Cache& cache, bool files) {
  std::vector<std::string> problems;
  // Keys are quoted because they contain NUL separators.
  auto problem = [&](std::string what, std::string_view k) {
    problems.push_back(what + " " + mfmt::Quote(k));
  };
  std::set<std::string> eviction, expiration;
  std::map<std::string, std::set<std::string>> creation;
  int64_t bytes = 0, items = 0;
  merrors::Error err = cache.db().View([&](fenwix::Tx& tx) -> merrors::Error {
    fenwix::Bucket* records = tx.Bucket(kCacheBucket);
    if (records == nullptr) return merrors::New("no cache bucket");
    merrors::Error walk = records->ForEach([&](std::string_view ck, auto) -> merrors::Error {
      auto [ns, key] = NamespaceKeyFromFenwixCacheKey(ck);
      auto e = DecodeDbEntry(*records->Get(ck));
      if (!e) {
        problem("undecodable record", ck);
        // The walk goes on, but this record adds nothing to the expected sets, so its index keys
        // are reported as well.
        return {};
      }
      bytes += e->Size;
      ++items;
      eviction.insert(EvictionKey(*e, ns, key));
      // A record that does not expire must have no expiration key; one found for it is reported as
      // a key without record.
      if (Expires(e->Expiration)) expiration.insert(ExpirationKey(*e, ns, key));
      creation[ns].insert(CreationKey(e->Creation, key));
      if (files) {
        std::error_code ec;
        const auto size =
            std::filesystem::file_size(cache.layout().EntryPath(kCommittedLayer, ns, key), ec);
        if (ec) {
          problem("record without a committed file", ck);
        } else if (static_cast<int64_t>(size) != e->Size) {
          problem(fmt::format("record of {} bytes over a file of {}", e->Size, size), ck);
        }
      }
      return {};
    });
    if (walk) return walk;
    auto compare = [&](std::string_view bucket, const std::set<std::string>& want) {
      std::set<std::string> have;
      tx.Bucket(bucket)->ForEach([&](std::string_view k, auto) -> merrors::Error {
        have.emplace(k);
        return {};
      });
      for (const auto& k : have) {
        if (!want.contains(k)) problem(std::string(bucket) + " key without record", k);
      }
      for (const auto& k : want) {
        if (!have.contains(k))
          problem(std::string("record without ") + std::string(bucket) + " key", k);
      }
    };
    compare(kEvictionBucket, eviction);
    compare(kExpirationBucket, expiration);
    fenwix::Bucket* cr = tx.Bucket(kCreationBucket);
    std::set<std::string> children;
    cr->ForEachBucket([&](std::string_view ns) -> merrors::Error {
      children.emplace(ns);
      return {};
    });
    for (const auto& ns : children) {
      std::set<std::string> have;
      cr->GetBucket(ns)->ForEach([&](std::string_view k, auto) -> merrors::Error {
        have.emplace(k);
        return {};
      });
      // For a namespace with no records this adds an empty set, so every key in its bucket is
      // reported.
      const auto& want = creation[ns];
      for (const auto& k : have) {
        if (!want.contains(k)) problem("creation key without record in " + mfmt::Quote(ns), k);
      }
      for (const auto& k : want) {
        if (!have.contains(k)) problem("record without creation key in " + mfmt::Quote(ns), k);
      }
    }
    // The loop above visits only buckets that exist; a namespace whose bucket is absent gets one
    // line here, not one for each record.
    for (const auto& [ns, want] : creation) {
      if (!want.empty() && !children.contains(ns)) problem("no creation bucket for", ns);
    }
    // A counter that cannot be read is shown as -1.
    auto counter = [&](std::string_view k, int64_t want) {
      auto v = cache.FenwixGetMetaInt64(tx, k);
      if (!v || *v != want) {
        problem(fmt::format("counter {} instead of {}", v ? *v : -1, want), k);
      }
    };
    counter(kBytesInCacheKey, bytes);
    counter(kItemsInCacheKey, items);
    return {};
  });
  if (err) problems.push_back("tracking file unreadable: " + err.Text());
  return problems;
}

}  // namespace vellicor::mcache::testutil
