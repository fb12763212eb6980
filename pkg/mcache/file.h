// `File`: one open cache entry, as a writer, a reader of a stored file, or a reader that follows
// a writer still at work.
//
// A writer's content is kept only when its last handle (the writer's or a follower's, whichever
// closes last) closes and the checks pass: the declared size, the content hasher, the blob hash
// when writes are validated. Any failure of a write, of the close or of a check, and `Abandon`,
// remove what was written: no entry is left. `Close` twice is harmless. A handle is used by one
// thread at a time; handles of one entry may be used from different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/mtime/time.h"

namespace vellicor::mcache {

class File : public mio::ReadWriteCloser {
 public:
  // The entry's blob hash, 0 when it has none; "unable to load blob hash for %q %q: %w" when
  // the tracking record cannot be read.
  virtual merrors::Result<uint64_t> BlobHash() = 0;
  // Sets the blob hash that the writer's record and check use, then closes.
  virtual merrors::Error CloseWithBlobHash(uint64_t blob_hash) = 0;
  // The writer's creation; else the tracked record's, else 1970-01-01T00:00:00Z.
  virtual mtime::Time Creation() = 0;
  // Declared or stored size; negative while a writer has declared none.
  virtual int64_t ExpectedSize() = 0;
  // Records the size; a writer with a size above 0 reserves the space (its failure returned).
  virtual merrors::Error SetExpectedSize(int64_t size) = 0;
  // Gives a writer up: closes it so that nothing of it is stored, and followers that run out of
  // bytes get merrors::ErrUnexpectedEOF. Any other handle: Close.
  virtual merrors::Error Abandon() = 0;

  // A few bytes (at most a few KiB) that the writer keeps beside the value for its later
  // readers' speed: they go with the stored file wherever the store moves it and are never part
  // of the value's bytes. An error when this handle is no writer of a file or the file system
  // keeps no such bytes; the value is unharmed either way.
  virtual merrors::Error KeepBeside(std::string_view /*bytes*/) {
    return merrors::New("nothing is kept beside this value");
  }
  // A reader of a stored file: what its writer kept beside it, empty when nothing.
  virtual std::string KeptBeside() { return {}; }
  // A reader of a value the store holds in memory, or null: asked on every get, where a cast
  // would cost a type search.
  virtual class HeldReader* Held() { return nullptr; }
};

// A reader whose whole value is held in memory: the rest of the value can be taken without a
// copy. The bytes stay valid while the handle is open.
class HeldReader {
 public:
  // The bytes not read yet, counted as read: later reads report end of file.
  virtual std::string_view TakeRest() = 0;
  // The CRC-32 (pb::Crc32) of the whole value, worked out once when the store began to hold it.
  virtual uint32_t WholeChecksum() const = 0;
  // What keeps the bytes that TakeRest hands out: while it is kept they stay valid, after the
  // handle is closed too and whatever the store does with the entry meanwhile.
  virtual std::shared_ptr<const void> BytesOwner() const = 0;

 protected:
  ~HeldReader() = default;
};

}  // namespace vellicor::mcache
