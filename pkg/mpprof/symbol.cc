/*
 * Turns code addresses into readable names with dladdr and the C++ demangler. Symbols splits its
 * query and asks SymbolName for each address, as the CPU profile does for each distinct frame
 * address.
 */
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "pkg/mpprof/mpprof.h"

namespace vellicor::mpprof {

std::string SymbolName(uintptr_t address) {
  Dl_info info = {};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) return {};
  if (info.dli_sname != nullptr) {
    int status = 0;
    // The demangler returns memory from malloc, hence std::free. It fails on plain C names such as
    // "abort", which are then returned unchanged.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
  }
  const char* object = info.dli_fname != nullptr ? info.dli_fname : "?";
  return fmt::format("{}+0x{:x}", object, address - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

std::string Symbols(std::string_view addresses) {
  std::string out = "num_symbols: 1\n";
  while (!addresses.empty()) {
    const size_t plus = addresses.find('+');
    std::string_view word = addresses.substr(0, plus);
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t address = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    // Skips a word that is empty, too large or not hexadecimal to its end, such as "12g"; the
    // words after it are still looked up.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    const std::string name = SymbolName(address);
    if (!name.empty()) out += fmt::format("0x{:x} {}\n", address, name);
  }
  return out;
}

}  // namespace vellicor::mpprof
