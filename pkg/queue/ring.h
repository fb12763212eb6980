// Bounded in-memory rings: the most recent log lines (for the log uploader and the dashboard's
// log view) and the most recent numeric samples (the CPU-load samples).
//
// Every ring guards itself with its own reader-writer lock; all operations are safe from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::queue {

// Receives the lines of a ring, one call per line.
class RingWriter {
 public:
  virtual ~RingWriter() = default;
  // The count written, or the error that stops a clearing read.
  virtual merrors::Result<size_t> WriteString(std::string_view text) = 0;
};

// A function that serves as a RingWriter.
class RingWriterFunc : public RingWriter {
 public:
  using Fn = std::function<merrors::Result<size_t>(std::string_view)>;
  explicit RingWriterFunc(Fn fn) : fn_(std::move(fn)) {}
  merrors::Result<size_t> WriteString(std::string_view text) override { return fn_(text); }

 private:
  Fn fn_;
};

class RingQueue {
 public:
  virtual ~RingQueue() = default;
  virtual void Add(std::string_view line) = 0;
  // Writes the stored lines oldest first; see StringRingQueue for the count and `clear`.
  virtual int Messages(RingWriter& writer, bool clear) = 0;
  virtual void SetSize(int size) = 0;
};

// The standard RingQueue: a circular list of slots whose position is always the oldest slot,
// the next one to be written.
class StringRingQueue : public RingQueue {
 public:
  // Lines longer than this many bytes are dropped without notice.
  static constexpr size_t kMaxLine = 65536;

  // `limit` below 1 means 100 slots.
  explicit StringRingQueue(int limit);

  void Add(std::string_view line) override;
  // Without `clear`: offers every stored line (writer errors ignored) and returns how many were
  // offered; the lines are copied out under the lock and written after it is released, so a slow
  // writer never holds up logging. With `clear`: writes and empties each line in turn under the
  // lock and returns how many were written; a failed write stops there, keeping that line and all
  // later ones, and the next clearing call starts with the line that failed.
  int Messages(RingWriter& writer, bool clear) override;
  // Changes the number of slots (below 1 means 100). Growing inserts empty slots between the
  // newest and the oldest, which new lines fill first; shrinking drops the oldest slots.
  void SetSize(int size) override;

 private:
  std::shared_mutex mutex_;
  std::vector<std::optional<std::string>> messages_;
  size_t pos_ = 0;
};

std::shared_ptr<StringRingQueue> NewStringRingQueue(int limit);

class Float64 {
 public:
  virtual ~Float64() = default;
  virtual void Add(double value) = 0;
  virtual double Average() = 0;
};

// The standard Float64: the mean of the last `limit` values.
class Float64RingQueue : public Float64 {
 public:
  // `limit` below 1 means 100 (a ring without slots could hold nothing).
  explicit Float64RingQueue(int limit);
  void Add(double value) override;
  // 0 when empty; otherwise the sum of each stored value divided by the count.
  double Average() override;

 private:
  std::shared_mutex mutex_;
  size_t count_ = 0;
  size_t limit_;
  std::vector<double> numbers_;
  size_t pos_ = 0;
};

std::shared_ptr<Float64RingQueue> NewFloat64RingQueue(int limit);

}  // namespace vellicor::queue
