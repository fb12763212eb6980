/*
 * Accept works in rounds: it tries each listener still in use without blocking and, if none had a
 * connection, polls their sockets together with the wake-up descriptors and starts over. The
 * poll's results are not read, because the next round asks every remaining listener again. ended_,
 * shared by all accepting threads, records which listeners have dropped out, and wake_ carries
 * Close to threads that are waiting.
 */
#include "pkg/mnet/multi_listener.h"

#include <poll.h>

#include <chrono>
#include <deque>
#include <optional>

#include "pkg/mnet/net_knobs.h"
#include "pkg/mnet/poll_fd.h"

namespace vellicor::mnet {

using internal::PollFd;

const merrors::Error ErrNoListeners = merrors::New("no listeners");

namespace {

constexpr std::string_view kClosedText = "use of closed network connection";

}  // namespace

// listeners_ does not change after construction, so it is read without mu_; ended_ has one flag
// per listener at the same index. wake_ gets -1 because it has no socket to watch: Accept polls
// only its wake-up descriptor.
MultiListener::MultiListener(AcceptErrorLogger logger,
                             std::vector<std::shared_ptr<TcpListener>> listeners)
    : logger_(std::move(logger)),
      listeners_(std::move(listeners)),
      wake_(std::make_unique<PollFd>(-1)),
      ended_(listeners_.size(), false) {}

MultiListener::~MultiListener() = default;

std::shared_ptr<MultiListener> NewMultiListener(
    AcceptErrorLogger logger, std::vector<std::shared_ptr<TcpListener>> listeners) {
  return std::make_shared<MultiListener>(std::move(logger), std::move(listeners));
}

// Several accepting threads can see the same listener fail; the first to set the flag logs and the
// others return. mu_ is released before logger_ runs, so a slow logger does not hold up other
// accepts.
void MultiListener::End(size_t i, const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (ended_[i]) return;
    ended_[i] = true;
  }
  if (logger_ && err.Text().find(kClosedText) == std::string::npos) {
    logger_("listener accept error", listeners_[i]->Addr(), err);
  }
}

Result<std::shared_ptr<Conn>> MultiListener::Accept() {
  if (listeners_.empty()) return merrors::Fail(ErrNoListeners);
  PollFd::Op self(*wake_);
  if (!self.ok()) return merrors::Fail(merrors::ErrClosed);
  const size_t count = listeners_.size();
  for (;;) {
    if (wake_->closed()) return merrors::Fail(merrors::ErrClosed);
    // Each live listener's descriptor stays open (an Op) until this round's poll is over.
    std::deque<PollFd::Op> ops;
    std::vector<size_t> live;
    // With 3 listeners and next_ at 4, start is 1 and the order is 1, 2, 0.
    size_t start = next_.fetch_add(1) % count;
    for (size_t k = 0; k < count; ++k) {
      size_t i = (start + k) % count;
      {
        std::lock_guard lock(mu_);
        if (ended_[i]) continue;
      }
      PollFd& pfd = listeners_[i]->poll_fd();
      // A deque grows at its end without moving its elements, so the Ops already held stay in
      // place.
      ops.emplace_back(pfd);
      if (!ops.back().ok()) {
        End(i, merrors::ErrClosed);
        continue;
      }
      auto conn = listeners_[i]->TryAccept();
      if (!conn) {
        // Out of descriptors or memory passes; the caller backs off and accepts again, so the
        // socket stays in the wait set.
        if (TemporaryAcceptError(conn.error())) return merrors::Fail(conn.error());
        End(i, conn.error());
        continue;
      }
      // A success holding null means nothing was queued, so the listener joins this round's wait.
      if (*conn) return std::shared_ptr<Conn>(std::move(*conn));
      live.push_back(i);
    }
    if (live.empty()) return merrors::Fail(merrors::ErrClosed);

    std::vector<pollfd> fds;
    std::vector<PollFd*> waiting;
    int timeout_ms = -1;
    auto begin_wait = [&](PollFd& pfd) {
      if (!pfd.BeginWait()) return false;
      waiting.push_back(&pfd);
      const int wake = pfd.wake_fd();
      // Without a wake-up descriptor a close is seen at the end of a short slice.
      if (wake < 0) {
        timeout_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(kNetKnobs.poll_wake_slice).count());
      }
      // poll skips negative descriptors, so a missing wake-up descriptor can be listed as it is.
      // Two live listeners and wake_ make 1 + 2 * 2 = 5 entries.
      fds.push_back({wake, POLLIN, 0});
      return true;
    };
    bool closed_meanwhile = !begin_wait(*wake_);
    for (size_t i : live) {
      PollFd& pfd = listeners_[i]->poll_fd();
      if (!begin_wait(pfd)) {
        closed_meanwhile = true;
        continue;
      }
      fds.push_back({pfd.fd(), POLLIN, 0});
    }
    // A close that raced with registering is seen by the next round at once.
    if (!closed_meanwhile) ::poll(fds.data(), fds.size(), timeout_ms);
    // Needed even when the poll was skipped: waiting holds exactly the PollFds whose BeginWait
    // succeeded.
    for (PollFd* pfd : waiting) pfd->EndWait();
  }
}

Error MultiListener::Close() {
  // Comes first so that a round starting after it stops at the closed() check, before trying a
  // listener.
  wake_->Close();
  merrors::ErrSlice errs;
  for (const auto& l : listeners_) {
    Error err = l->Close();
    // OpError puts the reason last, so a suffix match recognises it behind the address.
    if (err && !err.Text().ends_with(kClosedText)) errs.Add(err);
  }
  return errs.ToError();
}

std::string MultiListener::Addr() const {
  return listeners_.empty() ? std::string() : listeners_.front()->Addr();
}

}  // namespace vellicor::mnet
