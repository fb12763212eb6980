// Conn: a byte-stream connection with deadlines, shared by every task that uses it.
//
// Connections are handed out as std::shared_ptr<Conn>; the descriptor behind one is released
// only by Close (or the last owner), and never while a call on it is still running, so a task
// holding the pointer never reads or writes a descriptor number that was reused elsewhere.
//
// Contract of every implementation:
//   - Read returns at least one byte, or an error: merrors::ErrEOF itself at the end of the
//     stream; an error that Is merrors::ErrTimeout ("... i/o timeout") once the read deadline
//     has passed; one that Is merrors::ErrClosed ("... use of closed network connection") after
//     Close. A read with an empty buffer returns 0.
//   - Write and Writev write every byte or fail; concurrent writers are serialised, so the bytes
//     of one call are never interleaved with another's (a length word and its body sent with one
//     Writev arrive together).
//   - Deadlines are absolute wall-clock times; kNoDeadline (the zero time) clears one. A
//     deadline applies to calls already blocked: moving it earlier wakes them, moving it later
//     lets them wait longer. A passed deadline fails calls until it is moved or cleared.
//   - Close may be called from any thread, at any time, more than once (later calls fail with
//     ErrClosed); it wakes every blocked call, which then fails with ErrClosed.
//
// Thread-safety: one reader and any number of writers may use a connection at the same time,
// alongside deadline setters and Close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"

namespace vellicor::mnet {

using mconc::Duration;
using mconc::TimePoint;
using merrors::Error;
using merrors::Result;

// The zero time: as a deadline it means "none".
inline constexpr TimePoint kNoDeadline{};

// A byte buffer to write; Writev takes several.
using ConstBytes = std::span<const uint8_t>;

class Conn {
 public:
  virtual ~Conn() = default;

  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> Write(ConstBytes buf) = 0;
  // Writes the buffers in order as one piece (for a plain socket, one writev when the socket
  // takes it all). Returns the total count.
  virtual Result<size_t> Writev(std::span<const ConstBytes> bufs) = 0;

  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
  Error SetDeadline(TimePoint t);

  virtual Error Close() = 0;
  // Half-closes the sending side: the peer reads EOF, this side can still read.
  virtual Error CloseWrite() = 0;

  // Addresses as "ip:port" ("[ip6]:port" for IPv6).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Calls `ready` once, on a thread that it may keep (and block), when a Read would not block:
  // bytes or the end of the stream are there, the read deadline has passed, or the connection
  // was closed. No thread waits meanwhile where the connection can be watched by the poller (TCP
  // sockets and the wrappers over them); elsewhere a task is started that calls `ready` at once,
  // so its Read blocks as usual. At most one wait per connection at a time; `ready` keeps what
  // it needs alive (the connection included).
  virtual void OnReadable(std::function<void()> ready);

  // The non-blocking side of Writev, for a writer that waits for its peer in the poller rather
  // than on a thread: takes what can be written now without waiting and returns how many of the
  // bytes of `bufs` (from the front, in order) it took, 0 when the connection takes none now.
  // Taken bytes are the connection's: a layer that transforms them (TLS) may hold some of its
  // output and sends it on its own as the socket drains. Fails as Writev does: ErrTimeout once
  // the write deadline has passed, ErrClosed after Close. Where the connection cannot be watched
  // by the poller it writes every byte, blocking as Writev does. Waits for a blocking write
  // under way on the same connection.
  virtual Result<size_t> TryWritev(std::span<const ConstBytes> bufs) { return Writev(bufs); }
  // Calls `ready` once, on a thread that it may keep, when TryWritev would take bytes again: the
  // socket has room (and the output a layer held has gone out), the write deadline has passed,
  // or the connection was closed. No thread waits meanwhile where the connection can be watched
  // by the poller; elsewhere `ready` runs at once on a task. At most one wait per connection at
  // a time, independent of OnReadable's; `ready` keeps what it needs alive.
  virtual void OnWritable(std::function<void()> ready);

  // The socket underneath (through every wrapper), or nullptr when there is none. Use it for
  // socket options such as SetNoDelay, never to read, write or close the descriptor.
  virtual class TcpConn* Socket() { return nullptr; }
  // The socket when every byte written here reaches it unchanged (no TLS or other layer that
  // transforms the bytes on the way), so that a file may be sent to it directly
  // (TcpConn::SendFile); nullptr otherwise.
  virtual class TcpConn* PlainSocket() { return nullptr; }

  // Writes a string's bytes.
  Result<size_t> WriteString(std::string_view s) {
    return Write(ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

// Reads until `buf` is full. Fails with merrors::ErrUnexpectedEOF when the stream ends after
// some but not all bytes, with ErrEOF when it ends before the first.
Error ReadFull(Conn& conn, std::span<uint8_t> buf);

}  // namespace vellicor::mnet
