/*
 * Records each posted body, then holds the request's handler on a condition variable while the
 * fake is stalled, and finally returns the scripted reply. The mutex covers the script and the
 * recorded bodies.
 */
#include "tests/fakes/analytics_fake.h"

namespace vellicor::fakes {

AnalyticsFake::AnalyticsFake(std::string prefix) : prefix_(std::move(prefix)) {
  http_.Route("POST", prefix_ + "/v1/events", [this](const Seen& s) { return Events(s); });
}

// Stalled handlers must be let go before http_ is destroyed, or they would go on waiting.
AnalyticsFake::~AnalyticsFake() { Release(); }

void AnalyticsFake::SetReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  reply_ = Reply{.status = status, .body = std::move(body)};
}

void AnalyticsFake::Stall() {
  std::lock_guard lock(mu_);
  stalled_ = true;
}

void AnalyticsFake::Release() {
  {
    std::lock_guard lock(mu_);
    stalled_ = false;
  }
  released_.notify_all();
}

std::vector<std::string> AnalyticsFake::Bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::vector<std::string> AnalyticsFake::Lines() const {
  std::vector<std::string> lines;
  for (const std::string& body : Bodies()) {
    size_t start = 0;
    // "a\nb" and "a\nb\n" both give two lines, while a blank line in the middle gives an empty
    // string.
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      lines.push_back(body.substr(start, end - start));
      start = end + 1;
    }
  }
  return lines;
}

Reply AnalyticsFake::Events(const Seen& s) {
  std::unique_lock lock(mu_);
  // Stored before the wait, so a test can see a stalled request. The reply is read after it, so a
  // SetReply made during the stall applies.
  bodies_.push_back(s.body);
  released_.wait(lock, [this] { return !stalled_; });
  return reply_;
}

}  // namespace vellicor::fakes
