// Small locks whose release may happen on another thread than the acquire: a transaction
// belongs to one task at a time, not to one thread, so the writer lock and the shared mapping
// lock it holds can be released by whichever thread ends it. For that reason the analysis does
// not follow them (a transaction holds them across calls); their own state is checked.
#pragma once

#include "pkg/mconc/mutex.h"

namespace vellicor::fenwix {

// A mutex that any thread may unlock.
class Gate {
 public:
  void Lock() {
    mconc::MutexLock lk(mu_);
    while (held_) cv_.Wait(mu_);
    held_ = true;
  }
  void Unlock() {
    {
      mconc::MutexLock lk(mu_);
      held_ = false;
    }
    cv_.NotifyOne();
  }

 private:
  mconc::Mutex mu_;
  mconc::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

// A reader-writer lock that prefers writers: once an exclusive holder waits, new shared holders
// wait behind it, so a remap is never starved by a stream of new readers.
class WriterPreferringLock {
 public:
  void LockShared() {
    mconc::MutexLock lk(mu_);
    ++readers_waiting_;
    while (writer_ || writers_waiting_ != 0) cv_.Wait(mu_);
    --readers_waiting_;
    ++readers_;
  }
  void UnlockShared() {
    bool wake;
    {
      mconc::MutexLock lk(mu_);
      wake = --readers_ == 0 && writers_waiting_ > 0;
    }
    if (wake) cv_.NotifyAll();
  }
  void Lock() {
    mconc::MutexLock lk(mu_);
    ++writers_waiting_;
    while (writer_ || readers_ != 0) cv_.Wait(mu_);
    --writers_waiting_;
    writer_ = true;
  }
  void Unlock() {
    {
      mconc::MutexLock lk(mu_);
      writer_ = false;
    }
    cv_.NotifyAll();
  }
  // For tests: whether an exclusive holder is waiting.
  bool WriterWaiting() {
    mconc::MutexLock lk(mu_);
    return writers_waiting_ > 0;
  }
  // For tests: shared holders waiting behind an exclusive one.
  int ReadersWaiting() {
    mconc::MutexLock lk(mu_);
    return readers_waiting_;
  }

 private:
  mconc::Mutex mu_;
  mconc::CondVar cv_;
  int readers_ GUARDED_BY(mu_) = 0;
  int writers_waiting_ GUARDED_BY(mu_) = 0;
  int readers_waiting_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
};

}  // namespace vellicor::fenwix
