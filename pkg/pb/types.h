// Plain records of the cache protocol that the store and the client share.
#pragma once

#include <string>

#include "pkg/mconc/clock.h"

namespace vellicor::pb {

// One entry of a key listing.
struct KeyTimestamp {
  std::string Key;
  mconc::TimePoint Timestamp;
};

}  // namespace vellicor::pb
