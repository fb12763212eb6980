// Helpers shared by this package's tests and benchmarks: a store over a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/clock.h"

namespace vellicor::mcache::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mcache-XXXXXX").string();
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
