// libFuzzer target: opens an arbitrary file image read-only and read-write, walks every bucket
// with cursors, runs Check and Stats, and makes a few changes. A damaged file may give errors,
// never a crash or a read outside the mapping.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

constexpr int kMaxItems = 20000;

void WalkBucket(Bucket* b, int depth, int& budget) {
  if (!b || depth > 6) return;
  Cursor c = b->Cursor();
  std::vector<std::string> children;
  for (Item it = c.First(); it && budget-- > 0; it = c.Next()) {
    if (!it.value) children.emplace_back(*it.key);
  }
  for (Item it = c.Last(); it && budget-- > 0; it = c.Prev()) {
  }
  c.Seek("k");
  c.Prev();
  b->Get("k");
  b->Stats();
  for (const std::string& name : children) WalkBucket(b->GetBucket(name), depth + 1, budget);
}

Error Walk(Tx& tx) {
  tx.Check();
  int budget = kMaxItems;
  WalkBucket(tx.root(), 0, budget);
  return Error();
}

Error Change(Tx& tx) {
  Cursor c = tx.Cursor();
  std::vector<std::string> names;
  for (Item it = c.First(); it && names.size() < 4; it = c.Next()) names.emplace_back(*it.key);
  for (const std::string& name : names) {
    if (Bucket* b = tx.Bucket(name)) {
      b->Put("k", "v");
      b->Delete("k0");
      b->CreateBucketIfNotExists("n");
      b->DeleteBucket("n");
      Cursor bc = b->Cursor();
      if (bc.First()) bc.Delete();
    }
  }
  if (!names.empty()) tx.DeleteBucket(names.back());
  auto nb = tx.CreateBucketIfNotExists("fuzz");
  if (nb) (*nb)->Put("key", std::string(3000, 'x'));
  return Error();
}

std::string& Dir() {
  static std::string dir;
  return dir;
}

const std::string& Path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/fenwix-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    Dir() = tmpl;
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return Dir() + "/db";
  }();
  return path;
}

void WriteFile(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(Path().c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace
}  // namespace vellicor::fenwix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellicor::fenwix;
  if (size == 0) return 0;  // an empty file would be initialised, not read
  for (bool read_only : {true, false}) {
    WriteFile(data, size);
    Options o;
    o.ReadOnly = read_only;
    o.NoSync = true;
    auto db = DB::Open(Path(), 0600, &o);
    if (!db) continue;
    (*db)->View(Walk);
    if (!read_only) {
      (*db)->Update(Change);
      (*db)->View(Walk);
    }
    (*db)->Close();
  }
  return 0;
}
