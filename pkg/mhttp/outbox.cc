/*
 * Keeps the unsent rest of a reply as a queue of pieces and pushes it into the connection as the
 * socket takes it. Send works from the front and drops a piece once SendPiece says it is out, so
 * order is kept and a partly sent piece resumes where it stopped. SendPiece first drains the bytes
 * in memory, then refills them from a streamed source or a file, or lets sendfile move the file
 * directly. A process-wide counter limits the descriptors that the outboxes own.
 */
#include "pkg/mhttp/outbox.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "pkg/mnet/tcp.h"

namespace vellicor::mhttp::internal {

namespace {

// A file range sent through the connection's writes goes a piece of this size at a time.
constexpr int64_t kFilePiece = 64 << 10;

// Shared by the outboxes of all threads. Relaxed order is enough because the counter guards no
// other data.
std::atomic<size_t> files_held{0};

// The descriptors the outboxes may hold at once: a quarter of the open-file limit, so that
// peers that do not read leave the rest for connections and the store.
size_t MaxFilesHeld() {
  // Worked out once, at the first call; later changes of the limit are not seen. A limit of 1024
  // gives 256, and a limit of 100 gives the floor of 64.
  static const size_t max = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return size_t{256};
    if (r.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
    return std::max<size_t>(64, static_cast<size_t>(r.rlim_cur) / 4);
  }();
  return max;
}

}  // namespace

// A file's descriptor: the outbox's own (counted among those held), or a caller's it only
// borrows (SendFileNow).
struct Outbox::Descriptor {
  Descriptor(int f, bool own) : fd(f), owned(own) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    // A borrowed descriptor was never counted and belongs to the caller, so it is neither closed
    // nor subtracted.
    if (!owned) return;
    ::close(fd);
    files_held.fetch_sub(1, std::memory_order_relaxed);
  }
  const int fd;
  const bool owned;
};

// A streamed body being sent: closed once the outbox lets go of it.
struct Outbox::Source {
  Source(std::shared_ptr<mio::ReadCloser> b, bool c) : body(std::move(b)), chunked(c) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  // Closing in the destructor covers a body sent to its end as well as one dropped midway by
  // Clear.
  ~Source() { (void)body->Close(); }
  const std::shared_ptr<mio::ReadCloser> body;
  const bool chunked;
  bool ended = false;  // read to its end; its last chunk, if any, is in its piece's bytes
};

size_t Outbox::FilesHeld() { return files_held.load(std::memory_order_relaxed); }

bool Outbox::SendfileSafe() {
  static std::atomic<bool> ignored{false};
  // Only a positive answer is remembered. While the signal is not ignored, each call asks again,
  // so a process that starts ignoring it later is noticed; once true, the process must go on
  // ignoring it.
  if (ignored.load(std::memory_order_relaxed)) return true;
  struct sigaction sa {};
  if (::sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) return false;
  ignored.store(true, std::memory_order_relaxed);
  return true;
}

void Outbox::KeepBytes(std::span<const mnet::ConstBytes> parts, size_t taken) {
  for (const mnet::ConstBytes& part : parts) {
    // `taken` is used up across the parts in order. With parts of 10 and 20 bytes and 15 taken,
    // the first is skipped whole and the last 15 bytes of the second are kept.
    const size_t skip = std::min(taken, part.size());
    taken -= skip;
    if (skip == part.size()) continue;
    // Bytes may join the last piece only if it holds plain bytes. Joined to a file or source
    // piece, they would mix with its read buffer and go out ahead of its remainder.
    if (pieces_.empty() || pieces_.back().file || pieces_.back().source) pieces_.emplace_back();
    pieces_.back().bytes.append(reinterpret_cast<const char*>(part.data()) + skip,
                                part.size() - skip);
    bytes_ += part.size() - skip;
  }
}

bool Outbox::KeepFile(int fd, int64_t offset, int64_t length) {
  if (length <= 0) return true;
  // The slot is taken before the descriptor is made, so threads racing here cannot pass the limit
  // together. fetch_add returns the old count: with a maximum of 256, the caller that sees 255
  // gets the last slot. Both failures below give the slot back.
  if (files_held.fetch_add(1, std::memory_order_relaxed) >= MaxFilesHeld()) {
    files_held.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // The duplicate lets the caller close `fd` while the range waits. It shares the file position
  // with `fd`, so sending goes by the piece's own offset instead.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    files_held.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Piece& p = pieces_.emplace_back();
  p.file = std::make_shared<Descriptor>(dup, /*own=*/true);
  p.offset = offset;
  p.left = length;
  return true;
}

void Outbox::KeepSource(std::shared_ptr<mio::ReadCloser> body, bool chunked, int64_t length) {
  Piece& p = pieces_.emplace_back();
  p.source = std::make_shared<Source>(std::move(body), chunked);
  p.left = length;
}

merrors::Result<bool> Outbox::ReadSource(Piece& p) {
  Source& s = *p.source;
  if (s.ended) return false;
  // A body of known length ends by count, without another read to find its end.
  if (p.left == 0) {
    s.ended = true;
    return false;
  }
  // Room before the bytes for a chunk's size line, written once the piece's size is known.
  constexpr size_t kLineRoom = 24;
  const size_t want = static_cast<size_t>(p.left < 0 ? kFilePiece : std::min(p.left, kFilePiece));
  // Read straight into the piece's room, which is not filled first.
  merrors::Error err;
  size_t n = 0;
  // The callback returns the string's new size: the room plus what was read, or 0 on failure,
  // which leaves no stale bytes to send.
  p.bytes.resize_and_overwrite(kLineRoom + want, [&](char* room, size_t) {
    auto got = s.body->Read(std::span(reinterpret_cast<uint8_t*>(room) + kLineRoom, want));
    if (!got) {
      err = got.error();
      return size_t{0};
    }
    n = *got;
    return kLineRoom + n;
  });
  if (err) {
    p.at = 0;
    if (!merrors::Is(err, merrors::ErrEOF)) return merrors::Fail(err);
    // The source ended while bytes of its declared length were still owed, so the peer could not
    // get a complete body.
    if (p.left > 0) return merrors::Fail(merrors::ErrUnexpectedEOF);
    s.ended = true;
    if (!s.chunked) return false;
    p.bytes = "0\r\n\r\n";
    return true;
  }
  p.at = kLineRoom;
  if (p.left > 0) p.left -= static_cast<int64_t>(n);
  // An empty read gets no frame, since a chunk of size 0 would tell the peer that the body is
  // over.
  if (s.chunked && n > 0) {
    char line[kLineRoom];
    const int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    // The size line is placed right against the data, so nothing has to be moved. For 65536 bytes
    // it is "10000" and CRLF, 7 bytes, and sending starts at 24 - 7 = 17.
    p.at -= static_cast<size_t>(len);
    std::memcpy(p.bytes.data() + p.at, line, static_cast<size_t>(len));
    p.bytes.append("\r\n");
  }
  return true;
}

merrors::Result<bool> Outbox::Send(mnet::Conn& conn, bool wait) {
  while (!pieces_.empty()) {
    auto done = SendPiece(conn, pieces_.front(), wait);
    if (!done) return merrors::Fail(done.error());
    if (!*done) return false;
    // Popping lets go of the piece's descriptor or source. A piece that failed or is unfinished
    // stays at the front.
    pieces_.pop_front();
  }
  return true;
}

merrors::Result<bool> Outbox::SendPiece(mnet::Conn& conn, Piece& p, bool wait) {
  for (;;) {
    if (p.at < p.bytes.size()) {
      const mnet::ConstBytes rest(reinterpret_cast<const uint8_t*>(p.bytes.data()) + p.at,
                                  p.bytes.size() - p.at);
      auto n = wait ? conn.Write(rest) : conn.TryWritev(std::array{rest});
      if (!n) return merrors::Fail(n.error());
      p.at += *n;
      // bytes_ counts only what KeepBytes added, so the read buffers of files and sources are not
      // subtracted.
      if (!p.file && !p.source) bytes_ -= *n;
      // A short write means the connection takes no more now. `at` marks where the next call goes
      // on.
      if (p.at < p.bytes.size()) return false;
      p.bytes.clear();
      p.at = 0;
    }
    if (p.source) {
      auto more = ReadSource(p);
      if (!more) return merrors::Fail(more.error());
      if (!*more) return true;
      continue;
    }
    if (!p.file || p.left == 0) return true;
    // Without a plain socket, as under TLS, or while SIGPIPE could still kill the process, the
    // file takes the read and write path below.
    if (mnet::TcpConn* plain = conn.PlainSocket(); plain != nullptr && SendfileSafe()) {
      int64_t sent = 0;
      bool ended = false;
      if (wait) {
        auto n = plain->SendFile({}, p.file->fd, p.left, &p.offset);
        if (!n) return merrors::Fail(n.error());
        sent = *n;
        ended = sent < p.left;
      } else {
        auto n = plain->TrySendFile({}, p.file->fd, &p.offset, p.left);
        if (!n) return merrors::Fail(n.error());
        sent = n->file;
        ended = n->ended;
      }
      p.left -= sent;
      if (ended) return merrors::Fail(merrors::ErrUnexpectedEOF);
      // Whatever remains waits for the next call, with `offset` already moved on by the send.
      return p.left == 0;
    }
    // Through the connection's writes: the next piece of the file, read at its offset.
    p.bytes.resize(static_cast<size_t>(std::min(p.left, kFilePiece)));
    ssize_t n;
    do {
      n = ::pread(p.file->fd, p.bytes.data(), p.bytes.size(), p.offset);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // errno is saved before further calls can change it.
      const int err = errno;
      p.bytes.clear();
      return merrors::Fail(n == 0 ? merrors::ErrUnexpectedEOF : merrors::SysError("read", "", err));
    }
    p.bytes.resize(static_cast<size_t>(n));
    // Moved on at the read, not at the write: the bytes now wait in `p.bytes`, and the loop sends
    // them before it reads again. A range of 150000 bytes goes as 65536, 65536 and 18928 when
    // reads are full.
    p.offset += n;
    p.left -= n;
  }
}

merrors::Result<int64_t> Outbox::SendFileNow(mnet::Conn& conn, int fd, int64_t length) {
  // Asks for the current position, which also makes a descriptor that cannot seek, such as a pipe,
  // fail before anything is sent.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return merrors::Fail(merrors::SysError("seek", "", errno));
  Outbox box;
  Piece p;
  p.file = std::make_shared<Descriptor>(fd, /*own=*/false);
  p.offset = at;
  p.left = length;
  auto done = box.SendPiece(conn, p, /*wait=*/true);
  // The piece counts down what is left, so the difference is what went out, also when the file
  // ended early. The position is then set by hand, because sending by offset does not move it.
  const int64_t sent = length - p.left;
  ::lseek(fd, at + sent, SEEK_SET);
  // An early end of the file is no error here: the caller sees it as a count below `length`.
  if (!done && !merrors::Is(done.error(), merrors::ErrUnexpectedEOF)) {
    return merrors::Fail(done.error());
  }
  return sent;
}

void Outbox::Clear() {
  // Destroying the pieces closes owned descriptors, returns their slots and closes a waiting body.
  pieces_.clear();
  bytes_ = 0;
}

}  // namespace vellicor::mhttp::internal
