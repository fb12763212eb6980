#include "pkg/mcache/entry_file.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "pkg/i15n/i15n.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::mcache::internal {

using merrors::Error;
using merrors::Result;

namespace {

Error ReadOnlyError() { return merrors::New("opened for reading only"); }
Error WriteOnlyError() { return merrors::New("opened for writing only"); }

}  // namespace

EntryFile::EntryFile(Cache* cache, std::shared_ptr<WriterJob> job, FilePtr file, bool is_writer)
    : cache_(cache),
      ns_(job->ns),
      key_(job->key),
      file_(std::move(file)),
      job_(std::move(job)),
      is_writer_(is_writer),
      expected_size_(job_->expected_size.load()),
      blob_hash_(job_->blob_hash.load()),
      blob_hash_loaded_(true),
      creation_(job_->creation) {}

EntryFile::EntryFile(Cache* cache, std::string ns, std::string key, FilePtr file, int64_t size,
                     uint64_t blob_hash, const DbEntry* version, bool version_is_record)
    : cache_(cache),
      ns_(std::move(ns)),
      key_(std::move(key)),
      file_(std::move(file)),
      expected_size_(size),
      blob_hash_(version != nullptr ? version->BlobHash : blob_hash),
      blob_hash_loaded_(version != nullptr || blob_hash != 0) {
  if (version != nullptr && version_is_record) {
    creation_ = version->Creation;
    creation_known_ = true;
  }
}

EntryFile::~EntryFile() {
  // A writer dropped without a close must not leave an entry behind.
  if (is_writer_) {
    Abandon();
  } else {
    Close();
  }
}

void EntryFile::Fail(Error err) {
  if (!job_->failed.exchange(true)) job_->failure = std::move(err);
}

Result<uint64_t> EntryFile::BlobHash() {
  if (is_writer_) return job_->blob_hash.load();
  if (!blob_hash_loaded_) {
    auto record = cache_->FenwixEntry(ns_, key_);
    if (!record) {
      return merrors::Fail(
          merrors::WithCause(fmt::format("unable to load blob hash for {} {}: {}", mfmt::Quote(ns_),
                                         mfmt::Quote(key_), record.error().Text()),
                             record.error()));
    }
    blob_hash_ = *record ? (*record)->BlobHash : 0;
    blob_hash_loaded_ = true;
  }
  return blob_hash_;
}

Error EntryFile::CloseWithBlobHash(uint64_t blob_hash) {
  if (is_writer_) {
    job_->blob_hash.store(blob_hash);
  } else {
    blob_hash_ = blob_hash;
    blob_hash_loaded_ = true;
  }
  return Close();
}

mtime::Time EntryFile::Creation() {
  if (job_ || creation_known_) return creation_;
  auto record = cache_->FenwixEntry(ns_, key_);
  if (record && *record) return (*record)->Creation;
  return mtime::Time::FromUnix(0, 0);
}

int64_t EntryFile::ExpectedSize() {
  return is_writer_ ? job_->expected_size.load() : expected_size_;
}

Error EntryFile::SetExpectedSize(int64_t size) {
  if (!is_writer_) {
    expected_size_ = size;
    return {};
  }
  job_->expected_size.store(size);
  return ReserveFor(job_->written.load());
}

Error EntryFile::ReserveFor(int64_t end) {
  const int64_t expected = job_->expected_size.load();
  if (expected <= 0 || !file_ || file_->Fd() < 0 || !cache_->preallocation_enabled()) return {};
  const int64_t reserved = job_->reserved;
  if (reserved >= expected || (reserved > 0 && end <= reserved)) return {};
  // The reservation runs a step ahead of what has arrived, so that a writer that stops sending
  // holds no more than it sent and one step.
  const int64_t target = std::min(expected, std::max(end, int64_t{0}) + Cache::kReserveStep);
  if (target <= reserved) return {};
  if (Error err = cache_->ReserveAhead(*file_, target, target - reserved, ns_, key_)) return err;
  job_->reserved = target;
  return {};
}

Result<size_t> EntryFile::Write(std::span<const uint8_t> buf) {
  if (!is_writer_) return merrors::Fail(ReadOnlyError());
  if (!file_) return merrors::Fail(merrors::ErrClosed);
  if (Error err = ReserveFor(job_->written.load() + static_cast<int64_t>(buf.size()))) {
    // Nothing of `buf` reached the file, but the disk has no room for the entry.
    Fail(err);
    return merrors::Fail(err);
  }
  auto n = file_->Write(buf);
  if (!n) {
    // The file holds an unknown part of `buf`: the content can no longer pass its checks.
    Fail(n.error());
    return n;
  }
  // Only bytes that reached the file count, so the hasher sees exactly the stored content.
  if (job_->hasher) job_->hasher->Write(buf.first(*n));
  job_->written.fetch_add(static_cast<int64_t>(*n), std::memory_order_release);
  cache_->metrics().BytesIn->Add(static_cast<double>(*n));
  if (*n < buf.size()) {
    Error err = merrors::ErrUnexpectedEOF;
    Fail(err);
    return merrors::Fail(err);
  }
  return n;
}

Result<size_t> EntryFile::ReadFile(std::span<uint8_t> buf) {
  auto n = file_->Read(buf);
  if (n) {
    amount_read_ += static_cast<int64_t>(*n);
    cache_->metrics().BytesOut->Add(static_cast<double>(*n));
  }
  return n;
}

int EntryFile::SendFd() {
  if (job_ || !file_ || closed_) return -1;
  return file_->Fd();
}

int64_t EntryFile::SendRemaining() { return std::max<int64_t>(0, expected_size_ - amount_read_); }

void EntryFile::Sent(int64_t n) {
  amount_read_ += n;
  cache_->metrics().BytesOut->Add(static_cast<double>(n));
}

namespace {

// The extended attribute that holds what a writer keeps beside its value: it stays with the
// file's inode through the store's renames and goes with the file.
constexpr const char* kBesideAttr = "user.vellicor.beside";

}  // namespace

Error EntryFile::KeepBeside(std::string_view bytes) {
  if (!is_writer_ || !file_ || file_->Fd() < 0) return merrors::New("no file to keep bytes beside");
  if (::fsetxattr(file_->Fd(), kBesideAttr, bytes.data(), bytes.size(), 0) != 0) {
    return merrors::Errorf("unable to keep {} bytes beside the value: {}", bytes.size(),
                           std::strerror(errno));
  }
  return {};
}

std::string EntryFile::KeptBeside() {
  if (job_ || !file_ || file_->Fd() < 0) return {};
  // Records are small: one read into room for the largest a file system keeps inline.
  std::string out(4096, '\0');
  const ssize_t n = ::fgetxattr(file_->Fd(), kBesideAttr, out.data(), out.size());
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

HeldFile::HeldFile(Cache* cache, std::shared_ptr<const std::string> bytes, uint32_t checksum,
                   uint64_t blob_hash, mtime::Time creation)
    : cache_(cache),
      bytes_(std::move(bytes)),
      checksum_(checksum),
      blob_hash_(blob_hash),
      creation_(creation),
      expected_size_(static_cast<int64_t>(bytes_->size())) {}

Error HeldFile::Close() {
  closed_ = true;
  return {};
}

Result<size_t> HeldFile::Read(std::span<uint8_t> buf) {
  if (closed_) return merrors::Fail(merrors::ErrClosed);
  if (read_ == bytes_->size()) return merrors::Fail(merrors::ErrEOF);
  const size_t n = std::min(buf.size(), bytes_->size() - read_);
  std::memcpy(buf.data(), bytes_->data() + read_, n);
  read_ += n;
  cache_->metrics().BytesOut->Add(static_cast<double>(n));
  return n;
}

std::string_view HeldFile::TakeRest() {
  if (closed_) return {};
  const std::string_view rest = std::string_view(*bytes_).substr(read_);
  read_ = bytes_->size();
  if (!rest.empty()) cache_->metrics().BytesOut->Add(static_cast<double>(rest.size()));
  return rest;
}

Error HeldFile::SetExpectedSize(int64_t size) {
  expected_size_ = size;
  return {};
}

Result<size_t> HeldFile::Write(std::span<const uint8_t>) { return merrors::Fail(ReadOnlyError()); }

Result<size_t> EntryFile::Read(std::span<uint8_t> buf) {
  if (is_writer_) return merrors::Fail(WriteOnlyError());
  if (!file_) return merrors::Fail(merrors::ErrClosed);
  if (job_) return ReadFollowing(buf);
  return ReadFile(buf);
}

Result<size_t> EntryFile::ReadFollowing(std::span<uint8_t> buf) {
  if (amount_read_ == expected_size_) return merrors::Fail(merrors::ErrEOF);
  if (buf.empty()) return 0;
  for (;;) {
    const int64_t available = job_->written.load(std::memory_order_acquire) - amount_read_;
    if (available > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(available, buf.size()));
      auto n = ReadFile(buf.first(want));
      if (n || !merrors::Is(n.error(), merrors::ErrEOF)) return n;
    }
    if (!job_->writer_done.IsSet()) {
      cache_->clock().WaitFor(job_->writer_done, Cache::kFollowerWait);
      continue;
    }
    if (job_->written.load(std::memory_order_acquire) - amount_read_ > 0) continue;
    // The writer is gone and every byte it wrote was read. Short of what it declared, or given
    // up, the content is incomplete and must not look like a whole entry.
    if (job_->failed.load() || (expected_size_ >= 0 && amount_read_ < expected_size_)) {
      return merrors::Fail(merrors::ErrUnexpectedEOF);
    }
    return merrors::Fail(merrors::ErrEOF);
  }
}

Error EntryFile::Close() {
  if (!job_) {
    // A reader of a stored file shares nothing; the store may hold its lock while closing it.
    if (closed_) return {};
    closed_ = true;
    Error err = file_ ? file_->Close() : Error();
    file_.reset();
    return err;
  }
  {
    mconc::MutexLock lock(cache_->pending_mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // The handle's own file and the writer's checks need no store lock: nothing else uses the
  // file, and the hasher is the writer's alone. Whatever they set is seen by the last close,
  // which counts this one out under the lock below.
  Error err;
  if (file_) {
    // The batch's flush waits only for what is still unwritten by then.
    if (is_writer_ && !job_->failed.load()) cache_->ops().StartWriteback(*file_);
    err = file_->Close();
    file_.reset();
  }
  if (is_writer_) {
    if (err) {
      Fail(err);
    } else if (Error check = Cache::CheckWriterContent(*job_)) {
      // A follower must not end as if it had read the entry when the entry is to be discarded.
      Fail(check);
    }
    job_->writer_done.Set();
  }
  mconc::MutexLock lock(cache_->pending_mu_);
  if (--job_->opens > 0) return err;
  Error done = cache_->CompleteWriterLocked(*job_);
  return err ? err : done;
}

Error EntryFile::Abandon() {
  if (!is_writer_) return Close();
  {
    mconc::MutexLock lock(cache_->pending_mu_);
    if (closed_) return {};
  }
  Fail(ErrAbandoned);
  Error err = Close();
  if (err == job_->failure) return {};
  return err;
}

DiscardFile::DiscardFile(Cache* cache, bool is_writer, int64_t size, uint64_t blob_hash,
                         mtime::Time creation)
    : cache_(cache),
      is_writer_(is_writer),
      size_(size),
      left_(size),
      blob_hash_(blob_hash),
      creation_(creation),
      rng_(std::random_device{}() | 1) {}

Error DiscardFile::CloseWithBlobHash(uint64_t blob_hash) {
  blob_hash_ = blob_hash;
  return {};
}

Error DiscardFile::SetExpectedSize(int64_t size) {
  size_ = size;
  return {};
}

Result<size_t> DiscardFile::Write(std::span<const uint8_t> buf) {
  if (!is_writer_) return merrors::Fail(ReadOnlyError());
  cache_->metrics().BytesIn->Add(static_cast<double>(buf.size()));
  return buf.size();
}

Result<size_t> DiscardFile::Read(std::span<uint8_t> buf) {
  if (is_writer_) return merrors::Fail(WriteOnlyError());
  if (left_ <= 0) return merrors::Fail(merrors::ErrEOF);
  const size_t n = static_cast<size_t>(std::min<int64_t>(left_, buf.size()));
  for (size_t i = 0; i < n; ++i) {
    // xorshift: cheap filler bytes, no need for quality.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    buf[i] = static_cast<uint8_t>(rng_);
  }
  left_ -= static_cast<int64_t>(n);
  cache_->metrics().BytesOut->Add(static_cast<double>(n));
  return n;
}

}  // namespace vellicor::mcache::internal
