// Helpers shared by the engine's tests: temporary directories, an independent builder of file
// images from the format tables, and a file wrapper that records and fails operations.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenwix/db.h"
#include "fenwix/file.h"
#include "fenwix/format.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {

// Reaches into the handle's locks so tests can wait for a blocked state instead of sleeping.
class DBTestPeer {
 public:
  static WriterPreferringLock& MmapLock(DB& db) { return db.mmaplock_; }
  static Freelist* FreeList(DB& db) { return db.freelist_.get(); }
  static void SetEndHook(DB& db, std::function<void()> hook) { db.end_hook_ = std::move(hook); }
};

}  // namespace vellicor::fenwix

namespace vellicor::fenwix::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenwix-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes little-endian fields into a byte image, independent of the engine's own encoder.
class ImageBuilder {
 public:
  ImageBuilder(uint32_t page_size, size_t pages) : p_(page_size), img_(page_size * pages) {}
  void U16(size_t off, uint16_t v) { Put(off, v, 2); }
  void U32(size_t off, uint32_t v) { Put(off, v, 4); }
  void U64(size_t off, uint64_t v) { Put(off, v, 8); }
  void Header(uint64_t page, uint64_t id, uint16_t flags, uint16_t count, uint32_t overflow) {
    size_t o = page * p_;
    U64(o, id);
    U16(o + 8, flags);
    U16(o + 10, count);
    U32(o + 12, overflow);
  }
  // A meta page (header and record with its FNV-1a checksum).
  void MetaPage(uint64_t page, uint64_t root, uint64_t seq, uint64_t freelist, uint64_t pgid,
                uint64_t txid, uint32_t magic = 0xED0CDAED, uint32_t version = 2) {
    Header(page, page, 0x04, 0, 0);
    size_t r = page * p_ + 16;
    U32(r, magic);
    U32(r + 4, version);
    U32(r + 8, p_);
    U32(r + 12, 0);
    U64(r + 16, root);
    U64(r + 24, seq);
    U64(r + 32, freelist);
    U64(r + 40, pgid);
    U64(r + 48, txid);
    U64(r + 56, Fnv(r, 56));
  }
  // The seal that one-flush commits of earlier versions wrote after meta page `page`'s record:
  // the commit's txid, the runs {start, pages} it wrote and the hash of those pages as they
  // stand in this image, so call it last.
  void SealPage(uint64_t page, uint64_t txid,
                const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    size_t s = page * p_ + 80;
    U32(s, 0x5EA1C0A1);
    U32(s + 4, static_cast<uint32_t>(runs.size()));
    U64(s + 8, txid);
    uint64_t h = 0;
    size_t r = s + 24;
    for (auto [start, n] : runs) {
      for (uint64_t id = start; id < start + n; ++id) h = SealHash(h, img_.data() + id * p_, p_);
      U64(r, start);
      U64(r + 8, n);
      r += 16;
    }
    U64(s + 16, h);
    U64(r, Fnv(s, r - s));
  }
  // Element i of a leaf page (flags, pos, ksize, vsize) or of a branch page (pos, ksize, pgid).
  void LeafElement(uint64_t page, size_t i, uint32_t flags, uint32_t pos, uint32_t ksize,
                   uint32_t vsize) {
    size_t e = page * p_ + 16 + 16 * i;
    U32(e, flags);
    U32(e + 4, pos);
    U32(e + 8, ksize);
    U32(e + 12, vsize);
  }
  void BranchElement(uint64_t page, size_t i, uint32_t pos, uint32_t ksize, uint64_t child) {
    size_t e = page * p_ + 16 + 16 * i;
    U32(e, pos);
    U32(e + 4, ksize);
    U64(e + 8, child);
  }
  void Bytes(size_t off, std::string_view s) { std::memcpy(img_.data() + off, s.data(), s.size()); }
  std::vector<uint8_t>& bytes() { return img_; }

 private:
  uint64_t Fnv(size_t off, size_t n) const {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i) {
      h ^= img_[off + i];
      h *= 0x100000001B3ull;
    }
    return h;
  }
  void Put(size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) img_[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint32_t p_;
  std::vector<uint8_t> img_;
};

inline std::unique_ptr<DB> MustOpen(const std::string& path, Options o = {}) {
  auto db = DB::Open(path, 0600, &o);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

inline Error PutKV(DB& db, const std::string& bucket, const std::string& k, const std::string& v) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return b.error();
    return (*b)->Put(k, v);
  });
}

inline std::optional<std::string> GetKV(DB& db, const std::string& bucket, const std::string& k) {
  std::optional<std::string> out;
  Error err = db.View([&](Tx& tx) -> Error {
    if (Bucket* b = tx.Bucket(bucket)) {
      if (auto v = b->Get(k)) out = std::string(*v);
    }
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> out;
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

enum class Op { kWrite, kSync, kTruncate };

// Records every write, flush and truncate, and fails the n-th operation of one kind when armed.
struct FaultPlan {
  Op op = Op::kWrite;
  int fail_at = -1;  // index among operations of kind `op` counted from arming; -1 never
  int seen = 0;
  bool fired = false;
  struct Record {
    Op op;
    uint64_t off;
    std::vector<uint8_t> data;
  };
  std::vector<Record> log;
  bool record = false;
  // Runs before every operation, failed or not (a test holds an operation back with it).
  std::function<void(Op)> before;
  void Arm(Op o, int n) {
    op = o;
    fail_at = n;
    seen = 0;
    fired = false;
  }
  bool ShouldFail(Op o) {
    if (before) before(o);
    if (fail_at < 0 || o != op) return false;
    if (seen++ == fail_at) {
      fired = true;
      fail_at = -1;
      return true;
    }
    return false;
  }
};

class FaultFile : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> inner, FaultPlan* plan)
      : FileWrapper(std::move(inner)), plan_(plan) {}
  Error WriteAt(const void* buf, size_t n, uint64_t off) override {
    if (plan_->ShouldFail(Op::kWrite)) return merrors::New("injected write failure");
    if (plan_->record) {
      auto* b = static_cast<const uint8_t*>(buf);
      plan_->log.push_back({Op::kWrite, off, std::vector<uint8_t>(b, b + n)});
    }
    return inner_->WriteAt(buf, n, off);
  }
  Error Sync() override {
    if (plan_->ShouldFail(Op::kSync)) return merrors::New("injected sync failure");
    if (plan_->record) plan_->log.push_back({Op::kSync, 0, {}});
    return inner_->Sync();
  }
  Error Truncate(uint64_t size) override {
    if (plan_->ShouldFail(Op::kTruncate)) return merrors::New("injected truncate failure");
    if (plan_->record) plan_->log.push_back({Op::kTruncate, size, {}});
    return inner_->Truncate(size);
  }

 private:
  FaultPlan* plan_;
};

inline OpenFileFunc FaultOpener(FaultPlan* plan) {
  return [plan](const std::string& path, int flags, mode_t mode) -> Result<std::unique_ptr<File>> {
    auto f = OpenOsFile(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<File>(std::make_unique<FaultFile>(std::move(*f), plan));
  };
}

}  // namespace vellicor::fenwix::testing
