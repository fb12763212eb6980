#include "pkg/mnet/tcp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stop_token>
#include <vector>

#include "pkg/mfmt/quote.h"
#include "pkg/mnet/net_error.h"
#include "pkg/mnet/net_knobs.h"
#include "pkg/mnet/poll_fd.h"
#include "pkg/mnet/poller.h"

namespace vellicor::mnet {

using internal::Dir;
using internal::PollFd;
using internal::WaitOutcome;

struct TcpConn::Private {};
struct TcpListener::Private {};

namespace {

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Error SetIntOpt(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return merrors::SysError("setsockopt", what, errno);
  }
  return {};
}

Error OutcomeError(WaitOutcome w) {
  return w == WaitOutcome::kClosed ? merrors::ErrClosed : merrors::ErrTimeout;
}

}  // namespace

Error Conn::SetDeadline(TimePoint t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

void Conn::OnReadable(std::function<void()> ready) {
  // Nothing to watch: the task's Read blocks until there is something to read.
  Poller::Shared().Dispatch(std::move(ready));
}

void Conn::OnWritable(std::function<void()> ready) {
  // Nothing to watch: TryWritev writes every byte, blocking as Writev does.
  Poller::Shared().Dispatch(std::move(ready));
}

Error ReadFull(Conn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && merrors::Is(n.error(), merrors::ErrEOF)) return merrors::ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

// --- TcpConn ---

std::shared_ptr<TcpConn> TcpConn::FromFd(int fd) {
  return std::make_shared<TcpConn>(Private{}, fd);
}

TcpConn::TcpConn(Private, int fd)
    : pfd_(std::make_unique<PollFd>(fd)),
      watch_(std::make_shared<Watch>()),
      write_watch_(std::make_shared<Watch>()),
      local_(internal::LocalText(fd)),
      remote_(internal::PeerText(fd)) {
  SetNonBlocking(fd);
}

// A wait that OnReadable or OnWritable arms. Lock order: PollFd's Op (entered first) before mu.
struct TcpConn::Watch {
  mconc::Mutex mu;
  std::function<void()> ready GUARDED_BY(mu);  // set while a wait is armed
  Poller::WatchId id GUARDED_BY(mu) = 0;       // registered with the poller when non-zero
  bool closing GUARDED_BY(mu) = false;         // Close has begun: no new registration

  // Runs the armed wait's callback on the calling thread, which the poller leaves free to do
  // the connection's work; a stale call (nothing armed) does nothing.
  static void Fire(const std::weak_ptr<Watch>& weak) {
    auto w = weak.lock();
    if (!w) return;
    std::function<void()> fn;
    {
      mconc::MutexLock lock(w->mu);
      fn = std::move(w->ready);
      w->ready = nullptr;
    }
    w.reset();
    if (fn) fn();
  }
};

TcpConn::~TcpConn() {
  // The poller must forget the descriptor before PollFd closes it and its number is reused.
  PollFd::Op op(*pfd_);
  if (!op.ok()) return;
  (void)DropWatch(*watch_, true);
  (void)DropWatch(*write_watch_, true);
}

std::function<void()> TcpConn::DropWatch(Watch& watch, bool op_ok) {
  mconc::MutexLock lock(watch.mu);
  watch.closing = true;
  if (op_ok && watch.id != 0) Poller::Shared().Remove(watch.id, pfd_->fd());
  watch.id = 0;
  std::function<void()> ready = std::move(watch.ready);
  watch.ready = nullptr;
  return ready;
}

bool TcpConn::ArmWatch(Watch& watch, Dir dir, std::function<void()>& ready) {
  PollFd::Op op(*pfd_);
  if (!op.ok()) return false;
  mconc::MutexLock lock(watch.mu);
  if (watch.closing) return false;
  Poller& poller = Poller::Shared();
  if (watch.id == 0) {
    const std::shared_ptr<Watch>& shared = dir == Dir::kRead ? watch_ : write_watch_;
    watch.id =
        poller.Add([weak = std::weak_ptr<Watch>(shared)] { Watch::Fire(weak); },
                   dir == Dir::kRead ? Poller::Interest::kReadable : Poller::Interest::kWritable);
  }
  watch.ready = std::move(ready);
  // Deadlines move under the same lock (SetReadDeadline, SetWriteDeadline), so the armed one is
  // current.
  if (!poller.Arm(watch.id, pfd_->fd(), pfd_->Deadline(dir))) return true;
  ready = std::move(watch.ready);
  watch.ready = nullptr;
  return false;
}

void TcpConn::AwaitIn(const std::shared_ptr<Watch>& watch, Dir dir, std::function<void()> ready) {
  if (ArmWatch(*watch, dir, ready)) return;
  // Closed, or the kernel refused the registration: the caller finds out by trying.
  Poller::Shared().Dispatch(std::move(ready));
}

void TcpConn::OnReadable(std::function<void()> ready) {
  AwaitIn(watch_, Dir::kRead, std::move(ready));
}

void TcpConn::OnWritable(std::function<void()> ready) {
  AwaitIn(write_watch_, Dir::kWrite, std::move(ready));
}

Error TcpConn::OpErr(std::string_view op, Error cause) const {
  const std::string_view toward = op == "read" ? "from" : "to";
  return internal::OpError(
      fmt::format("could not {} {} {} (local {})", op, toward, remote_, local_), std::move(cause));
}

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  PollFd::Op op(*pfd_);
  if (!op.ok()) return merrors::Fail(OpErr("read", merrors::ErrClosed));
  if (buf.empty()) return 0;
  for (;;) {
    if (WaitOutcome w = pfd_->Check(Dir::kRead); w != WaitOutcome::kReady) {
      return merrors::Fail(OpErr("read", OutcomeError(w)));
    }
    ssize_t n = ::read(pfd_->fd(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return merrors::Fail(merrors::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return merrors::Fail(OpErr("read", merrors::SysError("read", "", errno)));
    }
    if (WaitOutcome w = pfd_->Wait(Dir::kRead, POLLIN); w != WaitOutcome::kReady) {
      return merrors::Fail(OpErr("read", OutcomeError(w)));
    }
  }
}

Result<size_t> TcpConn::Write(ConstBytes buf) {
  iovec iov{const_cast<uint8_t*>(buf.data()), buf.size()};
  return WriteIov(&iov, 1, buf.size());
}

Result<size_t> TcpConn::Writev(std::span<const ConstBytes> bufs) {
  std::vector<iovec> iov;
  iov.reserve(bufs.size());
  size_t total = 0;
  for (ConstBytes b : bufs) {
    if (b.empty()) continue;
    iov.push_back({const_cast<uint8_t*>(b.data()), b.size()});
    total += b.size();
  }
  return WriteIov(iov.data(), static_cast<int>(iov.size()), total);
}

Result<size_t> TcpConn::WriteIov(iovec* iov, int count, size_t total) {
  mconc::MutexLock write_lock(write_mu_);
  return WriteIovLocked(iov, count, total, 0);
}

Result<size_t> TcpConn::TryWritev(std::span<const ConstBytes> bufs) {
  // Most calls are one frame of a few parts: no allocation for them.
  constexpr size_t kInline = 8;
  iovec inline_iov[kInline];
  std::vector<iovec> more;
  iovec* iov = inline_iov;
  if (bufs.size() > kInline) {
    more.resize(bufs.size());
    iov = more.data();
  }
  int count = 0;
  size_t total = 0;
  for (ConstBytes b : bufs) {
    if (b.empty()) continue;
    iov[count++] = {const_cast<uint8_t*>(b.data()), b.size()};
    total += b.size();
  }
  mconc::MutexLock write_lock(write_mu_);
  return WriteIovLocked(iov, count, total, 0, /*wait=*/false);
}

Error TcpConn::AfterFailedWrite(int err, std::string_view call, bool wait, bool* would_block) {
  if (err == EINTR) return {};
  if (err != EAGAIN && err != EWOULDBLOCK) {
    return OpErr("write", merrors::SysError(call, "", err));
  }
  if (!wait) {
    *would_block = true;
    return {};
  }
  if (WaitOutcome w = pfd_->Wait(Dir::kWrite, POLLOUT); w != WaitOutcome::kReady) {
    return OpErr("write", OutcomeError(w));
  }
  return {};
}

Result<size_t> TcpConn::WriteIovLocked(iovec* iov, int count, size_t total, int flags, bool wait) {
  PollFd::Op op(*pfd_);
  if (!op.ok()) return merrors::Fail(OpErr("write", merrors::ErrClosed));
  size_t done = 0;
  while (done < total || total == 0) {
    if (WaitOutcome w = pfd_->Check(Dir::kWrite); w != WaitOutcome::kReady) {
      return merrors::Fail(OpErr("write", OutcomeError(w)));
    }
    if (total == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(std::min(count, IOV_MAX));
    ssize_t n = ::sendmsg(pfd_->fd(), &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      bool would_block = false;
      if (Error err = AfterFailedWrite(errno, "write", wait, &would_block)) {
        return merrors::Fail(err);
      }
      if (would_block) return done;
      continue;
    }
    done += static_cast<size_t>(n);
    // Skip what the kernel took; a partly sent buffer continues where it stopped.
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return done;
}

Result<int64_t> TcpConn::SendFile(std::span<const ConstBytes> head, int in_fd, int64_t count,
                                  int64_t* offset) {
  auto sent = SendFileLocked(head, in_fd, offset, count, /*wait=*/true);
  if (!sent) return merrors::Fail(sent.error());
  return sent->file;
}

Result<TcpConn::FileSent> TcpConn::TrySendFile(std::span<const ConstBytes> head, int in_fd,
                                               int64_t* offset, int64_t count,
                                               std::span<const ConstBytes> tail, bool more) {
  return SendFileLocked(head, in_fd, offset, count, /*wait=*/false, tail, more);
}

namespace {
// The non-empty buffers of `bufs` as iovecs in `iov` (at least bufs.size() of them); their
// count, and their bytes in `*total`.
int ToIov(std::span<const ConstBytes> bufs, iovec* iov, size_t* total) {
  int parts = 0;
  *total = 0;
  for (ConstBytes b : bufs) {
    if (b.empty()) continue;
    iov[parts++] = {const_cast<uint8_t*>(b.data()), b.size()};
    *total += b.size();
  }
  return parts;
}
}  // namespace

Result<TcpConn::FileSent> TcpConn::SendFileLocked(std::span<const ConstBytes> head, int in_fd,
                                                  int64_t* offset, int64_t count, bool wait,
                                                  std::span<const ConstBytes> tail, bool more) {
  constexpr size_t kInline = 4;
  iovec inline_iov[kInline];
  std::vector<iovec> more_iov;
  iovec* iov = inline_iov;
  if (std::max(head.size(), tail.size()) > kInline) {
    more_iov.resize(std::max(head.size(), tail.size()));
    iov = more_iov.data();
  }
  size_t total = 0;
  int parts = ToIov(head, iov, &total);
  FileSent out;
  mconc::MutexLock write_lock(write_mu_);
  if (total > 0) {
    // MSG_MORE: the head waits for the file's bytes, so that a small reply leaves in one packet.
    auto n = WriteIovLocked(iov, parts, total, count > 0 ? MSG_MORE : 0, wait);
    if (!n) return merrors::Fail(n.error());
    out.head = *n;
    if (*n < total) return out;  // the socket is full before the file's turn
  }
  PollFd::Op op(*pfd_);
  if (!op.ok()) return merrors::Fail(OpErr("write", merrors::ErrClosed));
  while (out.file < count) {
    if (WaitOutcome w = pfd_->Check(Dir::kWrite); w != WaitOutcome::kReady) {
      return merrors::Fail(OpErr("write", OutcomeError(w)));
    }
    const ssize_t n = ::sendfile(
        pfd_->fd(), in_fd, offset,
        static_cast<size_t>(std::min(count - out.file, kNetKnobs.sendfile_max_per_call)));
    if (n < 0) {
      bool would_block = false;
      if (Error err = AfterFailedWrite(errno, "sendfile", wait, &would_block)) {
        return merrors::Fail(err);
      }
      if (would_block) break;
      continue;
    }
    if (n == 0) {  // the file is shorter than asked
      out.ended = true;
      break;
    }
    out.file += n;
  }
  if (out.file < count) return out;
  parts = ToIov(tail, iov, &total);
  if (total > 0) {
    auto n = WriteIovLocked(iov, parts, total, more ? MSG_MORE : 0, wait);
    if (!n) return merrors::Fail(n.error());
    out.tail = *n;
  }
  return out;
}

Error TcpConn::SetReadDeadline(TimePoint t) {
  mconc::MutexLock lock(watch_->mu);
  pfd_->SetDeadline(Dir::kRead, t);
  if (watch_->ready) Poller::Shared().SetDeadline(watch_->id, t);
  return {};
}

Error TcpConn::SetWriteDeadline(TimePoint t) {
  mconc::MutexLock lock(write_watch_->mu);
  pfd_->SetDeadline(Dir::kWrite, t);
  if (write_watch_->ready) Poller::Shared().SetDeadline(write_watch_->id, t);
  return {};
}

Error TcpConn::Close() {
  std::function<void()> ready;
  std::function<void()> writable;
  {
    PollFd::Op op(*pfd_);
    ready = DropWatch(*watch_, op.ok());
    writable = DropWatch(*write_watch_, op.ok());
  }
  bool first = pfd_->Close();
  // A reader or writer waiting in the poller learns of the close by trying.
  if (ready) Poller::Shared().Dispatch(std::move(ready));
  if (writable) Poller::Shared().Dispatch(std::move(writable));
  if (!first) return OpErr("close", merrors::ErrClosed);
  return {};
}

Error TcpConn::WithFd(const std::function<Error(int)>& fn) {
  PollFd::Op op(*pfd_);
  if (!op.ok()) return merrors::ErrClosed;
  return fn(pfd_->fd());
}

bool TcpConn::ReadableWithin(Duration wait) { return ReadyWithin(POLLIN, wait); }

bool TcpConn::WritableWithin(Duration wait) { return ReadyWithin(POLLOUT, wait); }

bool TcpConn::ReadyWithin(short events, Duration wait) {
  bool readable = false;
  (void)WithFd([&](int fd) -> Error {
    pollfd p{fd, events, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec limit{static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
    readable = ::ppoll(&p, 1, &limit, nullptr) > 0;
    return {};
  });
  return readable;
}

Error TcpConn::CloseWrite() {
  Error err = WithFd([](int fd) -> Error {
    if (::shutdown(fd, SHUT_WR) != 0) return merrors::SysError("shutdown", "", errno);
    return {};
  });
  return err ? OpErr("close", err) : Error();
}

void TcpConn::SetStallLimit(Duration d) { pfd_->SetStall(d); }

Error TcpConn::SetNoDelay(bool on) {
  return WithFd(
      [on](int fd) { return SetIntOpt(fd, IPPROTO_TCP, TCP_NODELAY, on, "TCP_NODELAY"); });
}

Error TcpConn::SetKeepAlive(bool on) {
  return WithFd(
      [on](int fd) { return SetIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE, on, "SO_KEEPALIVE"); });
}

// --- addresses ---

bool TemporaryAcceptError(const merrors::Error& err) {
  switch (merrors::ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

namespace {

// SplitHostPort with an error that only says what is wrong ("no port").
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address) {
  auto fail = [](std::string_view why) { return merrors::Fail(merrors::New(std::string(why))); };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("no port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("no ']' after the IPv6 host");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("an IPv6 host must be in brackets");
  }
  if (!port.empty() && !ParsePort(port)) return fail("invalid port " + mfmt::Quote(port));
  return std::pair<std::string, std::string>(host, port);
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto hp = SplitAddress(address);
  if (!hp) {
    return merrors::Fail(
        merrors::Errorf("{} is not a host and port: {}", mfmt::Quote(address), hp.error().Text()));
  }
  return hp;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

Error Resolve(std::string_view host, std::string_view port, bool passive, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string h(host), p(port);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &out.head);
  if (rc != 0) {
    return merrors::Errorf("could not resolve {}: {}", mfmt::Quote(host), gai_strerror(rc));
  }
  return {};
}

// Connects one socket; nullopt result with `err` set on failure.
int ConnectOne(const addrinfo* ai, const mctx::Context& ctx, Error& err) {
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = merrors::SysError("socket", "", errno);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) {
    err = merrors::SysError("connect", "", errno);
    ::close(fd);
    return -1;
  }
  PollFd pfd(fd);
  std::optional<TimePoint> deadline = ctx.Deadline();
  if (deadline && &ctx.DeadlineClock() == &mconc::RealClock()) {
    pfd.SetDeadline(Dir::kWrite, *deadline);
  }
  // Cancellation (and a deadline on any other clock) reaches the wait as a passed deadline.
  std::stop_callback on_stop(ctx.StopToken(),
                             [&pfd] { pfd.SetDeadline(Dir::kWrite, TimePoint(Duration(1))); });
  for (;;) {
    WaitOutcome w;
    {
      PollFd::Op op(pfd);
      w = pfd.Wait(Dir::kWrite, POLLOUT);
    }
    if (w == WaitOutcome::kTimeout) {
      err = internal::ContextStopped(ctx.Err());
      return -1;  // pfd closes the socket
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) {
      // Writable with no error means connected; a spurious wake leaves it still in progress.
      sockaddr_storage ss;
      socklen_t sl = sizeof ss;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) return pfd.Release();
      continue;
    }
    err = merrors::SysError("connect", "", soerr);
    return -1;
  }
}

}  // namespace

namespace {

// The split address of a dial or a listen: a port must be given, and only a listener may ask for
// port 0 (any free one).
Result<std::pair<std::string, std::string>> SplitForSocket(std::string_view address,
                                                           bool zero_allowed) {
  auto hp = SplitAddress(address);
  if (!hp) return hp;
  const std::optional<uint16_t> port = ParsePort(hp->second);
  if (!port || (*port == 0 && !zero_allowed)) {
    return merrors::Fail(merrors::Errorf("invalid port {}", mfmt::Quote(hp->second)));
  }
  return hp;
}

}  // namespace

Result<std::shared_ptr<TcpConn>> Dial(const mctx::Context& ctx, std::string_view address) {
  const std::string tried = fmt::format("could not connect to {}", address);
  auto hp = SplitForSocket(address, /*zero_allowed=*/false);
  if (!hp) {
    return merrors::Fail(internal::OpError(
        fmt::format("could not connect to {}", mfmt::Quote(address)), hp.error()));
  }
  if (Error e = ctx.Err()) {
    return merrors::Fail(internal::OpError(tried, internal::ContextStopped(e)));
  }
  AddrInfoList addrs;
  if (Error e = Resolve(hp->first, hp->second, false, addrs)) {
    return merrors::Fail(internal::OpError(tried, e));
  }
  Error first_err;
  std::string first_addr;
  for (const addrinfo* ai = addrs.head; ai; ai = ai->ai_next) {
    Error err;
    int fd = ConnectOne(ai, ctx, err);
    if (fd >= 0) {
      auto conn = TcpConn::FromFd(fd);
      // Small request/reply messages must not wait for Nagle's algorithm.
      (void)conn->SetNoDelay(true);
      return conn;
    }
    if (!first_err) {
      first_err = err;
      first_addr = internal::SockaddrText(ai->ai_addr);
    }
    if (ctx.Err()) break;
  }
  if (!first_err) first_err = merrors::New("the host has no address to connect to");
  // The address tried, as resolved: a host name may stand for several.
  return merrors::Fail(internal::OpError(
      first_addr.empty() ? tried : fmt::format("could not connect to {}", first_addr), first_err));
}

Result<std::shared_ptr<TcpConn>> Dial(std::string_view address, Duration timeout) {
  auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), timeout);
  auto r = Dial(ctx, address);
  cancel();
  return r;
}

// --- TcpListener ---

TcpListener::TcpListener(Private, int fd)
    : pfd_(std::make_unique<PollFd>(fd)), addr_(internal::LocalText(fd)) {
  SetNonBlocking(fd);
}

TcpListener::~TcpListener() = default;

Error TcpListener::OpErr(Error cause) const {
  return internal::AcceptError(addr_, std::move(cause));
}

Result<std::shared_ptr<TcpConn>> TcpListener::TryAccept() {
  for (;;) {
    int fd = ::accept4(pfd_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto conn = TcpConn::FromFd(fd);
      (void)conn->SetNoDelay(true);
      return conn;
    }
    // A connection reset while still queued is the peer's business, not the listener's.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::shared_ptr<TcpConn>();
    return merrors::Fail(OpErr(merrors::SysError("accept4", "", errno)));
  }
}

Result<std::shared_ptr<TcpConn>> TcpListener::AcceptTcp() {
  PollFd::Op op(*pfd_);
  if (!op.ok()) return merrors::Fail(OpErr(merrors::ErrClosed));
  for (;;) {
    if (pfd_->Check(Dir::kRead) == WaitOutcome::kClosed) {
      return merrors::Fail(OpErr(merrors::ErrClosed));
    }
    auto conn = TryAccept();
    if (!conn || *conn) return conn;
    if (pfd_->Wait(Dir::kRead, POLLIN) == WaitOutcome::kClosed) {
      return merrors::Fail(OpErr(merrors::ErrClosed));
    }
  }
}

Result<std::shared_ptr<Conn>> TcpListener::Accept() {
  auto conn = AcceptTcp();
  if (!conn) return merrors::Fail(conn.error());
  return std::shared_ptr<Conn>(std::move(*conn));
}

Error TcpListener::Close() {
  if (!pfd_->Close()) return internal::ListenerClosedError(addr_);
  return {};
}

namespace {

Result<int> ListenOne(int family, const sockaddr* sa, socklen_t len, bool dual_stack) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return merrors::Fail(merrors::SysError("socket", "", errno));
  auto fail = [fd](std::string_view op) {
    int e = errno;
    ::close(fd);
    return merrors::Fail(merrors::SysError(op, "", e));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (dual_stack) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, sa, len) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  return fd;
}

}  // namespace

Result<std::shared_ptr<TcpListener>> Listen(std::string_view address) {
  const std::string tried = fmt::format("could not listen on {}", address);
  auto hp = SplitForSocket(address, /*zero_allowed=*/true);
  if (!hp) {
    return merrors::Fail(
        internal::OpError(fmt::format("could not listen on {}", mfmt::Quote(address)), hp.error()));
  }
  Result<int> fd = merrors::Fail(merrors::New("the host has no address to listen on"));
  if (hp->first.empty()) {
    // Every interface: one dual-stack socket where the host has IPv6, else IPv4 only.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(*ParsePort(hp->second));
    fd = ListenOne(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (!fd) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = any6.sin6_port;
      fd = ListenOne(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
  } else {
    AddrInfoList addrs;
    if (Error e = Resolve(hp->first, hp->second, true, addrs)) {
      return merrors::Fail(internal::OpError(tried, e));
    }
    for (const addrinfo* ai = addrs.head; ai; ai = ai->ai_next) {
      fd = ListenOne(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
      if (fd) break;
    }
  }
  if (!fd) return merrors::Fail(internal::OpError(tried, fd.error()));
  // The connections accepted here wait in the process's poller, whose making needs descriptors
  // of its own: made now, while the process has them, not when a flood of connections has taken
  // the last one.
  (void)Poller::Shared();
  return std::make_shared<TcpListener>(TcpListener::Private{}, *fd);
}

}  // namespace vellicor::mnet
