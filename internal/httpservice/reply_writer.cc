#include "internal/httpservice/reply_writer.h"

#include "pkg/mhttp/uniform.h"
#include "product/product.h"

namespace vellicor::httpservice {

void ReplyWriter::WriteHeader(int status) {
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

merrors::Error ReplyWriter::Flush() {
  Settle(200);
  return w_.Flush();
}

namespace {

// True when `name` holds exactly `value` once: the mark is settled already, as it is on every
// reply the service wrote itself, and is left as it is.
bool HoldsOnly(const mhttp::Header& h, std::string_view name, std::string_view value) {
  const std::vector<std::string>* values = h.Values(name);
  return values != nullptr && values->size() == 1 && values->front() == value;
}

}  // namespace

void ReplyWriter::Settle(int status) {
  if (status_ != 0) return;
  status_ = status;
  header_time_ = mconc::RealClock().Now();
  mhttp::Header& h = w_.Header();
  if (!HoldsOnly(h, product::GraffitiHeader(), product::Version())) {
    h.Set(product::GraffitiHeader(), product::Version());
  }
  const std::string_view own = h.Get(mhttp::kIDHeader);
  if (own.empty()) {
    h.Set(mhttp::kIDHeader, id_);
  } else if (!HoldsOnly(h, mhttp::kIDHeader, own)) {
    h.Set(mhttp::kIDHeader, std::string(own));
  }
}

}  // namespace vellicor::httpservice
