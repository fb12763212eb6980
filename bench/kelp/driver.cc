/*
 * Drives a server with a bounded number of outstanding requests per connection and counts how they
 * end. RunLoad dials, spreads the connections over threads and joins them; each thread runs Serve,
 * an epoll loop that has LoadConn write queued frames and read replies. Within a connection a
 * reply passes from OnReadable through Scan to OnReply, which asks the Workload whether the
 * request has ended and, while issuing, starts the next one in the same slot. A connection is used
 * by one thread at a time, so the Shared counts and whatever a Workload shares between connections
 * are what need synchronization.
 */
#include "bench/kelp/driver.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/pb/wire.h"

namespace vellicor::kelpbench {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Leaving out a default case lets a compiler that checks enum switches point out a kind added
// later.
const char* KindName(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kGetResponse:
      return "GetResponse";
    case ReplyKind::kPutResponse:
      return "PutResponse";
    case ReplyKind::kChunk:
      return "Chunk";
    case ReplyKind::kError:
      return "Rpc.Error";
    case ReplyKind::kOther:
      break;
  }
  return "an unexpected payload";
}

// Counts shared by the client threads of one run.
struct Shared {
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};
  std::mutex error_mu;
  std::string first_error;  // guarded by error_mu

  // Keeps the first message only. Callers add to `failed` themselves, so that a broken connection
  // can count several requests under one message.
  void Failure(std::string what) {
    std::lock_guard lock(error_mu);
    if (first_error.empty()) first_error = std::move(what);
  }
};

class LoadConn {
 public:
  // Over `tls` when it is set (fd is its socket), else plain over `fd`.
  LoadConn(int index, int fd, std::unique_ptr<TlsSession> tls, int depth, size_t read_buffer,
           Workload& workload, Shared& shared, const LoadOptions& options)
      : index_(index),
        fd_(fd),
        tls_(std::move(tls)),
        workload_(workload),
        shared_(shared),
        options_(options),
        slots_(static_cast<size_t>(depth)),
        in_(read_buffer) {}
  // With a session the descriptor is the session's socket, so it is not closed here.
  ~LoadConn() {
    if (!tls_) ::close(fd_);
  }

  int fd() const { return fd_; }
  bool broken() const { return broken_; }
  bool idle() const { return inflight_ == 0; }
  bool wants_write() const { return !out_.empty(); }

  void StartAll() {
    for (size_t s = 0; s < slots_.size(); ++s) Start(s);
    Flush();
  }

  // Reads what has arrived, ends the requests whose last reply came, starts their successors
  // while `issuing`, and writes them out.
  void OnReadable(bool issuing) {
    issuing_ = issuing;
    for (;;) {
      // A read into zero bytes returns 0, which would pass for the server closing the connection,
      // so a full buffer is grown first.
      if (in_len_ == in_.size()) in_.resize(in_.size() * 2);
      if (tls_) {
        // A session hands out one record at a time: read until it waits for the socket.
        const long n = tls_->Read(in_.data() + in_len_, in_.size() - in_len_);
        if (n == TlsSession::kWouldBlock) break;
        if (n == TlsSession::kFailed) {
          Break(tls_->error());
          return;
        }
        in_len_ += static_cast<size_t>(n);
        if (!Scan()) return;
        continue;
      }
      const ssize_t n = ::read(fd_, in_.data() + in_len_, in_.size() - in_len_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        Break(n == 0 ? "server closed the connection" : std::strerror(errno));
        return;
      }
      // A read that did not fill the space emptied the socket; another would return EAGAIN.
      const bool filled = static_cast<size_t>(n) == in_.size() - in_len_;
      in_len_ += static_cast<size_t>(n);
      if (!Scan()) return;
      if (!filled) break;
    }
    // Sends in one go the successors that OnReply queued during the scans. The early returns skip
    // this because the connection is broken by then.
    Flush();
  }

  void Flush() {
    if (tls_) return FlushTls();
    while (!out_.empty() && !broken_) {
      iovec iov[64];
      int count = 0;
      // Gathers up to 64 queued frames into one system call. Only the front frame can be partly
      // sent, so out_offset_ applies to the first entry alone.
      for (auto it = out_.begin(); it != out_.end() && count < 64; ++it, ++count) {
        std::string_view part = *it;
        if (count == 0) part.remove_prefix(out_offset_);
        iov[count] = {const_cast<char*>(part.data()), part.size()};
      }
      const ssize_t n = ::writev(fd_, iov, count);
      if (n < 0 && errno == EINTR) continue;
      // The unsent rest stays queued; wants_write() then makes Serve ask for EPOLLOUT, which calls
      // Flush again.
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        Break(std::strerror(errno));
        return;
      }
      size_t left = static_cast<size_t>(n);
      // Takes the written bytes off the queue. With two frames of 100 bytes and 150 written, the
      // first is popped and out_offset_ becomes 50, so the next pass sends the last 50.
      while (left > 0) {
        const size_t front = out_.front().size() - out_offset_;
        if (left < front) {
          out_offset_ += left;
          break;
        }
        left -= front;
        out_.pop_front();
        out_offset_ = 0;
      }
    }
  }

  // Hands the session one frame at a time. When it would block, the queue and offset are left
  // alone, so the next call offers the same bytes again.
  void FlushTls() {
    while (!out_.empty() && !broken_) {
      std::string_view part = out_.front();
      part.remove_prefix(out_offset_);
      const long n = tls_->Write(part.data(), part.size());
      if (n == TlsSession::kWouldBlock) return;
      if (n == TlsSession::kFailed) {
        Break(tls_->error());
        return;
      }
      out_offset_ += static_cast<size_t>(n);
      if (out_offset_ == out_.front().size()) {
        out_.pop_front();
        out_offset_ = 0;
      }
    }
  }

  // Every request in flight counts as failed, and clearing inflight_ keeps them from being counted
  // twice. Later calls return at once, so the first reason stands.
  void Break(std::string why) {
    if (broken_) return;
    broken_ = true;
    shared_.failed.fetch_add(inflight_);
    shared_.Failure(fmt::format("connection {}: {}", index_, why));
    inflight_ = 0;
  }

 private:
  struct Slot {
    uint32_t id = 0;
    bool active = false;
    bool first = true;
  };

  // Only queues the request; the caller has to Flush afterwards. The slot must be free, since its
  // id and state are overwritten.
  void Start(size_t s) {
    // fetch_add returns the old value: with max_requests 10, the calls that get 0 to 9 go ahead
    // and the one that gets 10 is refused. The count is shared by all threads, so the limit holds
    // for the whole run.
    if (options_.max_requests > 0 && shared_.started.fetch_add(1) >= options_.max_requests) {
      return;
    }
    Slot& slot = slots_[s];
    out_.push_back(workload_.Next(index_, static_cast<int>(s), &slot.id));
    slot.active = true;
    slot.first = true;
    ++inflight_;
  }

  // Handles every whole frame in the buffer and keeps the partial one.
  bool Scan() {
    size_t pos = 0;
    while (in_len_ - pos >= pb::kFrameHeaderSize) {
      const uint8_t* p = in_.data() + pos;
      // The length is little-endian and is put together bytewise, so neither host byte order nor
      // alignment matters: bytes 44, 1, 0, 0 give 44 + 256 = 300.
      const uint32_t len = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
      // Checked before the buffer is grown, so a corrupt 32-bit length cannot cause a huge
      // allocation.
      if (len > pb::kMaxReplyFrameSize) {
        Break(fmt::format("reply frame of {} bytes", len));
        return false;
      }
      if (in_len_ - pos < pb::kFrameHeaderSize + len) {
        // Make room for a frame larger than the buffer.
        if (pb::kFrameHeaderSize + len > in_.size()) in_.resize(pb::kFrameHeaderSize + len);
        break;
      }
      ReplyHead head;
      if (!ParseReplyHead({p + pb::kFrameHeaderSize, len}, &head)) {
        Break("undecodable reply segment");
        return false;
      }
      OnReply(head);
      if (broken_) return false;
      pos += pb::kFrameHeaderSize + len;
    }
    // Moves the partial frame to the front so that the next read appends to it. The ranges can
    // overlap, which rules out memcpy.
    if (pos > 0) {
      std::memmove(in_.data(), in_.data() + pos, in_len_ - pos);
      in_len_ -= pos;
    }
    return true;
  }

  void OnReply(const ReplyHead& head) {
    // Replies are matched by id, so they may arrive in any order within the connection. An id
    // whose slot is inactive is treated as a protocol error and breaks the connection.
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.active && s.id == head.id; });
    if (it == slots_.end()) {
      Break(fmt::format("reply for id {} that has no request in flight", head.id));
      return;
    }
    bool ok = false;
    const bool first = it->first;
    it->first = false;
    // A reply that does not end the request leaves the slot active, waiting for more frames with
    // the same id.
    if (!workload_.Ends(head, first, &ok)) return;
    it->active = false;
    --inflight_;
    if (ok) {
      shared_.ok.fetch_add(1, std::memory_order_relaxed);
    } else {
      shared_.failed.fetch_add(1, std::memory_order_relaxed);
      shared_.Failure(fmt::format("{} with code {}", KindName(head.kind), head.code));
    }
    // A failed request frees its slot just as a good one does. Start comes last because it
    // reactivates the slot and counts it in flight again.
    if (issuing_) Start(static_cast<size_t>(it - slots_.begin()));
  }

  const int index_;
  const int fd_;
  std::unique_ptr<TlsSession> tls_;
  Workload& workload_;
  Shared& shared_;
  const LoadOptions& options_;
  std::vector<Slot> slots_;
  uint64_t inflight_ = 0;
  bool issuing_ = true;
  bool broken_ = false;
  std::vector<uint8_t> in_;
  size_t in_len_ = 0;
  // Views of bytes the workload owns, so the workload has to outlive the connection's writes.
  std::deque<std::string_view> out_;
  size_t out_offset_ = 0;
};

void Watch(int epfd, LoadConn& conn, int op) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Asked for only while something is queued: a socket with room is always writable, and
  // level-triggered epoll would otherwise wake the loop without pause.
  if (conn.wants_write()) ev.events |= EPOLLOUT;
  ev.data.ptr = &conn;
  epoll_ctl(epfd, op, conn.fd(), &ev);
}

// One client thread: its connections until each is idle after the deadline.
void Serve(std::vector<LoadConn*> conns, SteadyClock::time_point deadline,
           SteadyClock::time_point give_up, bool* stalled) {
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  std::vector<bool> writing(conns.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    // Started before it is registered, so that the first Watch already knows whether a write was
    // left unfinished.
    conns[i]->StartAll();
    Watch(epfd, *conns[i], EPOLL_CTL_ADD);
    writing[i] = conns[i]->wants_write();
  }
  size_t open = conns.size();
  epoll_event events[64];
  while (open > 0) {
    const auto now = SteadyClock::now();
    if (now >= give_up) {
      *stalled = true;
      break;
    }
    // The 100 ms timeout bounds how late give_up is noticed when no replies arrive.
    const int n = epoll_wait(epfd, events, 64, 100);
    const bool issuing = SteadyClock::now() < deadline;
    for (int e = 0; e < n; ++e) {
      auto* conn = static_cast<LoadConn*>(events[e].data.ptr);
      if (events[e].events & EPOLLOUT) conn->Flush();
      // EPOLLERR and EPOLLHUP are reported even though Watch does not request them; reading brings
      // out the error or the end of the stream.
      if (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) conn->OnReadable(issuing);
    }
    open = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      LoadConn& c = *conns[i];
      // Idle only once it may start nothing more: after the deadline or max_requests.
      if (c.broken() || c.idle()) continue;
      ++open;
      // `writing` mirrors what epoll was last told, which saves a system call when nothing
      // changed.
      if (c.wants_write() != writing[i]) {
        writing[i] = c.wants_write();
        Watch(epfd, c, EPOLL_CTL_MOD);
      }
    }
  }
  ::close(epfd);
}

}  // namespace

LoadResult RunLoad(const LoadOptions& options, Workload& workload) {
  LoadResult result;
  Shared shared;
  std::vector<std::unique_ptr<LoadConn>> conns;
  for (int c = 0; c < options.conns; ++c) {
    std::unique_ptr<TlsSession> session;
    merrors::Result<int> fd = -1;
    if (options.tls != nullptr) {
      auto s = options.tls->Dial(options.port);
      if (s) {
        session = std::move(*s);
        fd = session->fd();
      } else {
        fd = merrors::Fail(s.error());
      }
    } else {
      fd = Dial(options.port);
    }
    // One failed dial gives up the whole run; the connections made so far are released by their
    // destructors.
    if (!fd) {
      result.first_error = "dial: " + fd.error().Text();
      result.failed = 1;
      return result;
    }
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    conns.push_back(std::make_unique<LoadConn>(c, *fd, std::move(session), options.depth,
                                               options.read_buffer, workload, shared, options));
  }
  // At least one thread and no more than there are connections: 8 threads for 3 connections become
  // 3.
  const int threads = std::max(1, std::min(options.client_threads, options.conns));
  std::vector<std::vector<LoadConn*>> groups(static_cast<size_t>(threads));
  for (size_t c = 0; c < conns.size(); ++c) groups[c % groups.size()].push_back(conns[c].get());

  // Taken after all the dials, so connection setup is not part of the measured time.
  const auto start = SteadyClock::now();
  const auto deadline = start + options.duration;
  const auto give_up = deadline + options.drain_limit;
  // Elements are char because the threads write them concurrently; vector<bool> packs neighbours
  // into one word, which would be a data race.
  std::vector<char> stalled(groups.size(), 0);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < groups.size(); ++t) {
    workers.emplace_back([&, t] {
      bool s = false;
      Serve(groups[t], deadline, give_up, &s);
      stalled[t] = s;
    });
  }
  // After the joins no thread touches `shared`, so first_error can be read without its lock and
  // the relaxed counts are complete.
  for (auto& w : workers) w.join();
  result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  result.ok = shared.ok.load();
  result.failed = shared.failed.load();
  result.stalled = std::find(stalled.begin(), stalled.end(), 1) != stalled.end();
  result.first_error = shared.first_error;
  return result;
}

GetWorkload::GetWorkload(const std::vector<std::string>& keys, int conns, int depth, bool cycle)
    : depth_(depth) {
  const size_t slots = static_cast<size_t>(conns) * static_cast<size_t>(depth);
  frames_.resize(slots);
  cursor_.assign(slots, 0);
  for (size_t s = 0; s < slots; ++s) {
    // Ids are unique within a connection and repeat across connections. With depth 4, slot 2 of
    // connection 1 is s = 6 and gets id 3; with 5 keys it starts at keys[1].
    const uint32_t id = static_cast<uint32_t>(s % static_cast<size_t>(depth)) + 1;
    const size_t count = cycle ? keys.size() : 1;
    for (size_t i = 0; i < count; ++i) {
      frames_[s].push_back(GetFrame(id, keys[(s + i) % keys.size()]));
    }
  }
}

std::string_view GetWorkload::Next(int conn, int slot, uint32_t* id) {
  const size_t s =
      static_cast<size_t>(conn) * static_cast<size_t>(depth_) + static_cast<size_t>(slot);
  *id = static_cast<uint32_t>(slot) + 1;
  std::string_view frame = frames_[s][cursor_[s]];
  // Wraps to the start of the slot's list; without `cycle` the list has one frame, which is sent
  // again each time.
  cursor_[s] = (cursor_[s] + 1) % frames_[s].size();
  return frame;
}

// A stream must open with a GetResponse of code 0 and go on with Chunks. A response and a chunk
// that both continue, then a chunk that does not, end the request successfully on the third frame.
bool GetWorkload::Ends(const ReplyHead& head, bool first, bool* ok) {
  if (first) {
    *ok = head.kind == ReplyKind::kGetResponse && head.code == 0;
  } else {
    *ok = head.kind == ReplyKind::kChunk;
  }
  // A failure anywhere in a stream ends it with a last reply without continues.
  return !head.continues || !*ok;
}

PutWorkload::PutWorkload(std::string_view key_prefix, std::string_view value, uint64_t blob_hash,
                         int conns, int depth)
    : prefix_(key_prefix), depth_(depth) {
  const std::string key_template = Key(key_prefix, 0);
  for (int i = 0; i < conns * depth; ++i) {
    puts_.push_back(std::make_unique<EncodedPut>(key_template, value, blob_hash));
    if (error_.empty()) error_ = puts_.back()->error();
  }
}

// Zero padding keeps keys equally long up to twelve digits: prefix "k" and n = 42 give
// "k000000000042".
std::string PutWorkload::Key(std::string_view key_prefix, uint64_t n) {
  return fmt::format("{}{:012d}", key_prefix, n);
}

std::string_view PutWorkload::Next(int conn, int slot, uint32_t* id) {
  // Each slot has its own buffer, rewritten for every put. That is allowed because a slot asks for
  // its next request only after the previous one has ended.
  EncodedPut& put = *puts_[static_cast<size_t>(conn * depth_ + slot)];
  *id = next_id_.fetch_add(1);
  put.Retarget(*id, Key(prefix_, next_key_.fetch_add(1)));
  return put.bytes();
}

// A put has a single reply, so whatever arrives ends it.
bool PutWorkload::Ends(const ReplyHead& head, bool, bool* ok) {
  *ok = head.kind == ReplyKind::kPutResponse && head.code == 0;
  return true;
}

}  // namespace vellicor::kelpbench
