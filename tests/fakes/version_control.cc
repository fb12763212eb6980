#include "tests/fakes/version_control.h"

#include <charconv>

#include "pkg/mconc/select.h"

namespace vellicor::fakes {

namespace {
constexpr std::string_view kPattern = "abcdefghijklmnopqrstuvwxyz0123456789";
}  // namespace

std::string EchoBytes(int64_t n) {
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back(kPattern[static_cast<size_t>(i) % kPattern.size()]);
  return out;
}

VersionControlFake::VersionControlFake(bool tls)
    : server_(std::make_unique<BeastServer>([this](Exchange& x) { Serve(x); }, tls)) {}

VersionControlFake::~VersionControlFake() {
  released_.Set();
  server_.reset();
}

void VersionControlFake::FailNext(int status, int times) {
  std::lock_guard lock(mu_);
  scripts_.push_back({Action::kStatus, times, status});
}

void VersionControlFake::LateNext(int times) {
  std::lock_guard lock(mu_);
  scripts_.push_back({Action::kLate, times, 0});
}

void VersionControlFake::CloseNext(int times) {
  std::lock_guard lock(mu_);
  scripts_.push_back({Action::kClose, times, 0});
}

void VersionControlFake::Release() { released_.Set(); }

std::vector<Seen> VersionControlFake::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t VersionControlFake::count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void VersionControlFake::Serve(Exchange& x) {
  x.ReadBody();
  std::optional<Script> script;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(x.request());
    if (!scripts_.empty()) {
      script = scripts_.front();
      if (--scripts_.front().times <= 0) scripts_.pop_front();
    }
  }
  const Headers hop = {{"Connection", "X-Hop"}, {"X-Hop", "1"}, {"Keep-Alive", "timeout=5"}};
  if (script && script->action == Action::kClose) {
    x.Close();
    return;
  }
  if (script && script->action == Action::kLate) {
    mconc::Select(mconc::On(released_), mconc::On(server_->stopping()));
  }
  if (script && script->action == Action::kStatus) {
    Headers h = hop;
    h.push_back({"Content-Type", "text/plain"});
    x.Reply(script->status, h, "scripted " + std::to_string(script->status) + "\n");
    return;
  }
  const Seen& r = x.request();
  const std::string path = x.path();
  if (r.method == "GET" && path.starts_with("/bytes/")) {
    int64_t n = 0;
    std::from_chars(path.data() + 7, path.data() + path.size(), n);
    Headers h = hop;
    h.push_back({"Content-Type", "application/octet-stream"});
    x.Reply(200, h, EchoBytes(n));
    return;
  }
  Headers h = hop;
  h.push_back({"X-Echo-Method", r.method});
  h.push_back({"X-Echo-Target", r.target});
  h.push_back({"X-Echo-Host", r.host});
  const std::string_view type = r.header.Get("Content-Type");
  h.push_back(
      {"Content-Type", type.empty() ? std::string("application/octet-stream") : std::string(type)});
  if (r.method == "HEAD") {
    x.WriteHead(200, h, static_cast<int64_t>(r.body.size()));
    return;
  }
  x.WriteHead(200, h, -1);
  constexpr size_t kPiece = 16 << 10;
  for (size_t at = 0; at < r.body.size(); at += kPiece) {
    if (!x.WriteBody(std::string_view(r.body).substr(at, kPiece))) return;
  }
  x.EndBody();
}

}  // namespace vellicor::fakes
