// VersionControlFake: the maker's version-control service, in echo mode.
//
// Every request is recorded as it arrived (head and whole body) and, unless a script says
// otherwise, answered 200 with its own body streamed back chunked, "Content-Type" as sent and
// "X-Echo-Method", "X-Echo-Target" and "X-Echo-Host" naming what arrived. GET /bytes/<n> answers
// n bytes of "abcdefghijklmnopqrstuvwxyz0123456789" repeated, with a Content-Length. Replies
// also carry the hop-by-hop headers "Connection: X-Hop", "X-Hop: 1" and "Keep-Alive: timeout=5",
// which a proxy must not pass on.
//
// Answers set for a path (GET of the source download, upload API, large-file batch and revision
// diff paths) take precedence over echo mode: a status, headers and a body, sent with or without
// a Content-Length; the helpers below make the usual ones (gzip bodies, redirects to storage).
//
// Scripts take the next requests in order of arrival, each for a number of requests: a status
// with a short text body, a late header (the reply waits until Release or the fake's end), or a
// close without any reply. Safe to script and read from any thread while serving.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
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

  struct Answer {
    int status = 200;
    Headers headers;
    std::string body;
    bool declare_length = true;  // false: the body goes chunked, without a Content-Length
  };
  // Every request for `method` and `path` (the target without its query) gets `answer`; a later
  // call for the same pair replaces it.
  void SetAnswer(const std::string& method, const std::string& path, Answer answer);
  // How many requests arrived for the path (query aside).
  size_t CountFor(const std::string& path) const;

  // The source download path of a project's file.
  static std::string SourcePath(const std::string& project, const std::string& md5);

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
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  mconc::Event released_;
  std::unique_ptr<BeastServer> server_;  // last: its threads use the members above
};

// `bytes` gzip-compressed (zlib).
std::string Gzip(std::string_view bytes);

// The bytes GET /bytes/<n> answers.
std::string EchoBytes(int64_t n);

}  // namespace vellicor::fakes
