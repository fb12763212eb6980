/*
 * Serves each request by the first rule that fits: a scripted close or status, then an answer set
 * for its method and path, then generated bytes, then an echo. Serve records the request and picks
 * its script and answer under the mutex, then replies from its own copies with the mutex free, so
 * a test can go on scripting and counting while a late reply waits. A late script only delays:
 * once let go, the request falls through to the remaining rules.
 */
#include "tests/fakes/version_control.h"

#include <zlib.h>

#include <charconv>
#include <stdexcept>

#include "pkg/mconc/select.h"

namespace vellicor::fakes {

namespace {
constexpr std::string_view kPattern = "abcdefghijklmnopqrstuvwxyz0123456789";
}  // namespace

std::string EchoBytes(int64_t n) {
  std::string out;
  out.reserve(static_cast<size_t>(n));
  // The pattern has 36 characters, so 38 bytes are the whole pattern followed by "ab".
  for (int64_t i = 0; i < n; ++i) out.push_back(kPattern[static_cast<size_t>(i) % kPattern.size()]);
  return out;
}

std::string Gzip(std::string_view bytes) {
  z_stream z{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The single Z_FINISH call below must fit the whole stream, so the buffer starts at zlib's upper
  // bound, which needs the initialised stream, and is cut to total_out afterwards.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Runs before the result check so that the zlib state is freed even when the next line throws.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string VersionControlFake::SourcePath(const std::string& project, const std::string& md5) {
  return "/api/projects/" + project + "/cache/source/" + md5;
}

void VersionControlFake::SetAnswer(const std::string& method, const std::string& path,
                                   Answer answer) {
  std::lock_guard lock(mu_);
  answers_[{method, path}] = std::move(answer);
}

size_t VersionControlFake::CountFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Seen& s : seen_) {
    // Without a '?', find gives npos and substr keeps the whole target.
    if (s.target.substr(0, s.target.find('?')) == path) ++n;
  }
  return n;
}

VersionControlFake::VersionControlFake(bool tls)
    : server_(std::make_unique<BeastServer>([this](Exchange& x) { Serve(x); }, tls)) {}

VersionControlFake::~VersionControlFake() {
  // Late replies still waiting are let go before the server that runs them is destroyed.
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
  std::optional<Answer> answer;
  {
    // Recording and taking a script share one lock, so scripts go out in the order of seen_. After
    // FailNext(503, 2) and LateNext(), the first two requests get 503 and the third waits.
    std::lock_guard lock(mu_);
    seen_.push_back(x.request());
    if (auto it = answers_.find({x.request().method, x.path()}); it != answers_.end()) {
      answer = it->second;
    }
    if (!scripts_.empty()) {
      script = scripts_.front();
      if (--scripts_.front().times <= 0) scripts_.pop_front();
    }
  }
  // Added to scripted statuses, generated bytes and echoes; a set answer is sent with its own
  // headers alone.
  const Headers hop = {{"Connection", "X-Hop"}, {"X-Hop", "1"}, {"Keep-Alive", "timeout=5"}};
  if (script && script->action == Action::kClose) {
    x.Close();
    return;
  }
  if (script && script->action == Action::kLate) {
    // A stopping server also ends the wait, so shutdown doesn't depend on Release. The answer was
    // looked up on arrival, so a SetAnswer made during the wait doesn't change this reply.
    mconc::Select(mconc::On(released_), mconc::On(server_->stopping()));
  }
  if (script && script->action == Action::kStatus) {
    Headers h = hop;
    h.push_back({"Content-Type", "text/plain"});
    x.Reply(script->status, h, "scripted " + std::to_string(script->status) + "\n");
    return;
  }
  if (answer) {
    if (answer->declare_length) {
      x.Reply(answer->status, answer->headers, answer->body);
      return;
    }
    // A length of -1 declares none, which makes the body chunked. A body of 100000 bytes goes out
    // as 65536 and 34464, and a failed write ends the handler.
    x.WriteHead(answer->status, answer->headers, -1);
    constexpr size_t kPiece = 64 << 10;
    for (size_t at = 0; at < answer->body.size(); at += kPiece) {
      if (!x.WriteBody(std::string_view(answer->body).substr(at, kPiece))) return;
    }
    x.EndBody();
    return;
  }
  const Seen& r = x.request();
  const std::string path = x.path();
  if (r.method == "GET" && path.starts_with("/bytes/")) {
    int64_t n = 0;
    // Skips the 7 characters of "/bytes/". Parsing stops at the first non-digit, and n stays 0
    // when there is no number or it overflows, which gives an empty body.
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
  // A HEAD reply carries no body, so it only declares the length of the body that arrived.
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
