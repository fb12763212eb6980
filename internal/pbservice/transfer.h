// What push and pull share: the counts of one request and its replies.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "internal/pbservice/reply.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mtime/duration.h"

namespace vellicor::pbservice {

// The counts of one push or pull, shared by its tasks.
struct TransferState {
  explicit TransferState(mconc::Clock& c) : clock(c), start(c.Now()), last_report(start) {}

  mconc::Clock& clock;
  const mconc::TimePoint start;

  std::mutex namespaces_lock;  // guards namespaces; also held while a summary text is built
                               // (and, for a pull, guards last_report)
  std::set<std::string> namespaces;
  std::atomic<uint64_t> keys{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> supercededs{0};
  std::atomic<uint64_t> err_count{0};
  std::atomic<uint64_t> consecutive_err_count{0};  // push only
  std::mutex last_report_lock;  // push: guards last_report; never held with namespaces_lock
  mconc::TimePoint last_report;

  std::string Elapsed() { return mtime::Duration(clock.Now() - start).String(); }

  // `"namespaces":…,"errors":…,"elapsed":…` under namespaces_lock held by the caller.
  std::string HaveLockCounts() {
    return fmt::format(
        "\"namespaces\":{},\"keys\":{},\"bytes\":{},\"supercededs\":{},\"errors\":{},"
        "\"elapsed\":{}",
        namespaces.size(), keys.load(), bytes.load(), supercededs.load(), err_count.load(),
        mfmt::Quote(Elapsed()));
  }

  void AddNamespace(const std::string& ns) {
    std::lock_guard lock(namespaces_lock);
    namespaces.insert(ns);
  }

  // The outcome line's fields, in their order around "status" and "status_code".
  void FillOutcome(ReplyTemplate& t) {
    std::lock_guard lock(namespaces_lock);
    auto& lead = t.leading_fields();
    lead.push_back(mlog::Int("namespaces", static_cast<int64_t>(namespaces.size())));
    lead.push_back(mlog::Uint("keys", keys.load()));
    lead.push_back(mlog::Uint("bytes", bytes.load()));
    lead.push_back(mlog::Uint("supercededs", supercededs.load()));
    lead.push_back(mlog::Uint("errors", err_count.load()));
    t.extra_fields().push_back(mlog::Duration("elapsed", clock.Now() - start));
  }
};

// Sends one reply of a push or pull under the request's id.
template <class Response>
merrors::Error SendTransferReply(pbServiceConn& conn, uint32_t id, int32_t code,
                                 const std::string& detail, bool continues) {
  Response reply;
  reply.set_code(static_cast<typename Response::ReturnCode>(code));
  reply.set_detail(detail);
  return conn.SendPayload(id, reply, continues);
}

// The last reply of a request, which the template's Finish judges.
template <class Response>
void FinalReply(ReplyTemplate& t, int32_t code, const std::string& detail) {
  Response reply;
  reply.set_code(static_cast<typename Response::ReturnCode>(code));
  reply.set_detail(detail);
  t.Reply(reply);
}

}  // namespace vellicor::pbservice
