// What the running build is: the processor architecture and the compiler, in the words the log
// records use ("amd64", "arm64"; "gcc", "clang").
#pragma once

#include <string_view>

namespace vellicor::utils {

inline std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

inline std::string_view Compiler() {
#if defined(__clang__)
  return "clang";
#else
  return "gcc";
#endif
}

}  // namespace vellicor::utils
