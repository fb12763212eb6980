/*
 * Pages through the tracking file with cursors and streams the results from a task. StartListing
 * runs a body that collects one page inside a View, leaves the transaction, sends the page through
 * Producer and starts the next page from the last raw key it saw. Since each page has a
 * transaction of its own, a listing is no snapshot: changes made between two pages can show up in
 * the later one.
 */
#include "pkg/mcache/listings.h"

#include <optional>
#include <vector>

#include "fenwix/bucket.h"
#include "fenwix/tx.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/keys.h"
#include "pkg/mconc/spawn.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;

const Error kNoCreationBucket = merrors::New("no creation bucket");
const Error kNoEvictionBucket = merrors::New("no eviction bucket");
const Error kInvalidEvictionKey = merrors::New("invalid eviction key");

// The first entry strictly after `resume`.
fenwix::Item FirstAfter(fenwix::Cursor& c, std::string_view resume) {
  // Seek lands on the first key at or after resume, so only an exact match has to be stepped over.
  // A resume key that has been deleted meanwhile, or never existed, works as well.
  fenwix::Item it = c.Seek(resume);
  if (it && *it.key == resume) it = c.Next();
  return it;
}

// The last entry strictly before `resume`, or the bucket's last entry when there is none yet.
fenwix::Item LastBefore(fenwix::Cursor& c, const std::optional<std::string>& resume) {
  if (!resume) return c.Last();
  fenwix::Item it = c.Seek(*resume);
  // The entry found is at or after resume, so the one before it is strictly smaller. When nothing
  // is found, all keys are smaller and the last one is next.
  return it ? c.Prev() : c.Last();
}

// The producer's side of a listing. Sends give up once the consumer's context is done, so a
// consumer that stops reading never leaves the task waiting.
template <class T>
class Producer {
 public:
  Producer(const Listing<T>& l, const mctx::Context& ctx) : l_(l), ctx_(ctx) {}

  // Looks at the context even after a successful send, so a cancellation ends the body at the next
  // item although the queue still has room.
  bool Item(T v) { return l_.items.SendOr(std::move(v), ctx_.Done()) && !Stopped(); }
  bool Err(Error err) { return l_.errors.SendOr(std::move(err), ctx_.Done()) && !Stopped(); }
  bool Stopped() const {
    if (!ctx_.Done().IsSet()) return false;
    // Does not insist on delivery, because a consumer that cancelled may have stopped reading the
    // error queue.
    l_.errors.TrySend(ctx_.Err());
    return true;
  }

 private:
  const Listing<T>& l_;
  const mctx::Context& ctx_;
};

// Runs `body(producer)` in a task of its own, then closes the error queue and the data queue.
template <class T, class Fn>
Listing<T> StartListing(const mctx::Context& ctx, Fn body) {
  Listing<T> l{mconc::Chan<T>(kListingChanSize), mconc::Chan<Error>(kListingChanSize)};
  mconc::Spawn([l, ctx, body = std::move(body)]() mutable {
    {
      // The producer keeps references, which here point to the task's own copies of l and ctx and
      // not into the caller's frame.
      Producer<T> p(l, ctx);
      body(p);
    }
    l.errors.Close();
    l.items.Close();
  });
  return l;
}

}  // namespace

Listing<std::string> Namespaces(Cache& cache, const mctx::Context& ctx, std::string marker,
                                int64_t count) {
  return StartListing<std::string>(
      ctx, [&db = cache.db(), resume = std::move(marker), count](Producer<std::string>& p) mutable {
        while (!p.Stopped()) {
          std::vector<std::string> page;
          bool more = false;
          Error err = db.View([&](fenwix::Tx& tx) -> Error {
            fenwix::Bucket* b = tx.Bucket(kCreationBucket);
            if (b == nullptr) return kNoCreationBucket;
            fenwix::Cursor c = b->Cursor();
            fenwix::Item it = FirstAfter(c, resume);
            // Names are copied because they are sent after the transaction has ended.
            for (; it && page.size() < kListingChanSize; it = c.Next()) page.emplace_back(*it.key);
            // The cursor still standing on an entry means that the page filled up before the
            // bucket ended.
            more = static_cast<bool>(it);
            return {};
          });
          for (std::string& name : page) {
            if (!p.Item(name)) return;
            // Counting after the send is what makes a count of 0 or less still yield one name.
            if (--count <= 0) return;
          }
          if (err) {
            p.Err(err);
            return;
          }
          if (!more || page.empty()) return;
          resume = page.back();
        }
      });
}

Listing<pb::KeyTimestamp> KeysSince(Cache& cache, const mctx::Context& ctx, std::string ns,
                                    std::string marker, mconc::TimePoint since, int64_t count) {
  // Builds a creation key to resume from. With an empty marker it ends in the 0x00, which sorts
  // before the entries created exactly at `since`, so these are listed; with marker "k", those up
  // to and including "k" are skipped.
  std::string resume = KeyTime(since.time_since_epoch().count());
  resume.push_back('\0');
  resume += marker;
  return StartListing<pb::KeyTimestamp>(
      ctx, [&db = cache.db(), ns = std::move(ns), resume = std::move(resume),
            count](Producer<pb::KeyTimestamp>& p) mutable {
        while (count > 0 && !p.Stopped()) {
          std::vector<pb::KeyTimestamp> page;
          std::string last;
          bool more = false;
          Error err = db.View([&](fenwix::Tx& tx) -> Error {
            fenwix::Bucket* b = tx.Bucket(kCreationBucket);
            if (b == nullptr) return kNoCreationBucket;
            fenwix::Bucket* child = b->GetBucket(ns);
            // An unknown namespace is an empty listing, not an error: `more` stays false and the
            // loop ends.
            if (child == nullptr) return {};
            fenwix::Cursor c = child->Cursor();
            fenwix::Item it = FirstAfter(c, resume);
            size_t taken = 0;
            for (; it && taken < kListingChanSize; it = c.Next(), ++taken) {
              // Set before the key is parsed, and `taken` counts unparsed keys too, so a page full
              // of passed-over keys still moves the resume point on.
              last.assign(*it.key);
              // The store never writes another form; such a key is passed over.
              if (auto kt = KeyTimestampFromCreationKey(*it.key)) page.push_back(std::move(*kt));
            }
            more = static_cast<bool>(it);
            return {};
          });
          for (pb::KeyTimestamp& kt : page) {
            // Leaves only this loop, so an error from the View is still reported below.
            if (count <= 0) break;
            if (!p.Item(std::move(kt))) return;
            --count;
          }
          if (err) {
            p.Err(err);
            return;
          }
          if (!more || last.empty()) return;
          resume = std::move(last);
        }
      });
}

Listing<std::string> FenwixCacheKeysByLeastEvictable(Cache& cache, const mctx::Context& ctx) {
  return StartListing<std::string>(ctx, [&db = cache.db()](Producer<std::string>& p) {
    std::optional<std::string> resume;
    while (!p.Stopped()) {
      std::vector<std::string> keys;
      size_t errors = 0;
      bool more = false;
      Error err = db.View([&](fenwix::Tx& tx) -> Error {
        fenwix::Bucket* b = tx.Bucket(kEvictionBucket);
        if (b == nullptr) return kNoEvictionBucket;
        fenwix::Cursor c = b->Cursor();
        fenwix::Item it = LastBefore(c, resume);
        // Walks backwards, because the most evictable entry sorts first. Malformed keys have a
        // limit of their own, so a long run of them ends the page too.
        for (; it && keys.size() < kListingChanSize && errors < kListingChanSize; it = c.Prev()) {
          const std::string_view k = *it.key;
          // Set before the key is checked, so a malformed key is not met again on the next page.
          resume.emplace(k);
          const size_t last = k.rfind('\0');
          // The cache key starts after the second 0x00 from the right: in "005", "002", time,
          // "ns", "k", `last` stands before "k" and `second` before "ns", which leaves "ns", 0x00,
          // "k".
          const size_t second =
              last == std::string_view::npos || last == 0 ? last : k.rfind('\0', last - 1);
          if (last == std::string_view::npos || second == std::string_view::npos) {
            ++errors;
            continue;
          }
          keys.emplace_back(k.substr(second + 1));
        }
        more = static_cast<bool>(it);
        return {};
      });
      for (std::string& k : keys) {
        if (!p.Item(std::move(k))) return;
      }
      for (size_t i = 0; i < errors; ++i) {
        if (!p.Err(kInvalidEvictionKey)) return;
      }
      if (err) {
        p.Err(err);
        return;
      }
      if (!more) return;
    }
  });
}

}  // namespace vellicor::mcache
