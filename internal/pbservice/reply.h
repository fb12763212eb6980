// ReplyTemplate: the shape every single-reply handler shares. It keeps the request's outcome,
// sends the reply, applies the access-policy gate of test builds, and at the end of the handler
// writes the outcome's debug line and counts the request under "method" and "code".
//
// Used by one handler task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pbservice/service.h"

namespace vellicor::pbservice {

class ReplyTemplate {
 public:
  // `logger` already carries the handler's request fields. `method` and `message` are texts
  // that outlive the template (the handlers' literals).
  ReplyTemplate(StandardPBService& service, pbServiceConn& conn, const Rpc::Segment& segment,
                mlog::Logger logger, std::string_view method, std::string_view message);
  // The request fields are "namespace" `ns` and "key" `key`, added to `request_logger` only once
  // a line is written: most requests write none. `request_logger`, `ns` and `key` outlive the
  // template.
  ReplyTemplate(StandardPBService& service, pbServiceConn& conn, const Rpc::Segment& segment,
                const mlog::Logger& request_logger, std::string_view ns, std::string_view key,
                std::string_view method, std::string_view message);
  // The outcome step.
  ~ReplyTemplate();
  ReplyTemplate(const ReplyTemplate&) = delete;
  ReplyTemplate& operator=(const ReplyTemplate&) = delete;

  // The policy gate: true when the policy refuses (or fails for) `ns`; the caller then replies
  // with its DENIED code and finishes.
  bool Denied(std::string_view ns);
  // Sends `reply` under the request's id; the error is kept for Finish.
  void Reply(const google::protobuf::Message& reply);
  // True to keep the connection; a failed reply is logged (unless an ordinary disconnect).
  bool Finish();
  // The request goes on without the handler (parked): whoever ends it counts it and writes its
  // outcome; this template does neither.
  void HandOver() { handed_over_ = true; }

  void Set(std::string status, int32_t code, merrors::Error err = {}) {
    status_ = std::move(status);
    status_code_ = code;
    status_err_ = std::move(err);
  }
  // Fields written before "status" in the outcome line.
  std::vector<mlog::Field>& leading_fields() { return leading_; }
  // Fields written between "status_code" and "error" in the outcome line.
  std::vector<mlog::Field>& extra_fields() { return extra_; }
  // The logger with the handler's request fields.
  const mlog::Logger& logger() const;
  // Whether the logger writes lines of `level`; asks without adding the request fields.
  bool Enabled(mlog::Level level) const { return base_->Enabled(level); }
  StandardPBService& service() { return service_; }
  pbServiceConn& conn() { return conn_; }

 private:
  StandardPBService& service_;
  pbServiceConn& conn_;
  const Rpc::Segment& segment_;
  // The logger with the request fields: made once a line is written.
  mutable std::optional<mlog::Logger> logger_;
  const mlog::Logger* const base_;  // the request's logger, without the fields of `logger_`
  const std::string_view ns_;
  const std::string_view key_;
  const std::string_view method_;
  const std::string_view message_;
  std::string status_;
  int32_t status_code_ = 0;
  merrors::Error status_err_;
  merrors::Error send_err_;
  std::vector<mlog::Field> leading_;
  std::vector<mlog::Field> extra_;
  bool handed_over_ = false;
};

}  // namespace vellicor::pbservice
