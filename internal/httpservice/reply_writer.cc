/*
 * Forwards a reply to the wrapped writer, passing first through Settle, which acts only on the
 * first call that sends a final header.
 */
#include "internal/httpservice/reply_writer.h"

#include "pkg/mhttp/uniform.h"
#include "product/product.h"

namespace vellicor::httpservice {

void ReplyWriter::WriteHeader(int status) {
  // 103 followed by 204 records 204: the 1xx status leaves status_ at 0, so the final one still
  // settles.
  if (status < 100 || status >= 200) Settle(status);
  w_.WriteHeader(status);
}

merrors::Result<size_t> ReplyWriter::Write(mhttp::Bytes bytes) {
  Settle(200);
  return w_.Write(bytes);
}

mhttp::CopyResult ReplyWriter::WriteFrom(mio::Reader& body) {
  Settle(200);
  return w_.WriteFrom(body);
}

mhttp::CopyResult ReplyWriter::StreamFrom(mhttp::BodyPtr body) {
  Settle(200);
  return w_.StreamFrom(std::move(body));
}

merrors::Error ReplyWriter::Flush() {
  Settle(200);
  return w_.Flush();
}

void ReplyWriter::Settle(int status) {
  // A later WriteHeader(500) is still forwarded, but the first status and time stay.
  if (status_ != 0) return;
  status_ = status;
  header_time_ = mconc::RealClock().Now();
  mhttp::Header& h = w_.Header();
  h.Set(product::GraffitiHeader(), product::Version());
  // One look-up where the reply holds one id already, as it mostly does.
  const std::vector<std::string>* ids = h.Values(mhttp::kIDHeader);
  if (ids != nullptr && ids->size() == 1 && !ids->front().empty()) return;
  // Reached with no id, several, or an empty one: "one" and "two" become "one".
  const std::string_view own = h.Get(mhttp::kIDHeader);
  h.Set(mhttp::kIDHeader, own.empty() ? std::string_view(id_) : own);
}

}  // namespace vellicor::httpservice
