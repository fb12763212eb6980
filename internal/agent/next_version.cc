/*
 * Fetches an executable over HTTP into a temporary file, hashing each piece as it is written, and
 * renames it into the binary directory only after status, length and digest have all passed.
 * TempFile owns the file on disk, so an early return needs no cleanup of its own. Once a response
 * has arrived, each path calls `finish` exactly once, which closes the body and logs the exchange;
 * the callbacks come after that.
 */
#include "internal/agent/next_version.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>

#include "internal/httpservice/digest_hasher.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mstrings/strings.h"
#include "product/product.h"

namespace vellicor::agent {
namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kStatusBodyExcerpt = 1024;

// Reads errno, so it must be called before anything else that could change it.
merrors::Error Errno(const char* op, const std::string& path) {
  return merrors::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// The temporary file: closed and removed on every way out but a rename.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  merrors::Error Create(const std::string& dir, const std::string& name) {
    std::string tmpl = dir + "/" + name + ".XXXXXX";
    // The call writes the chosen name over the X's in `tmpl`, so two downloads at once get
    // different files.
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd_ < 0) return Errno("mkstemp", tmpl);
    path_ = tmpl;
    return {};
  }
  merrors::Error Write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      // A write may take fewer bytes than offered: if 40000 of 65536 go out, the next round offers
      // the remaining 25536.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("write", path_);
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  // Closes it, makes it executable and moves it to `target`.
  merrors::Error Install(const std::string& target) {
    const int fd = fd_;
    // Cleared before the close, so the destructor does not close the same number again, even if
    // the close fails.
    fd_ = -1;
    if (::close(fd) != 0) return Errno("close", path_);
    if (::chmod(path_.c_str(), 0755) != 0) return Errno("chmod", path_);
    // Replaces an older file in one step, but works only within one file system, so the temporary
    // file and the target must share one.
    if (::rename(path_.c_str(), target.c_str()) != 0) return Errno("rename", target);
    // An empty path tells the destructor that there is nothing left to unlink.
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

bool WellFormedDigest(const std::string& sha256) {
  if (sha256.size() != 64) return false;
  for (char c : sha256) {
    // The cast matters: a negative char passed to isxdigit is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string NextExecutableName() { return std::string(product::ProductSlug()) + "-next"; }

void downloadVersionExecutable(const VersionDownload& d) {
  const std::string name = NextExecutableName();
  TempFile tmp;
  // Made before the request, so an unusable persist directory costs no exchange.
  if (merrors::Error err = tmp.Create(d.persist_dir, name)) {
    d.logger.Error("unable to create temporary file for the next version",
                   mlog::String("persistPath", d.persist_dir), mlog::String("filename", name),
                   mlog::Err(err));
    return;
  }
  const mlog::Logger log =
      d.logger.With(mlog::String("method", "GET"), mlog::String("target", d.address),
                    mlog::String("target_os", "linux"));

  const mctx::Context client_ctx = d.client->DefaultContext();
  auto built = mhttp::UniformFromContext(client_ctx)->NewRequest("GET", d.address, nullptr, "");
  if (!built) {
    log.Error("NewRequest error", mlog::Err(built.error()));
    return;
  }
  mhttp::Request& req = *built;
  for (const auto& [header, values] : mhttp::AttemptHeaderFnFromContext(client_ctx)()) {
    // A header the request already carries wins over the one from the attempt function.
    if (!req.header.Has(header)) req.header.SetValues(header, values);
  }
  req.header.Set("Content-Length", "0");
  req.ctx = d.ctx;

  mconc::Clock& clock = mconc::RealClock();
  const mconc::TimePoint start = clock.Now();
  auto resp = d.client->Do(req);
  if (!resp) {
    log.Error("client.Do error", mlog::Err(resp.error()));
    return;
  }
  const mconc::TimePoint header_at = clock.Now();
  mhttp::UniformFromContext(client_ctx)->Response(*resp, req.header.Get(mhttp::kIDHeader));

  // The outcome goes to the request log once the body is closed and counted.
  auto finish = [&](const merrors::Error& outcome) {
    if (resp->body) resp->body->Close();
    // Null for a missing body or one of another type, which then counts as 0 bytes.
    const auto* counted = dynamic_cast<const mhttp::Body*>(resp->body.get());
    mhttp::AddBytesInFnFromContext(client_ctx)(
        static_cast<double>(counted ? counted->ByteCount() : 0));
    mhttp::HTTPLoggerFromContext(client_ctx)
        ->LogFromClient(req, *resp, header_at - start, clock.Now() - start, outcome);
  };

  if (resp->status_code < 200 || resp->status_code > 299) {
    std::string excerpt(kStatusBodyExcerpt, '\0');
    size_t got = 0;
    if (resp->body) {
      auto n = resp->body->Read(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(excerpt.data()), excerpt.size()));
      // There is a single read, and one that fails leaves the excerpt empty, so the error then
      // carries the status alone.
      if (n) got = *n;
    }
    excerpt.resize(got);
    finish(merrors::Errorf("server gave unexpected response status {} {}", resp->status_code,
                           excerpt));
    return;
  }

  std::unique_ptr<mcache::Hasher> hasher = httpservice::NewSHA256Hasher();
  std::array<uint8_t, kPiece> buf;
  int64_t total = 0;
  while (resp->body) {
    auto n = resp->body->Read(buf);
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) break;
      finish(n.error());
      return;
    }
    const std::span<const uint8_t> piece(buf.data(), *n);
    if (merrors::Error err = tmp.Write(piece)) {
      finish(err);
      return;
    }
    hasher->Write(piece);
    total += static_cast<int64_t>(*n);
  }
  // Checked before the digest, so a short body is not taken for a wrong one: 600 of 1000 bytes
  // ends here without calling `rejected`. A negative content length skips this check and leaves
  // the decision to the digest.
  if (resp->content_length >= 0 && total != resp->content_length) {
    finish(merrors::Errorf("unexpected EOF: {} of {} bytes", total, resp->content_length));
    return;
  }
  const std::string got = mcache::HexString(hasher->Sum(""));
  // WellFormedDigest accepts upper-case digits too, hence the lower-casing.
  if (got != mstrings::ToLower(d.next.sha256)) {
    finish(merrors::Errorf("digest mismatch for version {}: got {}, want {}", d.next.version, got,
                           d.next.sha256));
    if (d.rejected) d.rejected(d.next);
    return;
  }
  if (merrors::Error err = tmp.Install(d.binary_dir + "/" + name)) {
    finish(err);
    return;
  }
  finish({});
  if (d.completed) d.completed(d.next.version);
}

}  // namespace vellicor::agent
