// Small locks whose release may happen on another thread than the acquire: a transaction
// belongs to one task at a time, not to one thread, so the writer lock and the shared mapping
// lock it holds can be released by whichever thread ends it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vellicor::fenwix {

// A mutex that any thread may unlock.
class Gate {
 public:
  void Lock() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A reader-writer lock that prefers writers: once an exclusive holder waits, new shared holders
// wait behind it, so a remap is never starved by a stream of new readers.
class WriterPreferringLock {
 public:
  void LockShared() {
    std::unique_lock lk(mu_);
    ++readers_waiting_;
    cv_.wait(lk, [&] { return !writer_ && writers_waiting_ == 0; });
    --readers_waiting_;
    ++readers_;
  }
  void UnlockShared() {
    bool wake;
    {
      std::lock_guard lk(mu_);
      wake = --readers_ == 0 && writers_waiting_ > 0;
    }
    if (wake) cv_.notify_all();
  }
  void Lock() {
    std::unique_lock lk(mu_);
    ++writers_waiting_;
    cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lk(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  // For tests: whether an exclusive holder is waiting.
  bool WriterWaiting() {
    std::lock_guard lk(mu_);
    return writers_waiting_ > 0;
  }
  // For tests: shared holders waiting behind an exclusive one.
  int ReadersWaiting() {
    std::lock_guard lk(mu_);
    return readers_waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  int readers_waiting_ = 0;
  bool writer_ = false;
};

}  // namespace vellicor::fenwix
