// Debugging tools that work on local files: the blob hash of some content and the tracking file
// of a cache store.
#include <unistd.h>

#include <memory>
#include <string>

#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "pkg/mcache/asset_records.h"
#include "pkg/mcache/cache.h"

namespace vellicor::cmd {

namespace {

// Both kinds of input end up behind one reader, so hashing and error handling are the same for a
// file and for stdin.
int BlobHash(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  std::unique_ptr<mio::Reader> in;
  // Only the exact text "-" means stdin; a file of that name can still be given as "./-".
  if (c.Args[0] == "-") {
    in = std::make_unique<StdinReader>();
  } else {
    auto file = InputFile::Open(c.Args[0]);
    if (!file) errexit(file.error());
    in = std::move(*file);
  }
  auto hash = HashContent(*in);
  if (!hash) errexit(hash.error());
  // The hash is padded to the full 16 hex digits of 64 bits, so a value of 0x1f prints as
  // 000000000000001f.
  PrintOut(fmt::format("{} bytes of content resulting in a blob hash (Modified XXH64) of {:016x}\n",
                       hash->bytes, hash->blob_hash));
  return 0;
}

int FenwixDump(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  errexit(mcache::FenwixDump(c.Args[0]));
  return 0;
}

// Changes the file at the given path, unlike the dump, and asks for no confirmation first.
int FenwixClearSource(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  errexit(mcache::FenwixClearSource(c.Args[0]));
  return 0;
}

}  // namespace

void RegisterLocalTools(cli::Command& root) {
  cli::Command& tool = Group(root, "tool");
  tool.Add(NewCommand("blob-hash", "Calculate the blob hash for content.",
                      ClientHelp("<file>",
                                 "Calculates the blob hash (XXH64) for the content of <file>, you "
                                 "may use a single dash `-` for <file> to represent stdin."),
                      BlobHash, {}));
  // Add returns the new command, which lets clearsource be hung below it. So "fenwix" is both a
  // command with its own action, the dump, and the parent of another.
  cli::Command& fenwix = tool.Add(
      NewCommand("fenwix", "Debug access to the fenwix.db (cache tracking).",
                 ClientHelp("<path-to-fenwix.db>", "Dumps information from <path-to-fenwix.db>."),
                 FenwixDump, {}));
  fenwix.Add(
      NewCommand("clearsource", "clear all data in bucket 'source', 'dependency' and 'reference'",
                 ClientHelp("<path-to-fenwix.db>", "Do this before uploading new source infos."),
                 FenwixClearSource, {}));
}

}  // namespace vellicor::cmd
