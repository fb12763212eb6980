// libFuzzer target: the restore of the persisted metrics file, which a damaged disk or a hostile
// local user may have written. The input is the file; the instrumentation is built from it, and
// the pairs that a restored value may attach to are registered and used afterwards, as the
// agent's services do. Nothing in the file may end the process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/i15n/i15n.h"

namespace {

const std::string& FilePath() {
  static const std::string* path = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("i15n-restore-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return new std::string((dir / "pellimar-vellicor.metrics").string());
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellicor;
  const std::string& path = FilePath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  const i15n::HelpTable help = {{"cache", {{"hits", "Cache hits."}, {"bytes", "Bytes."}}}};
  auto inst = i15n::New("vellicor", mlog::Logger(), "test", path, help);
  inst->Counter("cache", "hits")->Add(1);
  inst->Gauge("cache", "size")->Add(-1);
  inst->Counters("cache", "requests", {"code", "method"})
      ->Counter({{"code", "200"}, {"method", "GET"}})
      ->Add(2);
  auto t = inst->Throughput("cache", "bytes");
  t->Add(10, 20);
  (void)t->Read();
  (void)inst->Throughput("agent", "upload")->RollingRead();
  for (const auto& each : inst->Throughputs()) (void)each->Read();
  return 0;
}
