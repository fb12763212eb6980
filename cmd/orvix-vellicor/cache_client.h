// What the cache client tools share: one client connection per command built from the
// connection options, fatal exits, whole-line output, per-key tasks and the files they send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orvix-vellicor/cli.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/pb/conn.h"

namespace vellicor::cmd {

// A help text of these commands: a newline, "{{.Command}} " and `usage` ("{{.Command}}" alone
// when `usage` is empty), an empty line, the description and a final newline.
std::string ClientHelp(std::string_view usage, std::string_view description);

// The context of every operation without a deadline.
const mctx::Context& Background();

// The command's one connection to `address`: the credential from --user and --agent-jwt
// (--insecure-skip-verify relaxes its HTTPS requests; a failure goes to errexit), TLS from
// --tls. Nothing is dialled until the first request.
std::unique_ptr<pb::Conn> NewClientConn(const cli::Command& c, const std::string& address);
// The connection settings behind NewClientConn, from the option values themselves: resolved
// once, so that a command with many connections asks for a password at most once.
pb::ConnConfig ClientConnConfig(const std::string& user, const std::string& agent_jwt, bool tls,
                                bool insecure_skip_verify);
// Closes the connection; a close error goes to errexit.
void CloseClientConn(pb::Conn& conn);

// Writes all of `text` to `fd` in as few writes as the descriptor takes (one for a line), so
// lines of different tasks never mix.
merrors::Error WriteFd(int fd, std::string_view text);
// WriteFd to standard output; a failure goes to errexit.
void PrintOut(std::string_view text);
// WriteFd to standard error; its failure is not reported anywhere.
void PrintErr(std::string_view text);

// "error with %q: %s\n" on standard error.
void ReportKeyError(std::string_view key, const merrors::Error& err);

// Runs `task` for every key at once, each in a task of its own (no limit), and waits for all.
void RunPerKey(const std::vector<std::string>& keys,
               const std::function<void(const std::string& key)>& task);

// A file opened for reading; closed when destroyed.
class InputFile : public mio::Reader {
 public:
  // The file's size from the file system, then the file opened; either error is returned.
  static merrors::Result<std::unique_ptr<InputFile>> Open(const std::string& path);
  ~InputFile() override;
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;
  uint64_t size() const { return size_; }
  // Reads the whole file through the blob-hash hasher, then goes back to the start (reopening
  // the file when it cannot be repositioned), and returns the hash.
  merrors::Result<uint64_t> HashAndRewind();

 private:
  InputFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  std::string path_;
  int fd_;
  uint64_t size_;
};

// The blob hash of everything `in` yields and the number of bytes read.
struct ContentHash {
  uint64_t bytes = 0;
  uint64_t blob_hash = 0;
};
merrors::Result<ContentHash> HashContent(mio::Reader& in);

// Copies `body` to `fd` piece by piece as it arrives, up to its end; with `fd` below 0 the
// bytes are read and dropped.
merrors::Error CopyToFd(mio::Reader& body, int fd);

// One read from `fd` (named `name` in errors): at least one byte, or ErrEOF at its end.
merrors::Result<size_t> ReadFd(int fd, std::string_view name, std::span<uint8_t> buf);

// Standard input as a reader.
class StdinReader : public mio::Reader {
 public:
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    return ReadFd(0, "/dev/stdin", buf);
  }
};

// Reads from `fd` until its end.
merrors::Result<std::string> ReadAllFd(int fd, std::string_view name);

}  // namespace vellicor::cmd
