/*
 * Gives the cache client commands their shared plumbing: option values become connection settings,
 * descriptors are read and written with errors as results, and one task per key can run at once.
 * Reads from a file or standard input go through ReadFd, which turns the end of input into ErrEOF;
 * HashContent, CopyToFd and ReadAllFd loop until they see that value and pass other errors on.
 * Output goes through WriteFd, whose failure PrintOut makes fatal and PrintErr drops.
 * ReportKeyError only prints, so one key's failure need not end the tasks of the others.
 */
#include "cmd/orvix-vellicor/cache_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "fmt/format.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::cmd {

namespace {

constexpr size_t kPiece = 64 << 10;

}  // namespace

std::string ClientHelp(std::string_view usage, std::string_view description) {
  // fmt turns a doubled brace into a single one, so four in the source leave the two that
  // "{{.Command}}" needs in the text.
  if (usage.empty()) return fmt::format("\n{{{{.Command}}}}\n\n{}\n", description);
  return fmt::format("\n{{{{.Command}}}} {}\n\n{}\n", usage, description);
}

const mctx::Context& Background() {
  static const mctx::Context ctx = mctx::Context::Background();
  return ctx;
}

pb::ConnConfig ClientConnConfig(const std::string& user, const std::string& agent_jwt, bool tls,
                                bool insecure_skip_verify) {
  auto auth = resolveAuthValue(user, agent_jwt, insecure_skip_verify);
  // The value is dereferenced below, so this relies on errexit not returning.
  if (!auth) errexit(auth.error());
  pb::ConnConfig config;
  config.TLS = tls;
  config.InsecureSkipVerify = insecure_skip_verify;
  config.Auth = std::move(*auth);
  config.PreambleTimeout = ProgramTimings().client_preamble_timeout.chrono();
  config.ReplyTimeout = ProgramTimings().client_reply_timeout.chrono();
  return config;
}

std::unique_ptr<pb::Conn> NewClientConn(const cli::Command& c, const std::string& address) {
  return pb::NewStandardConn(
      address, ClientConnConfig(c.Text("--user"), c.Text("--agent-jwt"), c.Bool("--tls"),
                                c.Bool("--insecure-skip-verify")));
}

void CloseClientConn(pb::Conn& conn) { errexit(conn.Close()); }

merrors::Error WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return merrors::SysError("write", fd == STDOUT_FILENO ? "/dev/stdout" : "", errno);
    // A write may take only part of the text; the rest goes out on the next turn. After EINTR
    // nothing is removed and the same bytes are tried again.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void PrintOut(std::string_view text) { errexit(WriteFd(STDOUT_FILENO, text)); }

void PrintErr(std::string_view text) { (void)WriteFd(STDERR_FILENO, text); }

void ReportKeyError(std::string_view key, const merrors::Error& err) {
  PrintErr(fmt::format("error with {}: {}\n", mfmt::Quote(key), err.Text()));
}

void RunPerKey(const std::vector<std::string>& keys,
               const std::function<void(const std::string& key)>& task) {
  mconc::WaitGroup running;
  for (const std::string& key : keys) {
    // Counted before the spawn, so Wait cannot find a count of zero while a task is still to
    // start. The task may borrow `running` and `task` because Wait outlasts it; the key is copied.
    running.Add();
    mconc::Spawn([&running, &task, key] {
      task(key);
      running.Done();
    });
  }
  running.Wait();
}

merrors::Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return merrors::Fail(merrors::SysError("stat", path, errno));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
  return std::unique_ptr<InputFile>(new InputFile(path, fd, static_cast<uint64_t>(st.st_size)));
}

InputFile::~InputFile() {
  // The descriptor is -1 after a failed reopen in HashAndRewind, and then there is nothing to
  // close.
  if (fd_ >= 0) ::close(fd_);
}

merrors::Result<size_t> ReadFd(int fd, std::string_view name, std::span<uint8_t> buf) {
  // A read into no space would return 0, which below means the end of the input.
  if (buf.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return merrors::Fail(merrors::SysError("read", name, errno));
    if (n == 0) return merrors::Fail(merrors::ErrEOF);
    return static_cast<size_t>(n);
  }
}

merrors::Result<size_t> InputFile::Read(std::span<uint8_t> buf) { return ReadFd(fd_, path_, buf); }

merrors::Result<uint64_t> InputFile::HashAndRewind() {
  auto hash = HashContent(*this);
  if (!hash) return merrors::Fail(hash.error());
  // Hashing has used up the input, so without this step a later Read would give ErrEOF at once
  // instead of the content.
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return merrors::Fail(merrors::SysError("open", path_, errno));
  }
  return hash->blob_hash;
}

merrors::Result<ContentHash> HashContent(mio::Reader& in) {
  auto hasher = mcache::NewModifiedXXH64Hasher();
  ContentHash h;
  std::array<uint8_t, kPiece> buf;
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) break;
      return merrors::Fail(n.error());
    }
    // Only the *n bytes just read are hashed; the rest of the buffer may be left over from an
    // earlier, longer read.
    hasher->Write(std::span<const uint8_t>(buf.data(), *n));
    h.bytes += *n;
  }
  h.blob_hash = hasher->Sum64();
  return h;
}

merrors::Error CopyToFd(mio::Reader& body, int fd) {
  std::array<uint8_t, kPiece> buf;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return merrors::Is(n.error(), merrors::ErrEOF) ? merrors::Error() : n.error();
    // Reading goes on without a target, so the body is still consumed to its end and its errors
    // are still returned.
    if (fd < 0) continue;
    if (auto err = WriteFd(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) {
      return err;
    }
  }
}

merrors::Result<std::string> ReadAllFd(int fd, std::string_view name) {
  std::string all;
  std::array<uint8_t, kPiece> buf;
  for (;;) {
    auto n = ReadFd(fd, name, buf);
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) return all;
      return merrors::Fail(n.error());
    }
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace vellicor::cmd
