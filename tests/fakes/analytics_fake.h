// A loopback fake of the analytics ingestion service, on HTTPFake.
//
//   POST <prefix>/v1/events: keeps the newline-delimited JSON body and answers the scripted
//        reply (204 with no body by default; SetReply(503, "busy") for a busy service). While
//        stalled, a request gets no answer until Release() or the fake's end.
// Every request is recorded (http().seen()). Safe to script from any thread while serving.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/http_fake.h"

namespace vellicor::fakes {

class AnalyticsFake {
 public:
  explicit AnalyticsFake(std::string prefix = "");
  ~AnalyticsFake();

  void SetReply(int status, std::string body = "");
  // Requests wait unanswered from now on, until Release().
  void Stall();
  void Release();

  // URL() followed by the prefix, without a trailing "/".
  std::string BaseURL() const { return http_.URL() + prefix_; }
  // The bodies received, in order of arrival.
  std::vector<std::string> Bodies() const;
  // Every line of every body, "\n" removed, in order.
  std::vector<std::string> Lines() const;
  HTTPFake& http() { return http_; }

 private:
  Reply Events(const Seen& s);

  const std::string prefix_;
  mutable std::mutex mu_;  // guards the fields below; released before a reply is sent
  std::condition_variable released_;
  bool stalled_ = false;
  Reply reply_{.status = 204};
  std::vector<std::string> bodies_;
  // Last, so that it stops (and its waiting requests end) before the state above goes.
  HTTPFake http_;
};

}  // namespace vellicor::fakes
