/*
 * Forwards each read to the wrapped reader and reports its size before returning.
 */
#include "pkg/mio/callback_reader.h"

namespace vellicor::mio {

merrors::Result<size_t> CallbackReader::Read(std::span<uint8_t> buf) {
  merrors::Result<size_t> n = reader_.Read(buf);
  if (on_read_) on_read_(n ? *n : 0);
  return n;
}

}  // namespace vellicor::mio
