// Runtime profiles of this process on Linux, as plain texts: the command line, symbol look-up,
// CPU samples and a few named profiles (the heap of the C library's allocator, the threads).
//
// Every function may be called from any thread. One CPU profile runs at a time; it samples the
// process with the profiling timer (SIGPROF), whose handler takes a backtrace of the thread it
// interrupts, so it sees only threads that do not block SIGPROF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"

namespace vellicor::mpprof {

// The process's arguments from /proc/self/cmdline, separated by NUL bytes (none after the last).
merrors::Result<std::string> Cmdline();

// "num_symbols: 1\n", then "0x<address> <name>\n" for every address of `addresses` (hexadecimal
// with or without "0x", separated by "+") that falls into a loaded object. Names are demangled
// symbols where the object exports one, else "<object>+0x<offset>".
std::string Symbols(std::string_view addresses);

// The name of the code at `address` in the form Symbols uses; empty when no object holds it.
std::string SymbolName(uintptr_t address);

// Samples the process's CPU use 100 times a second for `duration` of `clock`'s time, then
// returns the samples as folded stacks: one line per distinct stack, its frames from the
// outermost to the innermost joined by ";", a blank and the number of samples, lines sorted by
// that number (highest first). ErrBusy while another profile runs.
merrors::Result<std::string> CPUProfile(mconc::Clock& clock, mconc::Duration duration);
extern const merrors::Error ErrBusy;

struct Profile {
  std::string name;
  int64_t count;  // what the profile counts now: threads, or the heap's bytes in use
};
// The named profiles, in name order.
std::vector<Profile> Profiles();

// Bytes the allocator has handed out and not taken back: the C library's, or in a sanitizer
// build the sanitizer's, which replaces it.
int64_t HeapBytesInUse();

// The named profile's text. "heap" (also "allocs"): the allocator's own report (malloc_info,
// XML); "threads":
// the number of threads, with `debug` >= 1 one line per thread (id, name, state, CPU time) and
// with `debug` >= 2 each thread's kernel stack where the system lets it be read.
// ErrUnknownProfile for any other name.
merrors::Result<std::string> WriteProfile(std::string_view name, int debug);
extern const merrors::Error ErrUnknownProfile;

}  // namespace vellicor::mpprof
