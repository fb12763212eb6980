// The standard collectors every instrumentation registry carries, under fixed names outside any
// namespace: the process's figures ("process_...") and the runtime's ("runtime_...").
#pragma once

#include <memory>

#include "pkg/i15n/registry.h"

namespace vellicor::i15n {

// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes, process_start_time_seconds,
// read from the operating system at each collection. A figure that cannot be read is left out.
std::shared_ptr<Collector> NewProcessCollector();

// runtime_threads (the process's threads) and runtime_heap_bytes (bytes the allocator has handed
// out and not taken back).
std::shared_ptr<Collector> NewRuntimeCollector();

}  // namespace vellicor::i15n
