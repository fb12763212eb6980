// Settings records that other parts are built from, filled by `Config` (config.h).
//
// `MCacheSettings` is the part of the cache store's settings record that the configuration fills;
// `ClientConfig` (the outbound client's own record) holds the settings of one outbound HTTP
// client. They are plain values: every call of a `Config` builder returns a new one that the
// caller owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/mhttp/client.h"
#include "pkg/mtime/duration.h"

namespace vellicor::i15n {
class I15N;
}  // namespace vellicor::i15n

namespace vellicor::config {

// The cache store's settings as the configuration fills them. -1 for a threshold or a percentage
// means that it is off.
struct MCacheSettings {
  std::shared_ptr<i15n::I15N> Instrm;  // the agent's instrumentation object, shared
  std::string OrgID;
  std::string Dir;  // absolute cache directory
  int64_t DirSplit = 0;
  bool BlobHashRequired = false;
  bool BlobHashValidateWrites = false;
  int64_t MinFreeBytes = 0;
  int64_t MinFreePercent = 0;
  int64_t EvictUntilFreeBytes = 0;
  int64_t EvictUntilFreePercent = 0;
  int64_t MaxUsedBytes = 0;
  int64_t MaxUsedPercent = 0;
  int64_t EvictUntilUsedBytes = 0;
  int64_t EvictUntilUsedPercent = 0;
  int64_t MaxPending = 0;
  bool NoAccessTimes = false;
  mtime::Duration MonitorInterval{};
  int64_t CommittedChanSize = 0;  // capacity of the committed-keys queue
  std::string DiscardNamespace;   // left empty: the store's own default applies
};

// The settings of one outbound HTTP client, taken from one family of settings.
using mhttp::ClientConfig;

}  // namespace vellicor::config
