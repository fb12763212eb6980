/*
 * Appends log lines to one file, moves it aside under a timestamped name when the next line would
 * pass the size limit, and leaves compressing and deleting old backups to a worker thread. Write
 * does the rotation under mu_ and then flags the worker through mill_mu_, so slow gzip work never
 * holds up a logging call. The worker finds backups by reading the directory and parsing their
 * names, so Stamp and ParseStamp must agree on the format. Close stops writing first, then lets
 * the worker finish and joins it.
 */
#include "pkg/mlog/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "pkg/mconc/clock.h"

namespace vellicor::mlog {
namespace {

constexpr std::string_view kGz = ".gz";
constexpr size_t kStampLen = 23;  // YYYY-MM-DDThh-mm-ss.fff

std::string Stamp(TimePoint t) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ms gives second 0
  // and fraction -1, which becomes second -1 and fraction 999.
  if (frac < 0) frac += 1000, --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  return buf;
}

// The time a backup's name carries, in milliseconds since the epoch; false when `stamp` is not
// one of ours.
bool ParseStamp(std::string_view stamp, int64_t* ms) {
  if (stamp.size() != kStampLen) return false;
  struct tm tm {};
  int msec = 0;
  char tail = 0;
  const std::string s(stamp);
  // Exactly seven conversions must succeed. The extra %c catches leftover text: if it matches, the
  // count is 8 and the name is refused.
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &msec, &tail) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving applied, since the name holds local time without
  // saying so.
  tm.tm_isdst = -1;
  const time_t secs = mktime(&tm);
  if (secs == static_cast<time_t>(-1)) return false;
  *ms = int64_t{secs} * 1000 + msec;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The log tells what the agent served to whom and carries request details: its owner's alone.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Makes `dir` and its missing parents with kDirMode; existing ones keep theirs.
merrors::Error MkdirAll(const std::string& dir) {
  std::string path;
  for (const auto& part : std::filesystem::path(dir)) {
    path = (std::filesystem::path(path) / part).string();
    // EEXIST is also reported when a plain file has that name, so the stat after the loop checks
    // that the result really is a directory.
    if (::mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST) continue;
    return merrors::SysError("mkdir", path, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return merrors::SysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return merrors::SysError("mkdir", dir, ENOTDIR);
  return {};
}

// Writes `src` gzipped to `dst` with `src`'s mode, then removes `src`. On failure the partial
// `dst` goes and `src` stays, so a later pass tries again.
bool Gzip(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  ::fstat(in, &st);
  // O_TRUNC lets a later pass overwrite an incomplete archive left beside its plain file.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  std::vector<char> buf(1 << 16);
  while (ok) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) ok = false;
  }
  ::close(in);
  if (gz != nullptr) {
    // gzclose writes out the last compressed data, so a full disk may show up only here, and src
    // must not be removed before it succeeds. It also closes out, which is closed by hand only
    // when gzdopen failed.
    if (gzclose(gz) != Z_OK) ok = false;
  } else {
    ::close(out);
  }
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

}  // namespace

// Only splits the path and touches no file. For logs/agent.log the parts are logs, agent and .log,
// and backups are named agent-<stamp>.log in the same directory.
RotatingFile::RotatingFile(RotatingFileOptions options) : opt_(std::move(options)) {
  const std::filesystem::path p(opt_.path);
  dir_ = p.parent_path().string();
  if (dir_.empty()) dir_ = ".";
  ext_ = p.extension().string();
  stem_ = p.stem().string();
}

merrors::Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(RotatingFileOptions options) {
  auto f = std::make_shared<RotatingFile>(std::move(options));
  if (merrors::Error err = MkdirAll(f->dir_)) return merrors::Fail(err);
  {
    mconc::MutexLock lock(f->mu_);
    if (merrors::Error err = f->OpenFile()) return merrors::Fail(err);
  }
  // Started last, so a failed Open leaves no thread behind. The thread holds a raw pointer because
  // a shared one would keep the object alive and its destructor would never run; Close joins the
  // thread before the members go.
  f->mill_ = std::thread([raw = f.get()] { raw->MillLoop(); });
  return f;
}

RotatingFile::~RotatingFile() { Close(); }

TimePoint RotatingFile::Now() const {
  if (opt_.clock != nullptr) return opt_.clock->Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

merrors::Error RotatingFile::OpenFile() {
  fd_ = ::open(opt_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd_ < 0) return merrors::SysError("open", opt_.path, errno);
  struct stat st {};
  // An existing file is appended to, so its present length counts toward the limit.
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return {};
}

// The caller holds mu_. If the rename fails, the same file is reopened with its old size, so
// logging goes on and a later write tries the rotation again.
void RotatingFile::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Two rotations within one millisecond must not overwrite each other's backup.
  TimePoint t = Now();
  std::string name;
  for (;;) {
    name = dir_ + "/" + stem_ + "-" + Stamp(t) + ext_;
    // The .gz name counts as taken too, and last_backup_ rules out the latest name even when its
    // file is already gone. A second rotation at .123 therefore becomes .124.
    if (name != last_backup_ && !Exists(name) && !Exists(name + std::string(kGz))) break;
    t += std::chrono::milliseconds(1);
  }
  if (::rename(opt_.path.c_str(), name.c_str()) == 0) last_backup_ = name;
  OpenFile();
  mconc::MutexLock lock(mill_mu_);
  mill_pending_ = true;
  mill_cv_.NotifyAll();
}

void RotatingFile::Write(std::string_view line) {
  mconc::MutexLock lock(mu_);
  if (closed_) return;
  // The check comes before the write, so a line is not split across files. With a limit of 100 and
  // 90 bytes written, a 10-byte line still fits and an 11-byte one rotates. An empty file is never
  // rotated, so an oversized line gets written whole.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > opt_.max_bytes) RotateLocked();
  if (fd_ < 0 && OpenFile()) return;  // the directory may have been repaired meanwhile
  // write may take only part of the line, so the rest is retried. After an error other than EINTR
  // the remainder is dropped, as an output has no way to report it.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void RotatingFile::Sync() {
  mconc::MutexLock lock(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

// May be called again, as the destructor does: the descriptor is then -1 and the thread no longer
// joinable. The two locks are taken one after the other, never nested.
void RotatingFile::Close() {
  {
    mconc::MutexLock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }
  {
    mconc::MutexLock lock(mill_mu_);
    closing_ = true;
    mill_cv_.NotifyAll();
  }
  // A thread cannot join itself, so the join is skipped when Close runs on the worker.
  if (mill_.joinable() && mill_.get_id() != std::this_thread::get_id()) mill_.join();
}

void RotatingFile::MillLoop() {
  mconc::UniqueLock lock(mill_mu_);
  for (;;) {
    while (!mill_pending_ && !closing_) mill_cv_.Wait(mill_mu_);
    // Leaves only when no pass is pending, so a rotation just before Close still gets its cleanup.
    if (!mill_pending_) return;
    // Cleared before the lock is released, so a rotation during Mill sets it again and causes
    // another pass. Several rotations before a pass share one.
    mill_pending_ = false;
    lock.Unlock();
    Mill();
    lock.Lock();
  }
}

void RotatingFile::Mill() {
  struct Backup {
    int64_t ms;
    std::string base;  // path without ".gz"
    bool plain = false, gz = false;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  const std::string prefix = stem_ + "-";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix)) continue;
    bool gz = false;
    if (name.ends_with(kGz)) {
      gz = true;
      name.remove_suffix(kGz.size());
    }
    // The length test keeps prefix and extension from overlapping, which would make the unsigned
    // subtraction below wrap around.
    if (!name.ends_with(ext_) || name.size() < prefix.size() + ext_.size()) continue;
    std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext_.size());
    int64_t ms = 0;
    if (!ParseStamp(stamp, &ms)) continue;
    const std::string base = dir_ + "/" + std::string(name);
    // A plain file and its .gz share one entry, so a backup caught halfway through compression
    // counts once against max_backups.
    auto it = std::find_if(backups.begin(), backups.end(),
                           [&](const Backup& b) { return b.base == base; });
    if (it == backups.end()) it = backups.insert(backups.end(), Backup{ms, base});
    (gz ? it->gz : it->plain) = true;
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.ms > b.ms; });
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  const int64_t cutoff = now_ms - int64_t{opt_.max_age_days} * 24 * 3600 * 1000;
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    // With the newest first, the index is the number of newer backups: a limit of 3 keeps entries
    // 0, 1 and 2. Zero turns off this limit, and likewise the age limit.
    const bool too_many = opt_.max_backups > 0 && i >= static_cast<size_t>(opt_.max_backups);
    const bool too_old = opt_.max_age_days > 0 && b.ms < cutoff;
    if (too_many || too_old) {
      ::unlink(b.base.c_str());
      ::unlink((b.base + std::string(kGz)).c_str());
    } else if (opt_.compress && b.plain) {
      // A failure needs no handling here because the plain file stays and the next pass finds it
      // again.
      Gzip(b.base, b.base + std::string(kGz));
    }
  }
}

}  // namespace vellicor::mlog
