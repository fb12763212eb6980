// The support report: a zip archive of the redacted settings and the ends of the logs and of the
// persisted metrics, for the people who help look after an agent.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>

#include "fmt/format.h"
#include "internal/config/atomic_file.h"
#include "internal/config/config.h"
#include "internal/config/settings_json.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mlog/encode.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::config {
namespace {

// How much of the end of each log and of the metrics file the report holds.
constexpr off_t kTailBytes = 10 * 1024 * 1024;

// The last kTailBytes of the file at `path`, read from that offset; a missing file is empty.
merrors::Result<std::string> ReadTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return merrors::Fail(merrors::SysError("open", path, errno));
  }
  // A file shorter than the tail cannot be positioned before its start; it is read whole.
  if (::lseek(fd, -kTailBytes, SEEK_END) < 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    return merrors::Fail(merrors::SysError("seek", path, e));
  }
  return internal::ReadAll(fd, path);  // closes fd
}

// The archive's bytes go straight into the file the report created exclusively: libzip's own
// file handling would write a temporary file and rename it over the name at the end, replacing
// whatever another report had put there meanwhile.
class FdSink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) { zip_error_init(&error_); }
  ~FdSink() { zip_error_fini(&error_); }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // The system error that made the archive fail, if that is what happened.
  const merrors::Error& failure() const { return failure_; }

  static zip_int64_t Callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<FdSink*>(userdata)->Command(data, len, cmd);
  }

 private:
  zip_int64_t Fail(int zip_code, std::string_view op) {
    const int e = errno;
    zip_error_set(&error_, zip_code, e);
    if (!failure_) failure_ = merrors::SysError(op, path_, e);
    return -1;
  }

  zip_int64_t Seek(void* data, zip_uint64_t len) {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error_);
    if (args == nullptr) return -1;
    if (::lseek(fd_, args->offset, args->whence) < 0) return Fail(ZIP_ER_SEEK, "seek");
    return 0;
  }

  zip_int64_t Command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE |
               zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 1;  // the file was created empty just now
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_COMMIT_WRITE:
      case ZIP_SOURCE_REMOVE:
        return 0;
      case ZIP_SOURCE_READ:
        return 0;  // nothing to read: the archive starts empty
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(ZIP_ER_SEEK, "seek");
        return 0;
      case ZIP_SOURCE_WRITE:
        if (auto err = internal::WriteAll(fd_, path_, {static_cast<const char*>(data), len})) {
          if (!failure_) failure_ = err;
          zip_error_set(&error_, ZIP_ER_WRITE, merrors::ErrnoOf(err));
          return -1;
        }
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE:
        return Seek(data, len);
      case ZIP_SOURCE_TELL_WRITE: {
        off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at < 0) return Fail(ZIP_ER_TELL, "seek");
        return at;
      }
      case ZIP_SOURCE_ROLLBACK_WRITE:
        return 0;  // what was written stays, as a partial report
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  int fd_;
  std::string path_;
  zip_error_t error_;
  merrors::Error failure_;
};

// The archive under construction. Entries are compressed when the archive is closed, from
// contents it keeps until then.
class Archive {
 public:
  Archive(zip_t* zip, FdSink& sink) : zip_(zip), sink_(sink) {}
  ~Archive() {
    if (zip_ != nullptr) zip_discard(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Adds `name` with `content`: Deflate, DOS date and time 0.
  merrors::Error Add(std::string_view name, std::string content) {
    std::string& kept = contents_.emplace_back(std::move(content));
    zip_source_t* source = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
    if (source == nullptr) return Error("add");
    const zip_int64_t index = zip_file_add(zip_, std::string(name).c_str(), source, 0);
    if (index < 0) {
      zip_source_free(source);
      return Error("add");
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 0) != 0) return Error("add");
    if (zip_file_set_dostime(zip_, i, 0, 0, 0) != 0) return Error("add");
    return {};
  }

  // Writes the entries and the central directory.
  merrors::Error Close() {
    if (zip_close(zip_) == 0) {
      zip_ = nullptr;
      return {};
    }
    merrors::Error err = sink_.failure() ? sink_.failure() : Error("write");
    zip_discard(zip_);
    zip_ = nullptr;
    return err;
  }

 private:
  merrors::Error Error(std::string_view step) const {
    return merrors::Errorf("zip {}: {}", step, zip_strerror(zip_));
  }

  zip_t* zip_;
  FdSink& sink_;
  // A deque keeps every content where libzip was told it is.
  std::deque<std::string> contents_;
};

// Reads or writes exactly `n` bytes at `offset`.
merrors::Error PreadFull(int fd, const std::string& path, char* buf, size_t n, off_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return merrors::SysError("read", path, errno);
    if (got == 0) return merrors::Errorf("read {}: unexpected end of archive", mfmt::Quote(path));
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return {};
}
merrors::Error PwriteFull(int fd, const std::string& path, const char* buf, size_t n,
                          off_t offset) {
  while (n > 0) {
    ssize_t put = ::pwrite(fd, buf, n, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return merrors::SysError("write", path, errno);
    buf += put;
    n -= static_cast<size_t>(put);
    offset += put;
  }
  return {};
}

uint32_t Le(const char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// libzip keeps entry times as Unix times and writes DOS date 0 back as 30 November 1980; the
// report's entries carry no time at all, so the date and time of every local header and central
// directory entry are set to 0 in place. The archive has no comment and no 64-bit records.
merrors::Error ClearDosTimes(int fd, const std::string& path) {
  constexpr size_t kEndRecord = 22, kCentralEntry = 46;
  struct stat st;
  if (::fstat(fd, &st) != 0) return merrors::SysError("stat", path, errno);
  const auto bad = [&] { return merrors::Errorf("zip {}: unexpected layout", mfmt::Quote(path)); };
  if (static_cast<size_t>(st.st_size) < kEndRecord) return bad();
  char end[kEndRecord];
  if (auto err = PreadFull(fd, path, end, kEndRecord, st.st_size - kEndRecord)) return err;
  if (Le(end, 4) != 0x06054b50) return bad();
  const uint32_t entries = Le(end + 10, 2), size = Le(end + 12, 4), offset = Le(end + 16, 4);
  if (uint64_t{offset} + size > static_cast<uint64_t>(st.st_size)) return bad();
  std::string central(size, '\0');
  if (auto err = PreadFull(fd, path, central.data(), size, offset)) return err;
  static constexpr char kZero[4] = {};
  size_t at = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    if (at + kCentralEntry > central.size() || Le(&central[at], 4) != 0x02014b50) return bad();
    std::fill_n(&central[at + 12], 4, '\0');
    const off_t local = Le(&central[at + 42], 4);
    if (auto err = PwriteFull(fd, path, kZero, 4, local + 10)) return err;
    at += kCentralEntry + Le(&central[at + 28], 2) + Le(&central[at + 30], 2) +
          Le(&central[at + 32], 2);
  }
  return PwriteFull(fd, path, central.data(), central.size(), offset);
}

merrors::Error WriteReport(const Config& c, int fd, const std::string& file_name) {
  FdSink sink(fd, file_name);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&FdSink::Callback, &sink, &error);
  zip_t* zip =
      source == nullptr ? nullptr : zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) {
    merrors::Error err =
        merrors::Errorf("zip open {}: {}", mfmt::Quote(file_name), zip_error_strerror(&error));
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return err;
  }
  zip_error_fini(&error);

  Archive archive(zip, sink);
  // Whatever ends the report, the archive is closed with the entries it has so far.
  auto finish = [&](merrors::Error err) {
    merrors::Error closed = archive.Close();
    if (!closed) closed = ClearDosTimes(fd, file_name);
    return err ? err : closed;
  };

  if (auto err = archive.Add("orvix-vellicor.cfg", internal::SettingsJSON(c.Redacted()))) {
    return finish(err);
  }
  const std::string slug(product::ProductSlug());
  const std::array<std::pair<std::string_view, std::string>, 3> tails = {{
      {"orvix-vellicor.log", mfilepath::Join({c.JoinPath(c.LogDir), slug + ".log"})},
      {"orvix-vellicor.run.log", mfilepath::Join({c.JoinPath(c.LogDir), slug + ".run.log"})},
      {"orvix-vellicor.metrics", mfilepath::Join({c.JoinPath(c.RuntimeDir), slug + ".metrics"})},
  }};
  for (const auto& [entry, path] : tails) {
    auto content = ReadTail(path);
    if (!content) return finish(content.error());
    // Lines that did not pass through the logger (a child's own output, an older version's
    // log) may still carry a signed link.
    if (auto err = archive.Add(entry, mlog::MaskSigningValues(*content))) return finish(err);
  }
  return finish({});
}

}  // namespace

merrors::Error Config::SupportReport(const std::string& file_name) const {
  // Created exclusively, so that two reports under one name never overwrite each other, and
  // for the owner only: the log ends it holds are no one else's to read.
  int fd = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return merrors::Errorf("{} already exists", mfmt::Quote(file_name));
    return merrors::SysError("open", file_name, errno);
  }
  merrors::Error err = WriteReport(*this, fd, file_name);
  if (::close(fd) != 0 && !err) err = merrors::SysError("close", file_name, errno);
  return err;
}

}  // namespace vellicor::config
