// The tracking record of one cache entry and the stored encodings of records and text lists.
//
// Every stored value is one complete, self-describing stream: the definitions of the types it
// uses, then the value. Type ids are handed out per process from 64 upward in the order in which
// the process first encodes each type (`TypeIds`), so the same type may carry different ids in
// values written by different runs; the decoder takes the ids from the stream, matches record
// fields by name, ignores fields it does not know and leaves missing ones at zero. Decoders
// refuse short, damaged or mismatched input with an error and never read past their input.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mconc/mutex.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace vellicor::mcache {

// The tracking record of one entry. Zero instants, numbers and absent values are left out of
// the stored form.
struct DbEntry {
  mtime::Time Creation;    // decides which of two writes wins
  mtime::Time Expiration;  // zero or not after 1970-01-01T00:00:00Z: never expires
  mtime::Time Access;      // last access, or the commit time
  uint8_t Retention = 0;   // eviction class: lower is evicted first
  uint8_t Rank = 0;        // a lower rank can neither replace nor delete a higher one
  int64_t Size = 0;        // bytes of the entry's file
  uint64_t BlobHash = 0;   // modified XXH64 of the content; 0: none

  friend bool operator==(const DbEntry&, const DbEntry&) = default;
};

// The ids that the encoder gives to types, first use first. Thread-safe.
class TypeIds {
 public:
  int64_t Get(std::string_view type);

 private:
  mconc::Mutex mu_;
  std::map<std::string, int64_t, std::less<>> ids_ GUARDED_BY(mu_);
  int64_t next_ GUARDED_BY(mu_) = 64;
};

// The process-wide ids, used by the store.
TypeIds& ProcessTypeIds();

std::string EncodeDbEntry(const DbEntry& entry, TypeIds& ids = ProcessTypeIds());
merrors::Result<DbEntry> DecodeDbEntry(std::string_view data);

// A list of texts (the dependency record of an asset).
std::string EncodeStringList(const std::vector<std::string>& list, TypeIds& ids = ProcessTypeIds());
merrors::Result<std::vector<std::string>> DecodeStringList(std::string_view data);

// Nanoseconds since 1970-01-01T00:00:00Z, the form that keys and comparisons use; instants
// outside the signed 64-bit range of nanoseconds saturate.
int64_t UnixNano(const mtime::Time& t);

// Whether a record may hold `t`: the zero instant (left out of the stored form) or an instant
// whose nanoseconds since 1970 fit in 64 bits (1677-09-21 to 2262-04-11), so that its keys and
// comparisons are exact and the decoder reads back what the encoder wrote.
bool StorableTime(const mtime::Time& t);

}  // namespace vellicor::mcache
