// The readable dump of a tracking file.
#include <fmt/format.h>

#include <charconv>

#include "fenwix/bucket.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/keys.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::mcache {

using merrors::Error;

namespace {

// Works to whole seconds: any fraction is dropped and no zone is printed, so two times within the
// same second come out alike.
std::string Clock(const mtime::Time& t) {
  const mtime::Civil c = t.ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Parses a decimal key part; on failure reports `what` and gives the parse's result (0).
int64_t Number(std::string_view part, std::FILE* err, std::string_view what) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // The end check catches trailing bytes: "12x" leaves 12 in n with end short of the part, and is
  // still reported and returned as 0. A value beyond int64_t is caught by ec.
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
    fmt::print(err, "{}: {}\n", what, mfmt::Quote(part));
    return 0;
  }
  return n;
}

// Key times are decimal nanoseconds since the Unix epoch, split here into seconds and remainder:
// "1500000000" becomes 1 s and 500000000 ns. A part that does not parse is reported on err and
// then shown as the epoch itself, because Number gives 0.
std::string KeyClock(std::string_view part, std::FILE* err, std::string_view what) {
  const int64_t ns = Number(part, err, what);
  return Clock(mtime::Time::FromUnix(ns / 1000000000, ns % 1000000000));
}

// Prints the buckets one after another through a single transaction, which it only borrows and
// must not outlive. Dump lines go to one stream and complaints about malformed keys to the other,
// so the dump itself stays uniform.
class Dumper {
 public:
  Dumper(fenwix::Tx& tx, std::FILE* out, std::FILE* err) : tx_(tx), out_(out), err_(err) {}

  // fn(parts, raw key, value) for every key of the bucket, after its head line.
  template <class Fn>
  Error Section(std::string_view title, std::string_view bucket, bool first, Fn fn) {
    if (!first) fmt::print(out_, "\n");
    fmt::print(out_, "-=[ {} Bucket ]=-\n", title);
    fenwix::Bucket* b = tx_.Bucket(bucket);
    // The heading is already out at this point, so a dump that stops here ends with the title of
    // the missing bucket.
    if (b == nullptr) return merrors::New("no " + std::string(bucket) + " bucket");
    return b->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
      // An absent value is passed on as an empty view, so callbacks need not tell the two apart.
      return fn(SplitKey(k), k, v.value_or(std::string_view()));
    });
  }

  // The sections come in a fixed order, and the first one to return an error ends the run with the
  // later ones unprinted. Malformed keys do not count as errors, since Weird reports them and
  // returns success.
  Error Run() {
    using Parts = std::vector<std::string_view>;
    if (Error e = Section("Meta", kMetaBucket, true,
                          [&](const Parts&, std::string_view k, std::string_view v) -> Error {
                            fmt::print(out_, "{} {}\n", mfmt::Quote(k), mfmt::Quote(v));
                            return {};
                          })) {
      return e;
    }
    if (Error e = Section("Cache", kCacheBucket, false,
                          [&](const Parts& p, std::string_view k, std::string_view v) -> Error {
                            // The part count must be checked before p is indexed; the other
                            // sections do the same with their own counts.
                            if (p.size() != 2) return Weird("cache", k);
                            auto d = DecodeDbEntry(v);
                            // Unlike a malformed key, a value that does not decode is returned as
                            // an error.
                            if (!d) return d.error();
                            // In the format string the doubled braces print literal ones, so the
                            // decoded fields appear inside a single {...} group after the two key
                            // parts.
                            fmt::print(out_, "{} {} {{{} {} {} {} {} {} {}}}\n", mfmt::Quote(p[0]),
                                       mfmt::Quote(p[1]), Clock(d->Creation), Clock(d->Expiration),
                                       Clock(d->Access), d->Retention, d->Rank, d->Size,
                                       d->BlobHash);
                            return {};
                          })) {
      return e;
    }
    if (Error e = Section("Expiration", kExpirationBucket, false,
                          [&](const Parts& p, std::string_view k, std::string_view) -> Error {
                            if (p.size() != 3) return Weird("expiration", k);
                            fmt::print(out_, "{} {} {}\n",
                                       KeyClock(p[0], err_, "weird time in expiration bucket"),
                                       mfmt::Quote(p[1]), mfmt::Quote(p[2]));
                            return {};
                          })) {
      return e;
    }
    if (Error e = Section("Eviction", kEvictionBucket, false,
                          [&](const Parts& p, std::string_view k, std::string_view) -> Error {
                            if (p.size() != 5) return Weird("eviction", k);
                            // Retention and rank are parsed in statements of their own, so their
                            // complaints appear in key order; the evaluation order of function
                            // arguments is unspecified.
                            const int64_t retention =
                                Number(p[0], err_, "weird retention in eviction bucket");
                            const int64_t rank =
                                Number(p[1], err_, "weird rank in eviction bucket");
                            fmt::print(out_, "{} {} {} {} {}\n", retention, rank,
                                       KeyClock(p[2], err_, "weird time in eviction bucket"),
                                       mfmt::Quote(p[3]), mfmt::Quote(p[4]));
                            return {};
                          })) {
      return e;
    }
    if (Error e = Creations()) return e;
    // These four buckets share one shape, a two-part key with a value printed quoted and
    // undecoded, so one loop serves them all.
    const struct {
      std::string_view title, bucket;
    } records[] = {{"Source", kSourceBucket},
                   {"Dependency", kDependencyBucket},
                   {"Reference", kReferenceBucket},
                   {"AssetMeta", kAssetMetaBucket}};
    for (const auto& r : records) {
      if (Error e = Section(r.title, r.bucket, false,
                            [&](const Parts& p, std::string_view k, std::string_view v) -> Error {
                              if (p.size() != 2) return Weird(r.bucket, k);
                              fmt::print(out_, "{} {}: {}\n", mfmt::Quote(p[0]), mfmt::Quote(p[1]),
                                         mfmt::Quote(v));
                              return {};
                            })) {
        return e;
      }
    }
    return {};
  }

 private:
  Error Weird(std::string_view bucket, std::string_view key) {
    fmt::print(err_, "weird key in {} bucket: {}\n", bucket, mfmt::Quote(key));
    return {};
  }

  // Creation records sit one level deeper, in a child bucket per namespace, so Section's flat walk
  // does not fit. The namespace comes from the child's name, which leaves two parts in each key:
  // the time and one more.
  Error Creations() {
    fmt::print(out_, "\n-=[ Creation Buckets ]=-\n");
    fenwix::Bucket* creation = tx_.Bucket(kCreationBucket);
    if (creation == nullptr) return merrors::New("no creation bucket");
    return creation->ForEachBucket([&](std::string_view ns) -> Error {
      fmt::print(out_, "\n-=[ Creation Bucket: Namespace: {} ]=-\n", mfmt::Quote(ns));
      fenwix::Bucket* child = creation->GetBucket(ns);
      if (child == nullptr) return {};
      return child->ForEach([&](std::string_view k, std::optional<std::string_view>) -> Error {
        auto p = SplitKey(k);
        if (p.size() != 2) return Weird("creation", k);
        fmt::print(out_, "{} {}\n", KeyClock(p[0], err_, "weird time in creation bucket"),
                   mfmt::Quote(p[1]));
        return {};
      });
    });
  }

  fenwix::Tx& tx_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace

// A null out means stdout and a null err means stderr; neither stream is closed here. The file is
// opened read-only.
Error FenwixDump(const std::string& path, std::FILE* out, std::FILE* err) {
  auto db = OpenTrackingFileForTool(path, /*read_only=*/true);
  if (!db) return db.error();
  if (err == nullptr) err = stderr;
  // What the meta pages hold beside the dump: whether a seal of a one-flush commit follows the
  // record, and whether the file's pages match it.
  for (const std::string& line : (*db)->DescribeMetaPages()) fmt::print(err, "{}\n", line);
  Error result = (*db)->View([&](fenwix::Tx& tx) -> Error {
    return Dumper(tx, out != nullptr ? out : stdout, err).Run();
  });
  // Flushed even when the dump failed, so the sections printed before the error still reach the
  // reader.
  std::fflush(out != nullptr ? out : stdout);
  // The file is closed whatever the outcome, but a close error is returned only if the dump
  // succeeded; otherwise the earlier error wins.
  Error close = (*db)->Close();
  return result ? result : close;
}

}  // namespace vellicor::mcache
