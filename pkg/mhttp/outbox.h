// Outbox: the part of a reply that its connection's socket has not taken yet, in order: bytes,
// and ranges of open files kept as a descriptor of their own, an offset and a length rather than
// read into memory. A reply whose peer reads slowly waits here, in the poller (the connection's
// writability wait sends what the socket takes each time), instead of on a thread.
//
// A file range goes out with sendfile where every byte reaches the socket unchanged
// (mnet::Conn::PlainSocket) and the process ignores SIGPIPE; elsewhere (TLS) it is read a piece
// at a time and written through the connection, whose layer keeps its own output until the
// socket takes it, so that no more than a piece of the file is in memory at once.
//
// Last, it may hold the rest of a streamed body (KeepSource), read a piece at a time once
// everything before it is out and sent as the socket takes it: a producer faster than its peer
// then waits between pieces with no thread, and no more than a piece of it is in memory.
//
// The process holds a bounded count of such descriptors (the outboxes' share of its open-file
// limit): past it KeepFile refuses, and the caller sends the file itself.
//
// Thread-safety: none; one connection's thread at a time, as the connection's other state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/mnet/conn.h"

namespace vellicor::mhttp::internal {

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() { Clear(); }

  bool empty() const { return pieces_.empty(); }
  // Whether a streamed body waits last (KeepSource).
  bool streaming() const { return !pieces_.empty() && pieces_.back().source != nullptr; }
  // The bytes held in memory (file ranges not counted).
  size_t bytes() const { return bytes_; }
  // Keeps the bytes of `parts` past the first `taken`.
  void KeepBytes(std::span<const mnet::ConstBytes> parts, size_t taken);
  // Keeps `length` bytes of the open file `fd` from `offset`, on a duplicate of `fd` (a range
  // of the same file as the last one kept shares its descriptor). False, keeping nothing, when
  // the process holds its share of descriptors already or has none to spare.
  bool KeepFile(int fd, int64_t offset, int64_t length);
  // Keeps the rest of `body`, to be read after what is kept already and sent as it is read:
  // `length` bytes (-1: to its end), each piece framed as a chunk when `chunked` and the last
  // chunk after its end. The body is closed once it is out or the outbox lets go of it; its
  // failure, or an end before `length`, fails Send.
  void KeepSource(std::shared_ptr<mio::ReadCloser> body, bool chunked, int64_t length);
  // Sends what `conn` takes without waiting (with `wait`, all of it, waiting under the
  // connection's write deadline and stall limit); true once nothing is left. Fails as the
  // connection's write does, or with merrors::ErrUnexpectedEOF when a file ends before its range.
  merrors::Result<bool> Send(mnet::Conn& conn, bool wait);
  // Lets everything go, closing the descriptors.
  void Clear();
  // Sends `length` bytes of `fd` from its position, which moves past them, as Send with `wait`
  // sends a kept range: for a file the outbox cannot keep. The bytes sent: fewer than `length`
  // when the file ended first.
  static merrors::Result<int64_t> SendFileNow(mnet::Conn& conn, int fd, int64_t length);

  // Descriptors held by the outboxes of the process, for tests and figures.
  static size_t FilesHeld();
  // Whether a file may be sent with sendfile, which has no flag to keep a vanished peer's
  // SIGPIPE from killing the process: true once the process ignores the signal (the agent and
  // its tools do).
  static bool SendfileSafe();

 private:
  struct Descriptor;
  struct Source;
  struct Piece {
    std::string bytes;  // bytes, or what was read of a file or source and not yet taken
    size_t at = 0;      // of bytes, what has gone already
    std::shared_ptr<Descriptor> file;
    std::shared_ptr<Source> source;
    int64_t offset = 0;  // of the file, where the rest begins
    int64_t left = 0;    // of the file or source, what is left after `bytes` (-1: unknown)
  };
  // Reads the next piece of `p`'s source into its bytes, framed; false once the source has
  // ended and its last framing went out.
  merrors::Result<bool> ReadSource(Piece& p);
  // Sends what `conn` takes of `p`; true once `p` is out.
  merrors::Result<bool> SendPiece(mnet::Conn& conn, Piece& p, bool wait);

  std::deque<Piece> pieces_;
  size_t bytes_ = 0;
};

}  // namespace vellicor::mhttp::internal
