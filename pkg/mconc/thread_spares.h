// ThreadSpare and ThreadSpareList: the blocks and buffers a thread keeps for its own next use.
//
// A thread that serves request after request needs the same few buffers and blocks each time;
// taking them from the allocator anew (and faulting their pages in) costs more than the work
// they serve on a get's path. Each kind of spare is declared once, with its bound, by a record
// `Kind`; of each kind it has used, a thread keeps between uses at most:
//
//   ThreadSpare<Kind>      one Kind::Type whose room, Kind::Bytes(object), is at most
//                          Kind::kMaxBytes: a larger one is freed as it is given back (Give) or
//                          as its lease ends (Lease);
//   ThreadSpareList<Kind>  Kind::kMax blocks of sizeof(Kind::Type) each (Kind::Free frees one).
//
// So what an idle thread holds (ThreadSpareBytes) is never more than the sum of those bounds
// over the kinds it has used (ThreadSpareBound). A thread's spares are freed when the thread
// ends; one given back while it ends (from another thread-local's destructor) is freed at once.
//
// The kinds of the serving path, and what an idle thread holds of each at most (where declared):
//   reply batch room        1 x 576 KiB   internal/pbservice/conn.cc (ReplyRoomSpare)
//   frame write list        1 x 16 KiB    internal/pbservice/conn.cc (WriteListSpare)
//   piece frame head/tail   1 x 16 KiB    internal/pbservice/conn.cc (PieceFrameSpare)
//   reader input buffer     1 x 16 KiB    internal/pbservice/conn.cc (InputBufferSpare)
//   get reply message       1 x 4 KiB     internal/pbservice/stream_handlers.cc (GetReplySpare)
//   held gets' job list     1 x 64 jobs   internal/pbservice/conn_reader.cc (HeldJobsSpare)
//   read-in-place gets      64 blocks     internal/pbservice/conn_reader.cc (SpareGets)
//   get job and request     64 blocks of each of their two shared blocks (SpareBlockAllocator)
// about 0.7 MiB in all for a thread that served every kind, almost all of it the batch room that
// only a thread serving a large batch of small replies fills.
//
// Thread-safety: a spare is the calling thread's alone and no other thread ever sees it, so
// nothing here locks. Not reentrant per kind: a Lease taken while the thread's object of that
// kind is already lent gets a fresh object of its own, freed as that lease ends.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vellicor::mconc {

// Bytes of spares the calling thread holds now, of every kind.
size_t ThreadSpareBytes();
// The most the calling thread may hold: the sum of the bounds of the kinds it has used.
size_t ThreadSpareBound();

namespace spares_internal {
// One kind's store on one thread, listed with the thread's stores while it lives.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual size_t Held() const = 0;
  virtual size_t Bound() const = 0;

 protected:
  Store();
  virtual ~Store();

 private:
  friend size_t mconc::ThreadSpareBytes();
  friend size_t mconc::ThreadSpareBound();
  Store* next_ = nullptr;
};
}  // namespace spares_internal

template <class Kind>
class ThreadSpare {
 public:
  using Type = typename Kind::Type;

 private:
  struct Slot final : spares_internal::Store {
    Type value{};
    bool lent = false;
    ~Slot() override { gone_ = true; }
    size_t Held() const override { return Kind::Bytes(value); }
    size_t Bound() const override { return Kind::kMaxBytes; }
  };
  static Slot& Own() {
    thread_local Slot slot;
    return slot;
  }
  // Set once the thread's slot is gone: what is given back later, while the thread ends, is
  // freed.
  static inline thread_local bool gone_ = false;

 public:
  // The thread's spare, moved out (a Type made fresh when the thread keeps none).
  static Type Take() {
    if (gone_) return Type();
    return std::exchange(Own().value, Type());
  }
  // Keeps `t` when its room is within the bound and more than that of the spare kept, which is
  // then freed; otherwise frees `t`. Either way `t` is the thread's from here on.
  static void Give(Type t) {
    if (gone_) return;
    Slot& s = Own();
    const size_t bytes = Kind::Bytes(t);
    if (bytes <= Kind::kMaxBytes && bytes > Kind::Bytes(s.value)) s.value = std::move(t);
  }

  // The thread's object, lent in place for the lease's scope; the caller clears what it needs
  // cleared. As the lease ends, an object grown past the bound is freed.
  class Lease {
   public:
    Lease() {
      if (!gone_) {
        Slot& s = Own();
        if (!s.lent) {
          s.lent = true;
          slot_ = &s;
          object_ = &s.value;
          return;
        }
      }
      object_ = &own_.emplace();
    }
    ~Lease() {
      if (slot_ == nullptr) return;
      // Moved out, not assigned over: a string assigned a short one keeps its large buffer.
      if (Kind::Bytes(slot_->value) > Kind::kMaxBytes) (void)std::exchange(slot_->value, Type());
      slot_->lent = false;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Type& operator*() const { return *object_; }
    Type* operator->() const { return object_; }

   private:
    Slot* slot_ = nullptr;
    Type* object_ = nullptr;
    std::optional<Type> own_;  // when the thread's object is lent already, or gone
  };
};

template <class Kind>
class ThreadSpareList {
 public:
  using Type = typename Kind::Type;
  static constexpr size_t kMax = Kind::kMax;

  // A kept block, or null.
  static Type* Take() {
    if (gone_) return nullptr;
    std::vector<Type*>& kept = Own().kept;
    if (kept.empty()) return nullptr;
    Type* p = kept.back();
    kept.pop_back();
    return p;
  }
  // Keeps `p`, or frees it (Kind::Free) when the thread keeps kMax already or is ending.
  static void Give(Type* p) {
    if (!gone_) {
      std::vector<Type*>& kept = Own().kept;
      if (kept.size() < kMax) {
        kept.push_back(p);
        return;
      }
    }
    Kind::Free(p);
  }

 private:
  struct List final : spares_internal::Store {
    List() { kept.reserve(kMax); }
    ~List() override {
      gone_ = true;
      for (Type* p : kept) Kind::Free(p);
    }
    size_t Held() const override { return kept.size() * sizeof(Type); }
    size_t Bound() const override { return kMax * sizeof(Type); }
    std::vector<Type*> kept;
  };
  static List& Own() {
    thread_local List list;
    return list;
  }
  static inline thread_local bool gone_ = false;
};

}  // namespace vellicor::mconc
