// A log file that rotates itself by size.
//
// Lines are appended to `path`. When a write would take the file beyond `max_bytes`, the file is
// renamed to a backup "<stem>-<local time><ext>" (for "log/agent.log":
// "log/agent-2025-03-07T14-05-09.123.log") and a fresh file is started. A background task then
// gzips new backups to "<backup>.gz" (when `compress`) and removes backups beyond the newest
// `max_backups` and those older than `max_age_days` by the time in their name (0 disables either
// limit). A single line longer than `max_bytes` is written whole into a file of its own.
//
// Write and Sync are safe from any thread. Write failures are not reported (a logger has nobody
// to report them to); the line is dropped. Close (also run by the destructor) closes the file and
// waits until the background task has finished its pending work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "pkg/mconc/mutex.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"

namespace vellicor::mlog {

struct RotatingFileOptions {
  std::string path;
  int64_t max_bytes = int64_t{1000} * 1024 * 1024;
  int max_backups = 10;
  int max_age_days = 100;
  bool compress = true;
  // Names backups and judges their age; null means the real clock. Not owned.
  mconc::Clock* clock = nullptr;
};

class RotatingFile : public Output {
 public:
  // Opens (creating it and its directory when missing) the file for appending.
  static merrors::Result<std::shared_ptr<RotatingFile>> Open(RotatingFileOptions options);
  ~RotatingFile() override;

  void Write(std::string_view line) override;
  void Sync() override;
  void Close();

  explicit RotatingFile(RotatingFileOptions options);  // use Open

 private:
  merrors::Error OpenFile() REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);
  void MillLoop();
  void Mill();
  TimePoint Now() const;

  const RotatingFileOptions opt_;
  std::string dir_, stem_, ext_;

  mconc::Mutex mu_ ACQUIRED_BEFORE(mill_mu_);
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string last_backup_ GUARDED_BY(mu_);

  mconc::Mutex mill_mu_;
  mconc::CondVar mill_cv_;
  bool mill_pending_ GUARDED_BY(mill_mu_) = false;
  bool closing_ GUARDED_BY(mill_mu_) = false;
  std::thread mill_;
};

}  // namespace vellicor::mlog
