// LimitAllocatorArenas: caps the heap arenas the C library's allocator makes for threads.
//
// The allocator gives threads that contend for the heap arenas of their own, up to eight per
// core, and each arena reserves 64 MiB of address space however little of it is used. A process
// whose connections are served by many short-lived threads soon reserves hundreds of MiB for a
// few MiB of heap, and under an address-space limit fails allocations long before memory runs
// out. Call once at process start, before threads start (arenas made before stay).
#pragma once

namespace vellicor::mconc {

// The arenas a process keeps at most after LimitAllocatorArenas.
inline constexpr int kAllocatorArenas = 4;

void LimitAllocatorArenas();

}  // namespace vellicor::mconc
