// A loopback port that is free now, for a child process that must be told its port up front.
#pragma once

#include <cstdint>

namespace vellicor::testchild {

// Binds 127.0.0.1:0, reads the port the system chose and lets it go again.
int64_t FreePort();

}  // namespace vellicor::testchild
