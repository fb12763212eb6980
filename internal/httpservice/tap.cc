/*
 * Bytes read from the body go to the cache entry and the counter as well, until the first Close
 * shuts entry and body; the destructor calls Close for a reader dropped without one.
 */
#include "internal/httpservice/tap.h"

#include "pkg/i15n/i15n.h"

namespace vellicor::httpservice {

tapToCacheReader::tapToCacheReader(mhttp::BodyPtr body, std::unique_ptr<mcache::File> cache_file,
                                   std::shared_ptr<i15n::Counter> metric_bytes_in)
    : body_(std::move(body)),
      cache_file_(std::move(cache_file)),
      metric_bytes_in_(std::move(metric_bytes_in)) {}

tapToCacheReader::~tapToCacheReader() { Close(); }

merrors::Result<size_t> tapToCacheReader::Read(std::span<uint8_t> buf) {
  auto n = body_->Read(buf);
  if (n && *n > 0 && !closed_) {
    (void)cache_file_->Write(std::span<const uint8_t>(buf.data(), *n));
    if (metric_bytes_in_) metric_bytes_in_->Add(static_cast<double>(*n));
  }
  return n;
}

merrors::Error tapToCacheReader::Close() {
  if (closed_) return {};
  // Set before either close runs, so a later call, the destructor's included, returns at once.
  closed_ = true;
  merrors::Error file_err = cache_file_->Close();
  merrors::Error body_err = body_->Close();
  return file_err ? file_err : body_err;
}

}  // namespace vellicor::httpservice
