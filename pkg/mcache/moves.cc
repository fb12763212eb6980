/*
 * Turns a batch's planned moves into one checksummed binary file and back, and takes from stat the
 * identity stored with each move. The layout is the magic, a count, then for each move three
 * length-prefixed texts and three 8-byte integers, and last an XXH64 of all bytes before it. The
 * writer and the reader spell out the field order separately, so the two must change together.
 * Reading accepts a file only whole: size, magic, checksum, every field and the exact end must
 * fit, or no moves are returned.
 */
#include "pkg/mcache/moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>

#include "pkg/merrors/error.h"

namespace vellicor::mcache {

using merrors::Error;

namespace {

constexpr std::string_view kMagic = "moves 1\n";

// Lowest byte first whatever the machine's byte order: 258 is stored as 2, 1 and six zeros.
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void PutText(std::string& out, std::string_view s) {
  PutU64(out, s.size());
  out.append(s);
}

// Walks the bytes without owning them, so they must outlive it. `pos_` never passes the end, which
// keeps the subtractions below from wrapping.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U64(uint64_t& v) {
    if (data_.size() - pos_ < 8) return false;
    v = 0;
    // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended into the
    // higher bytes.
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
    pos_ += 8;
    return true;
  }
  bool Text(std::string& s) {
    uint64_t n = 0;
    // Compares the length with what remains instead of adding it to `pos_`, where a huge value
    // could overflow. On failure the length may already be consumed, so the reader is of no
    // further use.
    if (!U64(n) || data_.size() - pos_ < n) return false;
    s.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool Done() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

// Fills only the three identity fields and leaves them alone when stat fails. The time is joined
// into nanoseconds: 5 s and 7 ns give 5000000007.
Error IdentifyFile(const std::string& path, PlannedMove& move) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return merrors::SysError("stat", path, errno);
  move.inode = st.st_ino;
  move.size = st.st_size;
  move.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return {};
}

Error WriteMoves(const std::string& path, const std::vector<PlannedMove>& moves) {
  std::string out(kMagic);
  PutU64(out, moves.size());
  for (const PlannedMove& m : moves) {
    PutText(out, m.ns);
    PutText(out, m.key);
    PutText(out, m.record);
    PutU64(out, m.inode);
    PutU64(out, static_cast<uint64_t>(m.size));
    PutU64(out, static_cast<uint64_t>(m.mtime_ns));
  }
  PutU64(out, XXH64(out.data(), out.size(), 0));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return merrors::SysError("open", path, errno);
  Error err;
  // A write may take only part of the bytes, so the loop goes on from `done`; an interrupted one
  // is repeated.
  for (size_t done = 0; done < out.size() && !err;) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = merrors::SysError("write", path, errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (!err && ::fdatasync(fd) != 0) err = merrors::SysError("sync", path, errno);
  ::close(fd);
  return err;
}

merrors::Result<std::vector<PlannedMove>> ReadMoves(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return merrors::Fail(merrors::SysError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const Error damaged = merrors::New("damaged record of a batch's moves: " + path);
  // An empty list takes exactly 24 bytes: 8 of magic, 8 of count, 8 of checksum. Anything shorter
  // is refused here, so the cuts below stay in range. One move with texts of 1, 1 and 10 bytes
  // makes it 24 + 48 + 12 = 84.
  if (data.size() < kMagic.size() + 16 || !data.starts_with(kMagic)) return merrors::Fail(damaged);
  std::string_view body(data.data(), data.size() - 8);
  Reader sum(std::string_view(data).substr(body.size()));
  uint64_t want = 0;
  if (!sum.U64(want) || want != XXH64(body.data(), body.size(), 0)) return merrors::Fail(damaged);
  Reader in(body.substr(kMagic.size()));
  uint64_t count = 0;
  if (!in.U64(count)) return merrors::Fail(damaged);
  // No space is reserved from `count`: one that is too large fails at the first field that is not
  // there.
  std::vector<PlannedMove> moves;
  for (uint64_t i = 0; i < count; ++i) {
    PlannedMove m;
    uint64_t size = 0, mtime = 0;
    if (!in.Text(m.ns) || !in.Text(m.key) || !in.Text(m.record) || !in.U64(m.inode) ||
        !in.U64(size) || !in.U64(mtime)) {
      return merrors::Fail(damaged);
    }
    m.size = static_cast<int64_t>(size);
    m.mtime_ns = static_cast<int64_t>(mtime);
    moves.push_back(std::move(m));
  }
  // Bytes left after the last move mean the count does not match the contents.
  if (!in.Done()) return merrors::Fail(damaged);
  return moves;
}

}  // namespace vellicor::mcache
