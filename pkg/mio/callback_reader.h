// CallbackReader counts bytes as they stream: every Read is passed on to the wrapped reader
// and its byte count (0 when the read failed) is handed to the callback.
#pragma once

#include <functional>

#include "pkg/mio/io.h"

namespace vellicor::mio {

class CallbackReader : public Reader {
 public:
  // `reader` must outlive this object. `on_read` may be empty.
  CallbackReader(Reader& reader, std::function<void(size_t)> on_read)
      : reader_(reader), on_read_(std::move(on_read)) {}

  // The wrapped reader's result, unchanged; the callback runs first, also for 0 bytes and
  // for a failed read.
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  Reader& reader_;
  std::function<void(size_t)> on_read_;
};

}  // namespace vellicor::mio
