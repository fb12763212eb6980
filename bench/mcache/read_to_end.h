#pragma once

// What both store benches do with an opened entry: read it to its end and count the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mcache/cache.h"

namespace vellicor::mcachebench {

// The bytes of `key` in `nspace`, read in pieces of `piece` bytes; the reason when it cannot
// be opened or a read fails before the end.
inline merrors::Result<size_t> ReadToEnd(mcache::Cache& cache, std::string_view nspace,
                                         const std::string& key, size_t piece) {
  auto f = cache.Open(nspace, key);
  if (!f) return merrors::Fail(f.error());
  std::vector<uint8_t> buf(piece);
  size_t total = 0;
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      (*f)->Close();
      if (!merrors::Is(n.error(), merrors::ErrEOF)) return merrors::Fail(n.error());
      return total;
    }
    total += *n;
  }
}

}  // namespace vellicor::mcachebench
