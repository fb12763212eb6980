// A mutex, its scoped locks and a condition variable that clang's -Wthread-safety can follow.
//
// libstdc++'s std::mutex and std::lock_guard carry no capability attributes, so a member marked
// GUARDED_BY(a std::mutex) is never seen as locked. These wrap the standard types one to one
// (same size, same cost) and say what each call acquires or releases:
//
//   mconc::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Add(int n) EXCLUDES(mu_) { mconc::MutexLock lock(mu_); count_ += n; }
//
// UniqueLock is the lock that can be let go of and taken again in its scope (for work done
// without the lock in the middle of a locked section); CondVar waits on a Mutex held by either.
// SharedMutex, with ReaderLock and WriterLock, is the reader-writer form.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "pkg/mconc/thread_annotations.h"

namespace vellicor::mconc {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Lower-case, as std::mutex: std::condition_variable_any and std::scoped_lock take it too,
  // though the analysis sees only what goes through this file's locks.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the lock where it cannot see that (a callback run
  // by code that took it); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over `mu`, which the caller holds already (after a try_lock that succeeded).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds `mu` from construction (unless deferred) and lets it go at the end of its scope if it
// still holds it; Unlock and Lock in between.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), held_(true) { mu_.lock(); }
  // Not yet held: the first Lock takes it.
  UniqueLock(Mutex& mu, std::defer_lock_t) EXCLUDES(mu) : mu_(mu), held_(false) {}
  ~UniqueLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  bool Held() const { return held_; }

 private:
  Mutex& mu_;
  bool held_;
};

// A reader-writer mutex: many holders in ReaderLock, or one in WriterLock.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` alone for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::condition_variable over a Mutex: every wait is entered and left with the lock held, which
// is all the analysis needs to know of it.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Lets go of `mu` (held by the caller, through any of the locks above) until notified, or
  // woken spuriously, and takes it again.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> native(mu.mu_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  // As Wait, until `deadline` at the latest; false when the wait ended at the deadline.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> native(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(native, deadline) == std::cv_status::no_timeout;
    native.release();
    return notified;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace vellicor::mconc
