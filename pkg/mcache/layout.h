// Where entries lie on disk: `<Dir>/<layer>/<md5(OrgID)>/<md5(namespace)>/<split>/<md5(key)>`,
// the split directory being the first `DirSplit` characters of md5(key) (none for 0).
#pragma once

#include <string>
#include <string_view>

namespace vellicor::mcache {

inline constexpr std::string_view kPendingLayer = "cachedbpending";
inline constexpr std::string_view kCommittedLayer = "cachedb";
inline constexpr std::string_view kBetaLayer = "cache";
inline constexpr std::string_view kPendingPrevious = "cachedbpendingprevious";
inline constexpr std::string_view kTrackingFileName = "fenwix.db";
inline constexpr std::string_view kPreallocateProbePrefix = ".test-preallocate.";

class Layout {
 public:
  Layout(std::string dir, std::string_view org_id, int split);

  const std::string& Dir() const { return dir_; }
  std::string LayerDir(std::string_view layer) const;
  std::string NamespaceDir(std::string_view layer, std::string_view ns) const;
  std::string EntryPath(std::string_view layer, std::string_view ns, std::string_view key) const;
  // The part of an entry's path below its layer directory, the same in every layer: with
  // EntryPathIn, the paths of several layers cost one set of digests.
  std::string EntryTail(std::string_view ns, std::string_view key) const;
  std::string EntryPathIn(std::string_view layer, std::string_view tail) const;
  std::string TrackingFile() const;
  // The prefix of a writer's temporary file names: "." md5(key) ".".
  static std::string TempPrefix(std::string_view key);
  // md5 of namespace, 0x00, key: names an entry among the writers at work.
  static std::string EntryDigest(std::string_view ns, std::string_view key);

 private:
  std::string dir_;
  std::string org_dir_;
  int split_;
};

}  // namespace vellicor::mcache
