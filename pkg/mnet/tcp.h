// TCP connections and listeners on non-blocking sockets.
//
// Dial connects with TCP_NODELAY set; Listen binds with SO_REUSEADDR. Errors say what was tried,
// where, and why ("could not connect to 127.0.0.1:1: connection refused", "could not read from
// 10.0.0.2:5000 (local 10.0.0.1:41000): connection reset by peer", "could not accept a connection
// on 127.0.0.1:5000: use of closed network connection") and keep their cause, so
// Is(err, merrors::ErrTimeout) / Is(err, merrors::ErrClosed) tell the outcomes apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/mconc/mutex.h"
#include "pkg/mctx/context.h"
#include "pkg/mnet/conn.h"

struct iovec;

namespace vellicor::mnet {

namespace internal {
class PollFd;
enum class Dir;
}  // namespace internal

// A connected TCP socket. See Conn for the contract.
class TcpConn : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes a connected socket (any blocking mode; it is made non-blocking).
  static std::shared_ptr<TcpConn> FromFd(int fd);
  ~TcpConn() override;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(ConstBytes buf) override;
  Result<size_t> Writev(std::span<const ConstBytes> bufs) override;
  // One sendmsg after another until the socket takes no more; never waits but for write_mu_.
  Result<size_t> TryWritev(std::span<const ConstBytes> bufs) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Error Close() override;
  Error CloseWrite() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  TcpConn* Socket() override { return this; }
  TcpConn* PlainSocket() override { return this; }

  // Writes `head`, then up to `count` bytes of the open file `in_fd` from its current offset,
  // which moves on, without copying them through user space (sendfile); all under the same
  // write lock and deadline as Writev, and `head` held back until the file's first bytes join
  // it. Returns the file bytes sent: fewer than `count` only when the file ended first. The
  // process must ignore SIGPIPE (a peer that has gone away raises it).
  // With `offset` set, the file is read from `*offset`, which moves on instead of the
  // descriptor's position.
  Result<int64_t> SendFile(std::span<const ConstBytes> head, int in_fd, int64_t count,
                           int64_t* offset = nullptr);
  // What TrySendFile sent: the bytes of `head`, the bytes of the file, whether the file ended
  // before `count`, and the bytes of `tail`.
  struct FileSent {
    size_t head = 0;
    int64_t file = 0;
    bool ended = false;
    size_t tail = 0;
  };
  // As SendFile, but only what the socket takes now: never waits but for the write lock. The
  // file's turn comes only once the whole head is taken, the tail's once all `count` bytes are.
  // With `more` (the caller writes again at once), the tail is held back to leave with that
  // write's bytes rather than in a packet of its own.
  Result<FileSent> TrySendFile(std::span<const ConstBytes> head, int in_fd, int64_t* offset,
                               int64_t count, std::span<const ConstBytes> tail = {},
                               bool more = false);
  // Waits in the process's Poller: no thread is held while nothing arrives, and `ready` runs on
  // the poller thread that saw the socket readable.
  void OnReadable(std::function<void()> ready) override;
  // Waits in the process's Poller, with the write deadline; `ready` runs on the poller thread
  // that saw the socket writable.
  void OnWritable(std::function<void()> ready) override;

  // The longest a read or write waits at once for the peer (to send, or to take what is
  // written) before failing as timed out (ErrTimeout); zero, the default: no bound. Unlike a
  // deadline it bounds a stall, not the whole call: a long transfer goes on while bytes move.
  void SetStallLimit(Duration d);
  Error SetNoDelay(bool on);
  Error SetKeepAlive(bool on);

  // True when bytes (or the end of the stream) arrive within `wait`, waited for on the calling
  // thread rather than in the poller: for a caller that expects its peer's next bytes at once and
  // would rather not hand the socket over for them. False once the connection is closed.
  bool ReadableWithin(Duration wait);
  // The same for room to write: true when the socket can take bytes again within `wait`.
  bool WritableWithin(Duration wait);
  // Runs `fn(fd)` while the descriptor is guaranteed open (for socket options); fails with
  // ErrClosed after Close. `fn` must not read, write or close the descriptor.
  Error WithFd(const std::function<Error(int)>& fn);

  struct Private;
  TcpConn(Private, int fd);

 private:
  // `op` is "read" or "write".
  Error OpErr(std::string_view op, Error cause) const;
  // ReadableWithin and WritableWithin: `events` (POLLIN, POLLOUT) within `wait`.
  bool ReadyWithin(short events, Duration wait);
  struct Watch;
  // Registers OnReadable's (or OnWritable's) wait with the poller and keeps `ready` there; false
  // (with `ready` handed back) when the connection is closing or the kernel refused the
  // registration.
  bool ArmWatch(Watch& watch, internal::Dir dir, std::function<void()>& ready);
  // Waits in the poller through `watch`, or runs `ready` on a task when it cannot.
  void AwaitIn(const std::shared_ptr<Watch>& watch, internal::Dir dir, std::function<void()> ready);
  // Forgets `watch`'s registration (Close, the destructor); its armed callback, if any.
  std::function<void()> DropWatch(Watch& watch, bool op_ok);
  // After a write system call `call` failed with `err` (an errno): none when it should be tried
  // again (interrupted, or the socket has drained), else the error to return. With `wait` false
  // a full socket is not waited for: *would_block is set instead.
  Error AfterFailedWrite(int err, std::string_view call, bool wait = true,
                         bool* would_block = nullptr);
  // `flags` go to sendmsg besides MSG_NOSIGNAL. With `wait` false it returns what the socket
  // took before it was full.
  Result<size_t> WriteIovLocked(::iovec* iov, int count, size_t total, int flags, bool wait = true)
      REQUIRES(write_mu_);
  Result<size_t> WriteIov(::iovec* iov, int count, size_t total) EXCLUDES(write_mu_);
  // SendFile and TrySendFile; with `wait` false, what the socket takes before it is full.
  Result<FileSent> SendFileLocked(std::span<const ConstBytes> head, int in_fd, int64_t* offset,
                                  int64_t count, bool wait, std::span<const ConstBytes> tail = {},
                                  bool more = false) EXCLUDES(write_mu_);

  std::unique_ptr<internal::PollFd> pfd_;
  // The poller registrations behind OnReadable and OnWritable; shared with the poller's
  // callbacks, which hold them weakly so that a late event after the connection is gone is
  // ignored.
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<Watch> write_watch_;
  std::string local_;
  std::string remote_;
  // Serialises writers so that each call's bytes go out whole; held across the wait for the
  // socket to drain, never taken by readers. Lock order: write_mu_ before PollFd's lock (not
  // written as an attribute: PollFd is incomplete here).
  mconc::Mutex write_mu_;
};

// Connects to "host:port" (host a name or an address, "[ip6]" for IPv6), trying each resolved
// address in turn until `ctx` is done.
Result<std::shared_ptr<TcpConn>> Dial(const mctx::Context& ctx, std::string_view address);
Result<std::shared_ptr<TcpConn>> Dial(std::string_view address, Duration timeout);

// A source of incoming connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection. After Close, fails with an error that Is ErrClosed and
  // whose text ends with "use of closed network connection".
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  // Wakes blocked Accept calls; safe from any thread. Later calls fail with ErrClosed.
  virtual Error Close() = 0;
  // "ip:port" of the listening socket; empty when there is none.
  virtual std::string Addr() const = 0;
};

class TcpListener : public Listener {
 public:
  ~TcpListener() override;
  Result<std::shared_ptr<Conn>> Accept() override;
  // The same, typed.
  Result<std::shared_ptr<TcpConn>> AcceptTcp();
  Error Close() override;
  std::string Addr() const override { return addr_; }

  // For waits over several listeners: the listening descriptor with its wake-up source.
  internal::PollFd& poll_fd() { return *pfd_; }
  // Within a PollFd::Op: accepts one pending connection without waiting; a null result means
  // none was pending.
  Result<std::shared_ptr<TcpConn>> TryAccept();

  struct Private;
  TcpListener(Private, int fd);

 private:
  Error OpErr(Error cause) const;

  std::unique_ptr<internal::PollFd> pfd_;
  std::string addr_;
};

// Listens on "host:port"; an empty host listens on every interface, port 0 picks a free port
// (read it back with Addr()).
Result<std::shared_ptr<TcpListener>> Listen(std::string_view address);

// True for accept failures that pass: the process is out of descriptors or memory for a moment,
// or the peer gave up before the accept. An accept loop waits a little and goes on after them.
bool TemporaryAcceptError(const merrors::Error& err);

// "host:port" -> {host, port}; brackets around an IPv6 host are removed. A port that is given
// must be a port number (ParsePort), else the error is `"<address>" is not a host and port:
// invalid port "<port>"`; an empty one is left to the caller (Dial and Listen refuse it).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// A port number: one to five decimal digits, 0 to 65535, nothing else (no sign, no blank).
std::optional<uint16_t> ParsePort(std::string_view text);
// The inverse: brackets an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vellicor::mnet
