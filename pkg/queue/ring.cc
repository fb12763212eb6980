/*
 * Stores lines and numbers in fixed vectors whose write position wraps by modulo. Reading the line
 * ring starts at that position and skips empty slots, which gives oldest-first order even when the
 * ring is partly filled. Resizing has to keep that order, so it works relative to the position.
 */
#include "pkg/queue/ring.h"

#include <algorithm>
#include <mutex>

namespace vellicor::queue {
namespace {
constexpr int kDefaultSlots = 100;
size_t Slots(int n) { return static_cast<size_t>(n < 1 ? kDefaultSlots : n); }
}  // namespace

StringRingQueue::StringRingQueue(int limit) : messages_(Slots(limit)) {}

std::shared_ptr<StringRingQueue> NewStringRingQueue(int limit) {
  return std::make_shared<StringRingQueue>(limit);
}

void StringRingQueue::Add(std::string_view line) {
  if (line.size() > kMaxLine) return;
  std::unique_lock lock(mutex_);
  messages_[pos_] = std::string(line);
  pos_ = (pos_ + 1) % messages_.size();
}

int StringRingQueue::Messages(RingWriter& writer, bool clear) {
  if (!clear) {
    std::vector<std::string> lines;
    {
      std::unique_lock lock(mutex_);
      const size_t n = messages_.size();
      for (size_t k = 0; k < n; ++k) {
        if (const auto& slot = messages_[(pos_ + k) % n]) lines.push_back(*slot);
      }
    }
    for (const auto& line : lines) (void)writer.WriteString(line);
    return static_cast<int>(lines.size());
  }
  std::unique_lock lock(mutex_);
  const size_t n = messages_.size();
  // `resume` trails the last emptied slot. With a, b, c in slots 0 to 2, writing a and failing on
  // b leaves it at 1, where b still is.
  size_t resume = pos_;
  int count = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t idx = (pos_ + k) % n;
    auto& slot = messages_[idx];
    if (!slot) continue;
    if (!writer.WriteString(*slot)) {
      pos_ = resume;
      return count;
    }
    slot.reset();
    resume = (idx + 1) % n;
    ++count;
  }
  return count;
}

void StringRingQueue::SetSize(int size) {
  const size_t want = Slots(size);
  std::unique_lock lock(mutex_);
  const size_t have = messages_.size();
  if (want > have) {
    // The position stays put and now names the first new slot: d, e, c at position 2 grown to 5
    // becomes d, e, two empty slots, c.
    messages_.insert(messages_.begin() + static_cast<ptrdiff_t>(pos_), want - have, std::nullopt);
  } else if (want < have) {
    // Rotating puts the oldest slot first, so the surplus can be cut from the front and position 0
    // is again the oldest.
    std::rotate(messages_.begin(), messages_.begin() + static_cast<ptrdiff_t>(pos_),
                messages_.end());
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<ptrdiff_t>(have - want));
    pos_ = 0;
  }
}

// `limit_` is declared before `numbers_`, so it is already set when it sizes the vector.
Float64RingQueue::Float64RingQueue(int limit) : limit_(Slots(limit)), numbers_(limit_) {}

std::shared_ptr<Float64RingQueue> NewFloat64RingQueue(int limit) {
  return std::make_shared<Float64RingQueue>(limit);
}

void Float64RingQueue::Add(double value) {
  std::unique_lock lock(mutex_);
  if (count_ < limit_) ++count_;
  numbers_[pos_] = value;
  pos_ = (pos_ + 1) % limit_;
}

double Float64RingQueue::Average() {
  std::shared_lock lock(mutex_);
  if (count_ == 0) return 0;
  double sum = 0;
  const double n = static_cast<double>(count_);
  // Only the slots written so far hold values: until the ring is full they are the first ones.
  for (size_t i = 0; i < count_; ++i) sum += numbers_[i] / n;
  return sum;
}

}  // namespace vellicor::queue
