// Reading a stream to its end.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "pkg/mio/io.h"

namespace vellicor::mio {

// The rest of `r`, or the error of the read that failed; the end of the stream is no error.
// Reading stops once `limit` bytes are in, so a caller that must tell a longer stream apart asks
// for one byte more than it keeps. The reader is not closed.
merrors::Result<std::string> ReadAll(Reader& r, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace vellicor::mio
