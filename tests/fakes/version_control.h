// VersionControlFake: the maker's version-control service, in echo mode.
//
// Every request is recorded as it arrived (head and whole body) and, unless a script says
// otherwise, answered 200 with its own body streamed back chunked, "Content-Type" as sent and
// "X-Echo-Method", "X-Echo-Target" and "X-Echo-Host" naming what arrived. GET /bytes/<n> answers
// n bytes of "abcdefghijklmnopqrstuvwxyz0123456789" repeated, with a Content-Length. Replies
// also carry the hop-by-hop headers "Connection: X-Hop", "X-Hop: 1" and "Keep-Alive: timeout=5",
// which a proxy must not pass on.
//
// Scripts take the next requests in order of arrival, each for a number of requests: a status
// with a short text body, a late header (the reply waits until Release or the fake's end), or a
// close without any reply. Safe to script and read from any thread while serving.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/beast_server.h"

namespace vellicor::fakes {

class VersionControlFake {
 public:
  explicit VersionControlFake(bool tls = false);
  ~VersionControlFake();

  // The next `times` requests get `status` with the body "scripted <status>\n".
  void FailNext(int status, int times = 1);
  // The next `times` requests get their reply only after Release (or the fake's end).
  void LateNext(int times = 1);
  // The next `times` requests are read and their connection closed without a reply.
  void CloseNext(int times = 1);
  // Lets every late reply go.
  void Release();

  std::string URL(std::string_view host = "127.0.0.1") const { return server_->URL(host); }
  std::vector<Seen> seen() const;
  size_t count() const;

 private:
  enum class Action { kStatus, kLate, kClose };
  struct Script {
    Action action;
    int times;
    int status;
  };
  void Serve(Exchange& x);

  mutable std::mutex mu_;  // guards scripts_ and seen_
  std::deque<Script> scripts_;
  std::vector<Seen> seen_;
  mconc::Event released_;
  std::unique_ptr<BeastServer> server_;  // last: its threads use the members above
};

// The bytes GET /bytes/<n> answers.
std::string EchoBytes(int64_t n);

}  // namespace vellicor::fakes
