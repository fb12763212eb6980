// Helpers shared by this package's tests and benchmarks: a store over a temporary directory.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fenwix/file.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/listings.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/select.h"

namespace vellicor::mcache::testutil {

// The wall time, in Unix seconds, that the tests' entries are created at (plus their version).
inline constexpr int64_t kBaseSec = 1700000000;

// `n` as 32 hex digits: a well-formed blob hash.
inline std::string Hex32(int n) { return fmt::format("{:032x}", n); }

// A temporary directory, removed with everything in it. It lies in memory when the machine has
// a writable /dev/shm: the store tests make thousands of small files, which a disk-backed file
// system turns into seconds of waiting.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    const bool shm =
        std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl =
        ((shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
         "mcache-XXXXXX")
            .string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Fails the page writes of the tracking file while `fail` is set.
class FailingDbFile : public fenwix::FileWrapper {
 public:
  FailingDbFile(std::unique_ptr<fenwix::File> inner, std::atomic<bool>* fail)
      : FileWrapper(std::move(inner)), fail_(fail) {}
  merrors::Error WriteAt(const void* buf, size_t n, uint64_t off) override {
    if (*fail_) return merrors::New("injected write failure");
    return FileWrapper::WriteAt(buf, n, off);
  }

 private:
  std::atomic<bool>* fail_;
};

// An opener of the tracking file whose page writes fail while `fail` is set.
inline fenwix::OpenFileFunc FailingTrackingFileOpen(std::shared_ptr<std::atomic<bool>> fail) {
  return [fail](const std::string& path, int flags,
                mode_t mode) -> merrors::Result<std::unique_ptr<fenwix::File>> {
    auto f = fenwix::OpenOsFile(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<fenwix::File>(
        std::make_unique<FailingDbFile>(std::move(*f), fail.get()));
  };
}

// Collects log lines.
class Lines {
 public:
  mlog::Logger Logger() {
    return mlog::Logger(
        mlog::NewWriterSink(mlog::FuncOutput([this](std::string_view l) {
                              std::lock_guard lock(mu_);
                              lines_.emplace_back(l);
                            }),
                            std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug)));
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads a handle to its end; the error that ended it when that is not the end of data.
inline merrors::Result<std::string> ReadAll(File& f) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) return out;
      return merrors::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// What a listing gave.
template <class T>
struct Drained {
  std::vector<T> items;
  std::vector<std::string> errors;
};

// Reads both queues until both are closed, as a consumer must.
template <class T>
Drained<T> Drain(const Listing<T>& l) {
  Drained<T> out;
  bool items_open = true;
  bool errors_open = true;
  while (items_open || errors_open) {
    std::optional<T> item;
    std::optional<merrors::Error> err;
    if (items_open && errors_open) {
      const int fired = mconc::Select(mconc::Recv(l.items, item), mconc::Recv(l.errors, err));
      if (fired == 0) {
        if (item)
          out.items.push_back(std::move(*item));
        else
          items_open = false;
      } else {
        if (err)
          out.errors.push_back(err->Text());
        else
          errors_open = false;
      }
    } else if (items_open) {
      if (auto v = l.items.Recv())
        out.items.push_back(std::move(*v));
      else
        items_open = false;
    } else {
      if (auto e = l.errors.Recv())
        out.errors.push_back(e->Text());
      else
        errors_open = false;
    }
  }
  return out;
}

// Regular files below `dir`, recursively.
inline std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace vellicor::mcache::testutil

namespace vellicor::mcache::testutil {

// What is wrong with the tracking file of `cache`: records that do not decode, counters that
// differ from the records' sum and count, index keys that no record has or that a record lacks,
// and (with `files`) records whose committed file is missing or of another length.
std::vector<std::string> TrackingProblems(Cache& cache, bool files);

}  // namespace vellicor::mcache::testutil
