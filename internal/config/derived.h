// Settings records that other parts are built from, filled by `Config` (config.h).
//
// `MCacheSettings` is the cache store's settings record and `ClientConfig` the outbound HTTP
// client's, each under the name the configuration gives it. They are plain values: every call of a
// `Config` builder returns a new one that the caller owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/mcache/config.h"
#include "pkg/mhttp/client.h"
#include "pkg/mtime/duration.h"

namespace vellicor::config {

// The cache store's settings record; `Config::NewMCacheConfig` fills every field the configuration
// owns and leaves the rest (discard namespace, disk-usage operation, clock) to the store.
using MCacheSettings = mcache::Config;

// The settings of one outbound HTTP client, taken from one family of settings.
using mhttp::ClientConfig;

}  // namespace vellicor::config
