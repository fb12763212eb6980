/*
 * Drains a reader into a string through a fixed buffer on the stack.
 */
#include "pkg/mio/read_all.h"

#include <algorithm>
#include <array>

namespace vellicor::mio {

merrors::Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  std::array<uint8_t, 64 * 1024> buf;
  while (out.size() < limit) {
    // Never asks past the limit: with a limit of 5 and 4 bytes in, the next read gets one byte.
    const size_t want = std::min(buf.size(), limit - out.size());
    auto n = r.Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) break;
      return merrors::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

}  // namespace vellicor::mio
