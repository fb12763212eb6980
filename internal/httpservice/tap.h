// tapToCacheReader: a body that copies every byte read through it into a cache entry.
//
// Reads pass through unchanged (count and error of the wrapped body); a failed write into the
// entry is not reported, since the entry then fails its content check at close. Close closes the
// entry, then the body, and reports the entry's error first; a second Close does nothing. Used by
// the one task that moves the body.
#pragma once

#include <memory>

#include "pkg/mcache/file.h"
#include "pkg/mhttp/message.h"

namespace vellicor::i15n {
class Counter;
}

namespace vellicor::httpservice {

class tapToCacheReader : public mhttp::ReadCloser {
 public:
  // `metric_bytes_in` may be null.
  tapToCacheReader(mhttp::BodyPtr body, std::unique_ptr<mcache::File> cache_file,
                   std::shared_ptr<i15n::Counter> metric_bytes_in);
  ~tapToCacheReader() override;

  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;
  merrors::Error Close() override;

 private:
  mhttp::BodyPtr body_;
  std::unique_ptr<mcache::File> cache_file_;
  std::shared_ptr<i15n::Counter> metric_bytes_in_;
  bool closed_ = false;
};

}  // namespace vellicor::httpservice
