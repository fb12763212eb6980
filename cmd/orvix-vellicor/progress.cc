#include "cmd/orvix-vellicor/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "cmd/orvix-vellicor/cache_client.h"
#include "fmt/format.h"
#include "pkg/mfmt/human.h"
#include "pkg/mtime/duration.h"

namespace vellicor::cmd {

namespace {

std::string Amount(ProgressUnit unit, int64_t n) {
  if (unit == ProgressUnit::kBytes) return mfmt::HumanSize(static_cast<double>(n), " ", "B");
  return mfmt::ThousandsSep(n);
}

}  // namespace

std::string ProgressText(ProgressUnit unit, int64_t done, int64_t total, mconc::Duration elapsed,
                         mconc::Duration at_least) {
  const bool bytes = unit == ProgressUnit::kBytes;
  std::string text = Amount(unit, done);
  if (total > 0 && done <= total) text += " of " + Amount(unit, total);
  if (!bytes) text += " requests";
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (done <= 0 || seconds <= 0) return text;
  const double rate = static_cast<double>(done) / seconds;
  text += bytes ? ", " + mfmt::HumanSize(rate, " ", "B") + "/s"
                : fmt::format(", {} per second", mfmt::HumanSize(rate, "", ""));
  double left = total > done ? static_cast<double>(total - done) / rate : 0;
  left = std::max(left, std::chrono::duration<double>(at_least - elapsed).count());
  if (left > 0) {
    const auto whole = std::chrono::seconds(static_cast<int64_t>(std::ceil(left)));
    text += ", " + mtime::Duration(whole).String() + " left";
  }
  return text;
}

bool ProgressTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::function<void(std::string_view)> Progress::ForTerminal() {
  if (!ProgressTerminal()) return {};
  return [](std::string_view text) { PrintErr(text); };
}

Progress::Progress(Options options) : o_(std::move(options)), start_(o_.clock->Now()) {}

void Progress::Update(int64_t done) {
  if (!o_.write) return;
  const int64_t now = (o_.clock->Now() - start_).count();
  const int64_t next = next_draw_.load(std::memory_order_relaxed);
  if (next < 0 || now < next) return;
  // A thread that finds another drawing leaves the line to it.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || next_draw_.load(std::memory_order_relaxed) != next) return;
  next_draw_.store(now + kInterval.count(), std::memory_order_relaxed);
  // A rate over less than an interval says little yet (a first request or piece over a few
  // microseconds); the first line shows only what is done.
  const mconc::Duration elapsed(now < kInterval.count() ? 0 : now);
  const std::string text = ProgressText(o_.unit, done, o_.total, elapsed, o_.at_least);
  // Drawn over the last line: blanks cover what a shorter line leaves of a longer one.
  std::string line = "\r" + text;
  if (text.size() < drawn_) line.append(drawn_ - text.size(), ' ');
  drawn_ = std::max(drawn_, text.size());
  o_.write(line);
}

void Progress::Clear() {
  if (!o_.write) return;
  std::lock_guard lock(mu_);
  if (next_draw_.exchange(-1) < 0) return;
  if (drawn_ > 0) o_.write("\r" + std::string(drawn_, ' ') + "\r");
}

}  // namespace vellicor::cmd
