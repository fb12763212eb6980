/*
 * Thins out repeated log lines before they reach an output and adds a call stack to the error
 * lines that survive. Write takes a finished JSON line, cuts the message text out of it and asks
 * Admit whether this repeat is due; a refused line goes no further. The repeat counts are shared
 * by the threads that log, so Admit updates them under a mutex.
 */
#include "internal/loadtest/logger.h"

#include <execinfo.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/mlog/encode.h"

namespace vellicor::loadtest {

namespace {

// The encoded "msg" value of a line ("...","msg":"<text>",...), escapes left as written: it
// tells messages apart as well as the decoded text would.
std::string_view MessageOf(std::string_view line) {
  constexpr std::string_view kKey = "\"msg\":\"";
  const size_t at = line.find(kKey);
  if (at == std::string_view::npos) return {};
  const size_t begin = at + kKey.size();
  for (size_t i = begin; i < line.size(); ++i) {
    // Steps over the escaped character, so the \" inside "say \"hi\"" does not end the value
    // early.
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return line.substr(begin, i - begin);
    }
  }
  return {};
}

std::string Stacktrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // Returns one allocated block holding the array and its strings, so a single free releases it;
  // it is null when that allocation fails, and each frame then prints as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string text;
  // The first frames are this sink and the logger.
  for (int i = 3; i < n; ++i) {
    if (!text.empty()) text += "\n";
    text += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return text;
}

class SampledSink : public mlog::Sink {
 public:
  SampledSink(std::shared_ptr<mlog::Output> out, std::shared_ptr<const mlog::LevelSwitch> level,
              mconc::Clock& clock)
      : out_(std::move(out)), level_(std::move(level)), clock_(clock) {}

  bool Enabled(mlog::Level level) const override { return level_->Enabled(level); }

  void Write(mlog::Level level, std::string_view line) override {
    // Sampling comes first, so a dropped error line never pays for walking the stack.
    if (!Admit(level, MessageOf(line))) return;
    if (level != mlog::Level::kError || !line.ends_with("}\n")) {
      out_->Write(line);
      return;
    }
    // Cuts the closing "}\n" so one more member fits: {"a":1} becomes {"a":1,"stacktrace":"..."}.
    std::string with_stack(line.substr(0, line.size() - 2));
    with_stack += ",\"stacktrace\":";
    mlog::AppendJsonString(with_stack, Stacktrace());
    with_stack += "}\n";
    out_->Write(with_stack);
  }

  void Sync() override { out_->Sync(); }

 private:
  bool Admit(mlog::Level level, std::string_view msg) {
    const int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    std::string key = std::to_string(static_cast<int>(level));
    key += ' ';
    key += msg;
    std::lock_guard lock(mu_);
    // Windows are whole clock seconds, not sliding ones, and a clock that steps back also starts a
    // new window.
    if (second != second_) {
      // Counts start over every second; dropping the old ones also bounds the table.
      counts_.clear();
      second_ = second;
    }
    // A new key starts at 0, so n is 1 for its first line; 1 to 100 pass, then 200, 300 and so on.
    const int64_t n = ++counts_[key];
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }

  const std::shared_ptr<mlog::Output> out_;
  const std::shared_ptr<const mlog::LevelSwitch> level_;
  mconc::Clock& clock_;
  std::mutex mu_;  // guards the two below; nothing else is locked under it
  int64_t second_ = 0;
  std::unordered_map<std::string, int64_t> counts_;
};

}  // namespace

std::shared_ptr<mlog::Sink> NewSampledSink(std::shared_ptr<mlog::Output> out,
                                           std::shared_ptr<const mlog::LevelSwitch> level,
                                           mconc::Clock& clock) {
  return std::make_shared<SampledSink>(std::move(out), std::move(level), clock);
}

mlog::Logger NewLoadTestLogger(bool debug) {
  auto level =
      std::make_shared<mlog::LevelSwitch>(debug ? mlog::Level::kDebug : mlog::Level::kInfo);
  return mlog::Logger(NewSampledSink(mlog::StderrOutput(), level, mconc::RealClock()));
}

}  // namespace vellicor::loadtest
