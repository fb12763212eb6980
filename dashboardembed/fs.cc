/*
 * Keeps directories and files in one flat map keyed by cleaned absolute path, so a directory's
 * listing is a scan over the keys that share its prefix. Unpack decompresses the stored gzip
 * members into the shared MemFS once; HTTPFS then turns each Open into a look-up there. Opening
 * yields a MemFile that holds its own listing and a share of the content, independent of the map
 * from then on. Writes check the parent first, so directories have to be made from the top down.
 */
#include "dashboardembed/fs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "dashboardembed/stored.h"
#include "pkg/mpath/mfilepath/filepath.h"

namespace vellicor::dashboardembed {

namespace {

// Takes a cleaned absolute path, so a slash is always found: "/static/js" gives "js".
std::string BaseName(const std::string& clean) {
  if (clean == "/") return "/";
  return clean.substr(clean.rfind('/') + 1);
}

// "/static/js" gives "/static" and "/static" gives "/". The root is its own parent, which lets
// CheckParent handle "/" without a special case.
std::string ParentOf(const std::string& clean) {
  const size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// An open in-memory file: it shares the content, so a reader never sees a later change.
class MemFile : public File {
 public:
  MemFile(FileInfo info, std::shared_ptr<const std::string> content, std::vector<FileInfo> entries)
      : info_(std::move(info)), content_(std::move(content)), entries_(std::move(entries)) {}

  merrors::Result<FileInfo> Stat() override { return info_; }

  merrors::Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset) override {
    // Must come first: a directory has no content, so content_ is null below this point.
    if (info_.dir) return merrors::Fail(merrors::New("is a directory"));
    if (offset < 0) return merrors::Fail(merrors::New("negative offset"));
    const auto size = static_cast<int64_t>(content_->size());
    if (offset >= size) return size_t{0};
    // The end of the content limits the copy: 3 bytes read from offset 1 into an 8-byte buffer
    // give 2.
    const size_t n = std::min(out.size(), static_cast<size_t>(size - offset));
    std::memcpy(out.data(), content_->data() + offset, n);
    return n;
  }

  merrors::Result<std::vector<FileInfo>> ReadDir() override {
    if (!info_.dir) return merrors::Fail(merrors::New("not a directory"));
    return entries_;
  }

 private:
  FileInfo info_;
  std::shared_ptr<const std::string> content_;
  std::vector<FileInfo> entries_;
};

merrors::Result<std::string> Gunzip(std::string_view gz) {
  z_stream s{};
  // 15 selects the largest window and the added 16 makes zlib accept a gzip wrapper only, not a
  // raw or zlib stream.
  if (inflateInit2(&s, 16 + 15) != Z_OK) return merrors::Fail(merrors::New("gzip: cannot start"));
  std::string out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char buf[65536];
  // Each round offers a fresh 64 KiB buffer and appends what inflate filled of it. Input that ends
  // too soon makes no progress in a later round, which gives Z_BUF_ERROR and is reported as an
  // unexpected EOF.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  // Released before the result is examined, so the failure returns below don't leak zlib's state.
  inflateEnd(&s);
  if (rc != Z_STREAM_END) {
    return merrors::Fail(rc == Z_DATA_ERROR ? merrors::New("gzip: bad header")
                                            : merrors::New("unexpected EOF"));
  }
  // A stored file is one gzip member; anything after it is damage.
  if (s.avail_in != 0) return merrors::Fail(merrors::New("gzip: trailing bytes"));
  return out;
}

}  // namespace

// The leading "/" makes the path rooted before cleaning, so "/../../a" becomes "/a" and an empty
// name becomes "/".
std::string CleanName(std::string_view name) { return mfilepath::Clean("/" + std::string(name)); }

merrors::Result<std::unique_ptr<File>> MemFS::Open(std::string_view name) const {
  const std::string clean = CleanName(name);
  auto it = nodes_.find(clean);
  if (it == nodes_.end()) {
    return merrors::Fail(
        merrors::WithCause("open " + clean + ": file does not exist", merrors::ErrNotExist));
  }
  const Node& node = it->second;
  FileInfo info{BaseName(clean), node.dir,
                node.content ? static_cast<int64_t>(node.content->size()) : 0, node.mod_time};
  std::vector<FileInfo> entries;
  if (node.dir) {
    const std::string prefix = clean == "/" ? "/" : clean + "/";
    // Keys below a directory are contiguous in the sorted map, so the scan stops at the first one
    // without the prefix. For "/static/", "/static/js" is listed while "/static/js/main.js" is
    // skipped, as it has a further slash. Map order also gives the entries their order by name.
    for (auto e = nodes_.upper_bound(prefix); e != nodes_.end(); ++e) {
      if (e->first.compare(0, prefix.size(), prefix) != 0) break;
      if (e->first.find('/', prefix.size()) != std::string::npos) continue;
      entries.push_back(
          FileInfo{e->first.substr(prefix.size()), e->second.dir,
                   e->second.content ? static_cast<int64_t>(e->second.content->size()) : 0,
                   e->second.mod_time});
    }
  }
  return std::unique_ptr<File>(
      std::make_unique<MemFile>(std::move(info), node.content, std::move(entries)));
}

// Expects a cleaned path. A parent that is a file counts as missing too. The second check keeps
// WriteFile from replacing a directory; Mkdir has already refused existing names by then.
merrors::Error MemFS::CheckParent(const std::string& clean) const {
  auto parent = nodes_.find(ParentOf(clean));
  if (parent == nodes_.end() || !parent->second.dir) {
    return merrors::WithCause("open " + clean + ": file does not exist", merrors::ErrNotExist);
  }
  auto self = nodes_.find(clean);
  if (self != nodes_.end() && self->second.dir) {
    return merrors::New("open " + clean + ": is a directory");
  }
  return {};
}

merrors::Error MemFS::Mkdir(std::string_view name) {
  const std::string clean = CleanName(name);
  if (nodes_.contains(clean)) return merrors::New("mkdir " + clean + ": file exists");
  if (merrors::Error err = CheckParent(clean)) return err;
  nodes_[clean] = Node{true, nullptr, std::chrono::system_clock::now()};
  return {};
}

merrors::Error MemFS::WriteFile(std::string_view name, std::string content) {
  const std::string clean = CleanName(name);
  if (merrors::Error err = CheckParent(clean)) return err;
  // Puts a new string in place instead of changing the old one, so a file opened earlier keeps
  // reading its former content.
  nodes_[clean] = Node{false, std::make_shared<const std::string>(std::move(content)),
                       std::chrono::system_clock::now()};
  return {};
}

MemFS& FS() {
  static MemFS* fs = new MemFS();  // never destroyed: requests may read it until exit
  return *fs;
}

merrors::Result<std::unique_ptr<File>> HTTPFS::Open(std::string_view name) const {
  // Prefix and name are joined without a separator, so the slash between them has to come from one
  // of the two: "/static" and "/js" give "/static/js".
  return FS().Open(Prefix + std::string(name));
}

const HTTPFS HTTP;

merrors::Error Unpack() {
  static std::once_flag once;
  static merrors::Error outcome;
  // Concurrent first callers wait here until the unpacking is done. A failure is kept in outcome
  // and is not retried.
  std::call_once(once, [] { outcome = UnpackFiles(FS(), StoredFiles()); });
  return outcome;
}

merrors::Error UnpackFiles(MemFS& fs, std::span<const StoredFile> files) {
  // "static" comes first because Mkdir refuses a directory whose parent is missing.
  for (std::string_view dir : {"static", "static/css", "static/js"}) {
    if (merrors::Error err = fs.Mkdir(dir)) return err;
  }
  for (const StoredFile& f : files) {
    auto content = Gunzip(f.gzip);
    // The file's name is added here because Gunzip's errors don't carry one; WriteFile's already
    // hold the path. Files unpacked before a failure stay in place.
    if (!content) return merrors::Wrapf(content.error(), "unable to unpack {}", f.name);
    if (merrors::Error err = fs.WriteFile(f.name, std::move(*content))) return err;
  }
  return {};
}

}  // namespace vellicor::dashboardembed
