/*
 * Builds a tree of contexts in which cancellation runs down from parent to child and value lookup
 * runs up from child to parent. A cancellation node has a Cancel of its own, while a value node
 * shares its parent's, so reading the error, deadline or stop token takes no walk. A cancel
 * function, a deadline timer and a parent's stop all end in Fire, where the first caller fixes the
 * error.
 */
#include "pkg/mctx/context.h"

#include <mutex>

#include "pkg/mconc/select.h"

namespace vellicor::mctx {

// A node is either a value node (key set) or a cancellation node; both inherit the nearest
// cancellation node's state through `canceller`.
struct Context::Node {
  std::shared_ptr<Node> parent;
  const void* key = nullptr;
  std::any value;

  // Cancellation state (only in cancellation nodes and the root).
  struct Cancel {
    mconc::Event done;
    std::stop_source source;
    std::mutex mu;
    merrors::Error err;  // guarded by mu
    std::optional<TimePoint> deadline;
    mconc::Clock* clock = &mconc::RealClock();
    std::optional<std::stop_callback<std::function<void()>>> parent_link;
    mconc::Timer timer;

    // The error is set first, so whoever sees the stop or the event also finds a reason. The lock
    // is released before request_stop because that runs the children's callbacks on this thread,
    // and they lock this same mutex to copy the error.
    void Fire(const merrors::Error& why) {
      {
        std::lock_guard lock(mu);
        if (err) return;
        err = why;
      }
      source.request_stop();
      done.Set();
      timer.Stop();
    }
  };
  std::shared_ptr<Cancel> cancel;  // shared by every node below, up to the next canceller
};

namespace {

std::shared_ptr<Context::Node> Root() {
  static auto* root = [] {
    auto n = std::make_shared<Context::Node>();
    n->cancel = std::make_shared<Context::Node::Cancel>();
    // Without a stop state stop_possible() is false, so children of the root register no callback
    // on it.
    n->cancel->source = std::stop_source(std::nostopstate);
    return new std::shared_ptr<Context::Node>(n);
  }();
  return *root;
}

}  // namespace

Context Context::Background() { return Context(Root()); }

mconc::Event Context::Done() const { return node_->cancel->done; }

merrors::Error Context::Err() const {
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<TimePoint> Context::Deadline() const { return node_->cancel->deadline; }

mconc::Clock& Context::DeadlineClock() const { return *node_->cancel->clock; }

std::stop_token Context::StopToken() const { return node_->cancel->source.get_token(); }

// The nearest node with the key wins, so a child's value hides its parent's. A node holding an
// empty std::any is passed over and the search goes on upward.
const std::any* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

namespace {

std::pair<Context, CancelFunc> NewCancelNode(const Context& parent,
                                             std::optional<TimePoint> deadline,
                                             mconc::Clock& clock) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node();
  auto c = std::make_shared<Context::Node::Cancel>();
  node->cancel = c;
  const auto& pc = parent.node()->cancel;
  // A child's deadline is never later than its parent's.
  c->clock = &clock;
  // The clock moves with the deadline it measures. With a parent due at 5 s, a child asking for 10
  // s, or for none, gets 5 s on the parent's clock; one asking for 3 s keeps its own.
  if (pc->deadline && (!deadline || *pc->deadline < *deadline)) {
    deadline = pc->deadline;
    c->clock = pc->clock;
  }
  c->deadline = deadline;

  // `c` stores the callbacks below, so a shared pointer in them would be a cycle that keeps it
  // alive for good.
  std::weak_ptr<Context::Node::Cancel> weak = c;
  if (pc->source.stop_possible()) {
    std::weak_ptr<Context::Node::Cancel> wparent = pc;
    // If the parent has already stopped, emplace runs the callback at once, and the child is
    // returned already cancelled with the parent's error.
    c->parent_link.emplace(pc->source.get_token(), std::function<void()>([weak, wparent] {
                             auto self = weak.lock();
                             auto par = wparent.lock();
                             if (!self) return;
                             merrors::Error why = merrors::ErrCanceled;
                             if (par) {
                               std::lock_guard lock(par->mu);
                               if (par->err) why = par->err;
                             }
                             self->Fire(why);
                           }));
  }
  if (deadline) {
    auto d = *deadline - c->clock->Now();
    c->timer = c->clock->AfterFunc(d, [weak] {
      if (auto self = weak.lock()) self->Fire(merrors::ErrDeadlineExceeded);
    });
  }
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) self->Fire(merrors::ErrCanceled);
  };
  return {Context(node), cancel};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancelNode(parent, std::nullopt, mconc::RealClock());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            mconc::Clock& clock) {
  return NewCancelNode(parent, deadline, clock);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           mconc::Clock& clock) {
  return NewCancelNode(parent, clock.Now() + timeout, clock);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node();
  node->key = key;
  node->value = std::move(value);
  node->cancel = parent.node()->cancel;
  return Context(node);
}

mconc::Case DoneCase(const Context& ctx) { return mconc::On(ctx.Done()); }

}  // namespace vellicor::mctx
