// The handles behind `File` (internal to the store).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mcache/os_ops.h"
#include "pkg/mconc/event.h"

namespace vellicor::mcache::internal {

// What a writer shares with its followers. Fields without a note are fixed at creation.
struct WriterJob {
  std::string ns;
  std::string key;
  std::string digest;
  std::string temp_path;
  mtime::Time creation;
  mtime::Time expiration;
  uint8_t retention = 0;
  uint8_t rank = 0;
  std::unique_ptr<Hasher> hasher;  // fed by the writer only
  std::function<std::string()> hasher_hash;
  bool registered = false;    // in the store's hashed writers; guarded by the store lock
  uint64_t commits_seen = 0;  // the store's batch commits when the record was checked
  std::atomic<int64_t> expected_size{-1};
  // Bytes at the start of the file reserved so far; changed by the writer only.
  int64_t reserved = 0;
  std::atomic<uint64_t> blob_hash{0};
  std::atomic<int64_t> written{0};
  // A write or the writer's close failed, or the writer gave up; `failure` says why. Set by the
  // writer before it sets `writer_done`.
  std::atomic<bool> failed{false};
  merrors::Error failure;
  mconc::Event writer_done;
  int opens = 1;  // open handles of writer and followers; guarded by the store lock
};

// A reader of a stored file can be sent straight from its descriptor (mio::SendableFile);
// writers and followers cannot.
class EntryFile : public File, public mio::SendableFile {
 public:
  // The writer (`is_writer`) or a follower of `job`.
  EntryFile(Cache* cache, std::shared_ptr<WriterJob> job, FilePtr file, bool is_writer);
  // A reader of a stored file of `size` bytes. `version`, when known, is the record or pending
  // create the file belongs to: its blob hash, and its creation when `version_is_record`;
  // otherwise they come from the record on use, a `blob_hash` other than 0 standing for it.
  EntryFile(Cache* cache, std::string ns, std::string key, FilePtr file, int64_t size,
            uint64_t blob_hash, const DbEntry* version = nullptr, bool version_is_record = false);
  ~EntryFile() override;

  merrors::Result<uint64_t> BlobHash() override;
  merrors::Error Close() override;
  merrors::Error CloseWithBlobHash(uint64_t blob_hash) override;
  mtime::Time Creation() override;
  int64_t ExpectedSize() override;
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;
  merrors::Error SetExpectedSize(int64_t size) override;
  merrors::Result<size_t> Write(std::span<const uint8_t> buf) override;
  merrors::Error Abandon() override;
  merrors::Error KeepBeside(std::string_view bytes) override;
  std::string KeptBeside() override;

  int SendFd() override;
  int64_t SendRemaining() override;
  void Sent(int64_t n) override;

 private:
  merrors::Result<size_t> ReadFollowing(std::span<uint8_t> buf);
  merrors::Result<size_t> ReadFile(std::span<uint8_t> buf);
  // Reserves a step past `end`, at most the expected size, when the reservation ends before
  // `end`.
  merrors::Error ReserveFor(int64_t end);
  void Fail(merrors::Error err);

  Cache* cache_;
  std::string ns_;
  std::string key_;
  FilePtr file_;
  std::shared_ptr<WriterJob> job_;  // writers and followers
  bool is_writer_ = false;
  bool closed_ = false;  // of writers and followers: guarded by the store lock
  int64_t expected_size_ = -1;
  uint64_t blob_hash_ = 0;
  bool blob_hash_loaded_ = false;
  mtime::Time creation_;
  bool creation_known_ = false;  // readers: `creation_` came with the version opened
  int64_t amount_read_ = 0;
};

// A reader of a committed value that the store holds in memory: reads copy from the shared bytes
// and touch no file.
class HeldFile : public File, public HeldReader {
 public:
  HeldFile(Cache* cache, std::shared_ptr<const std::string> bytes, uint32_t checksum,
           uint64_t blob_hash, mtime::Time creation);

  merrors::Result<uint64_t> BlobHash() override { return blob_hash_; }
  merrors::Error Close() override;
  merrors::Error CloseWithBlobHash(uint64_t) override { return Close(); }
  mtime::Time Creation() override { return creation_; }
  int64_t ExpectedSize() override { return expected_size_; }
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;
  merrors::Error SetExpectedSize(int64_t size) override;
  merrors::Result<size_t> Write(std::span<const uint8_t> buf) override;
  merrors::Error Abandon() override { return Close(); }

  HeldReader* Held() override { return this; }

  std::string_view TakeRest() override;
  uint32_t WholeChecksum() const override { return checksum_; }
  std::shared_ptr<const void> BytesOwner() const override { return bytes_; }

 private:
  Cache* cache_;
  std::shared_ptr<const std::string> bytes_;
  uint32_t checksum_;
  uint64_t blob_hash_;
  mtime::Time creation_;
  int64_t expected_size_;
  size_t read_ = 0;
  bool closed_ = false;
};

// A handle of the discard namespace: a writer whose bytes vanish, or a reader of `size`
// pseudo-random bytes.
class DiscardFile : public File {
 public:
  DiscardFile(Cache* cache, bool is_writer, int64_t size, uint64_t blob_hash, mtime::Time creation);

  merrors::Result<uint64_t> BlobHash() override { return blob_hash_; }
  merrors::Error Close() override { return {}; }
  merrors::Error CloseWithBlobHash(uint64_t blob_hash) override;
  mtime::Time Creation() override { return creation_; }
  int64_t ExpectedSize() override { return size_; }
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;
  merrors::Error SetExpectedSize(int64_t size) override;
  merrors::Result<size_t> Write(std::span<const uint8_t> buf) override;
  merrors::Error Abandon() override { return {}; }

 private:
  Cache* cache_;
  bool is_writer_;
  int64_t size_;
  int64_t left_;
  uint64_t blob_hash_;
  mtime::Time creation_;
  uint64_t rng_;
};

}  // namespace vellicor::mcache::internal
