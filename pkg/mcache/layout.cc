/*
 * Turns namespaces and keys into paths through md5 digests, so their text never reaches the file
 * system and its length does not matter. EntryPath is EntryTail joined below a layer by
 * EntryPathIn, and one tail therefore names the same entry in different layers.
 */
#include "pkg/mcache/layout.h"

#include <algorithm>

#include "pkg/mbytes/md5.h"
#include "pkg/mpath/mfilepath/filepath.h"

namespace vellicor::mcache {

// The clamp keeps split_ within the 32 hex digits of an md5 text; a negative split would become a
// huge length in substr and select the whole digest.
Layout::Layout(std::string dir, std::string_view org_id, int split)
    : dir_(dir.empty() ? "." : std::move(dir)),
      org_dir_(mbytes::MD5String(org_id)),
      split_(std::clamp(split, 0, 32)) {}

std::string Layout::LayerDir(std::string_view layer) const {
  return mfilepath::Join({dir_, layer});
}

std::string Layout::NamespaceDir(std::string_view layer, std::string_view ns) const {
  return mfilepath::Join({dir_, layer, org_dir_, mbytes::MD5String(ns)});
}

std::string Layout::EntryPath(std::string_view layer, std::string_view ns,
                              std::string_view key) const {
  return EntryPathIn(layer, EntryTail(ns, key));
}

std::string Layout::EntryTail(std::string_view ns, std::string_view key) const {
  const std::string k = mbytes::MD5String(key);
  return mfilepath::Join(
      {org_dir_, mbytes::MD5String(ns), std::string_view(k).substr(0, split_), k});
}

std::string Layout::EntryPathIn(std::string_view layer, std::string_view tail) const {
  return mfilepath::Join({dir_, layer, tail});
}

std::string Layout::TrackingFile() const {
  return mfilepath::Join({dir_, kCommittedLayer, kTrackingFileName});
}

std::string Layout::TempPrefix(std::string_view key) { return "." + mbytes::MD5String(key) + "."; }

std::string Layout::EntryDigest(std::string_view ns, std::string_view key) {
  std::string k(ns);
  // The 0x00 keeps pairs such as ("a", "bc") and ("ab", "c") from sharing a digest.
  k.push_back('\0');
  k.append(key);
  return mbytes::MD5String(k);
}

}  // namespace vellicor::mcache
