// LayeredFileSystem: the dashboard's files as the file route serves them. A file on disk under
// LocalPath is served in place of the built-in file of the same name, so an operator can replace
// single files or the whole site without a new executable.
//
// Only names without a backslash and without a ".." element are looked up on disk, each
// component opened below LocalPath without following a symbolic link, so the file opened always
// lies inside LocalPath; every other name, every name that crosses a link, and every name that
// does not open on disk as a regular file or a directory, goes to Fallback. Listings leave links
// out. The disk is looked at on every Open,
// so changes under LocalPath take effect at once.
//
// Thread-safety: Open may run on any number of threads; the fields are set before sharing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dashboardembed/fs.h"

namespace vellicor::httpservice {

class LayeredFileSystem : public dashboardembed::FileSystem {
 public:
  LayeredFileSystem(std::string local_path, const dashboardembed::FileSystem* fallback)
      : LocalPath(std::move(local_path)), Fallback(fallback) {}
  merrors::Result<std::unique_ptr<dashboardembed::File>> Open(std::string_view name) const override;

  std::string LocalPath;
  const dashboardembed::FileSystem* Fallback;  // not owned; outlives the view
};

// The disk path that `name` may be looked up under in `local_path`, or none when the name must
// not reach the disk (a backslash, a NUL or a ".." element).
std::optional<std::string> LocalFileName(std::string_view local_path, std::string_view name);

// Opens `name` below the directory `root` read-only, a regular file or a directory only:
// anything else (a device, a pipe) fails as not existing, so it can never hold up a request, and
// so does a name that LocalFileName refuses or one that crosses a symbolic link anywhere below
// `root` (the final component or one in the middle).
merrors::Result<std::unique_ptr<dashboardembed::File>> OpenDiskFile(const std::string& root,
                                                                    std::string_view name);

}  // namespace vellicor::httpservice
