// ReplyWriter: the writer under the counting writer of every reply of the HTTP service.
//
// When the header goes out (by WriteHeader, or implicitly as 200 by the first Write or Flush) it
// settles the reply's marks, whatever a handler or a proxied upstream put there: exactly one
// version header with our version, and exactly one "X-Request-Id", the reply's own first one
// when it has one, else the request's. It records the status and the time of that moment, so an
// implicit 200 is logged as such. Informational statuses pass through without settling.
//
// Thread-safety: used by the one task serving the exchange.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/mconc/clock.h"
#include "pkg/mhttp/message.h"

namespace vellicor::httpservice {

class ReplyWriter : public mhttp::ResponseWriter {
 public:
  // `w` and the text of `id`, the request's id, must outlive the writer.
  ReplyWriter(mhttp::ResponseWriter& w, std::string_view id) : w_(w), id_(id) {}

  mhttp::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  merrors::Result<size_t> Write(mhttp::Bytes bytes) override;
  merrors::Error Flush() override;
  mhttp::CopyResult WriteFrom(mio::Reader& body) override;
  mhttp::CopyResult StreamFrom(mhttp::BodyPtr body) override;

  // 0 until the header went out.
  int status() const { return status_; }
  // The time the header went out; nullopt before.
  std::optional<mconc::TimePoint> header_time() const { return header_time_; }

 private:
  void Settle(int status);

  mhttp::ResponseWriter& w_;
  const std::string_view id_;
  int status_ = 0;
  std::optional<mconc::TimePoint> header_time_;
};

}  // namespace vellicor::httpservice
