// The commands that get, put, probe and delete single items on a cache protocol server, and
// their multi-key forms that run one task per key over one connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/progress.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "rollcall/stop_signals.h"

namespace vellicor::cmd {

namespace {

using cli::OptionDecl;
using cli::OptionKind;

// Only the get and head tasks of the multi-key forms have a deadline; it covers a get's whole
// transfer.
constexpr auto kPerKeyDeadline = std::chrono::seconds(60);

// The cast fixes the tick at nanoseconds, since the tick of system_clock differs between
// platforms. Both single puts and put-multi stamp their items with this wall-clock time, taken
// anew for each one.
mconc::TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// "00ff" -> 255: hexadecimal digits only, no prefix or sign, at most 64 bits.
std::optional<uint64_t> ParseHex64(std::string_view text) {
  // Empty text has to be refused here: the loop below would not run and the result would be a
  // plausible 0.
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // A set bit in the top four means the next shift would push a digit out, so the text is
    // refused instead of wrapped. Sixteen f digits pass, because v still has its top digit clear
    // before the sixteenth; a seventeenth fails. Leading zeros never set those bits, so they may
    // exceed sixteen digits.
    if (v >> 60 != 0) return std::nullopt;
    // Each digit moves the earlier ones up four bits: "00ff" goes 0, 0, 15, then 15 * 16 + 15 =
    // 255.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// Values from this size up show their progress on a terminal; smaller ones are done before a
// line would be worth reading.
constexpr uint64_t kProgressSize = 1 << 20;

// 65536 bytes, the most that Get reads and writes at a time. It also bounds how much of a value
// the binary check can look at.
constexpr size_t kGetPiece = 64 << 10;

// The progress of one value of `size` bytes, on a terminal when the value is large.
Progress::Options ValueProgress(uint64_t size) {
  // A null `write` stands for no progress line, so callers can build and update a Progress for a
  // value of any size without a special case. A value of exactly 1048576 bytes already gets a
  // line.
  return {.unit = ProgressUnit::kBytes,
          .total = static_cast<int64_t>(size),
          .write = size >= kProgressSize ? Progress::ForTerminal() : nullptr};
}

// A reader that tells the progress line how much has been read through it.
class ProgressReader : public mio::Reader {
 public:
  // Both arguments are kept by reference and must outlive the reader.
  ProgressReader(mio::Reader& in, Progress& progress) : in_(in), progress_(progress) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = in_.Read(buf);
    // Update takes the running total, not the step: reads of 10 and then 5 bytes report 10 and 15.
    // A failed read, end of input included, leaves the total alone and goes to the caller
    // unchanged.
    if (n) progress_.Update(read_ += static_cast<int64_t>(*n));
    return n;
  }

 private:
  mio::Reader& in_;
  Progress& progress_;
  int64_t read_ = 0;
};

// A put of `size` bytes from `in`, its progress on a terminal when the value is large.
merrors::Error PutShowingProgress(pb::Conn& conn, const std::string& ns, const std::string& key,
                                  uint64_t size, uint64_t blob_hash, mio::Reader& in) {
  // `progress` is declared before `counted` so that it outlives the reader that refers to it.
  Progress progress(ValueProgress(size));
  ProgressReader counted(in, progress);
  auto err = conn.Put(Background(), ns, key, Now(), size, blob_hash, counted);
  // The line is cleared on success and failure alike, before the error goes back, so that a
  // message the caller prints does not land on top of it.
  progress.Clear();
  return err;
}

const merrors::Error kBinaryToTerminal = merrors::New(
    "the value holds binary data and standard output is a terminal: write it to a file with "
    "-o <file> or through a pipe, or give --force to show it here");

// Serves both `cache get` and `tool get`. The reply to the request carries the size first, and the
// body is then copied piece by piece, so the value is never held whole in memory.
int Get(cli::Command& c) {
  if (c.Args.size() != 3) return 1;
  const std::string output = c.Text("-o");
  // A value written to the terminal gives it no progress line to break into; a binary one is
  // refused there unless forced, as it would only garble the terminal.
  const bool to_terminal = output.empty() && ::isatty(STDOUT_FILENO) == 1;
  // The guard applies only to a terminal. A file or a pipe receives binary data without --force.
  const bool guard = to_terminal && !c.Bool("--force");
  auto conn = NewClientConn(c, c.Args[0]);
  auto got = conn->Get(Background(), c.Args[1], c.Args[2]);
  if (!got) errexit(got.error());
  int fd = STDOUT_FILENO;
  // The file is opened only after the server has answered with a value, so a failed request does
  // not truncate an existing file. The mode 0666 is narrowed by the process's umask.
  if (!output.empty()) {
    fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) errexit(merrors::SysError("open", output, errno));
  }
  Progress::Options options = ValueProgress(got->size);
  // Overrides the choice ValueProgress made by size. With -o or a pipe that choice stands, so a
  // large value still shows its progress.
  if (to_terminal) options.write = nullptr;
  Progress progress(std::move(options));
  // Errors inside the loop go through here so that the progress line is gone before the message
  // appears.
  auto fail = [&](const merrors::Error& err) {
    progress.Clear();
    errexit(err);
  };
  std::array<uint8_t, kGetPiece> buf;
  int64_t done = 0;
  for (;;) {
    auto n = got->body->Read(buf);
    if (!n) {
      // End of input arrives as an error value too, and it is the one that ends the loop normally.
      // Any other error ends the command.
      if (!merrors::Is(n.error(), merrors::ErrEOF)) fail(n.error());
      break;
    }
    const std::string_view piece(reinterpret_cast<const char*>(buf.data()), *n);
    // A zero byte is what counts as binary. Only pieces read before anything has been written are
    // examined, and the check comes ahead of WriteFd, so a refusal leaves the terminal untouched.
    // A value whose first zero byte lies beyond the first piece is shown.
    if (guard && done == 0 && piece.find('\0') != std::string_view::npos) fail(kBinaryToTerminal);
    if (auto err = WriteFd(fd, piece)) fail(err);
    progress.Update(done += static_cast<int64_t>(*n));
  }
  progress.Clear();
  // The result of close is checked because some file systems report a failed write only then.
  // Standard output is not opened here and so is not closed here.
  if (fd != STDOUT_FILENO && ::close(fd) != 0) errexit(merrors::SysError("close", output, errno));
  got->body->Close();
  CloseClientConn(*conn);
  return 0;
}

// `full_info` is a parameter, not an option read here, because only `cache head` declares
// --full-info; `tool head` passes false.
int Head(cli::Command& c, bool full_info) {
  if (c.Args.size() != 3) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  auto head = conn->Head(Background(), c.Args[1], c.Args[2]);
  if (!head) errexit(head.error());
  if (full_info) {
    // The hash is padded to sixteen digits, so 255 prints as 00000000000000ff. ParseHex64 accepts
    // that form, so it can be handed back to `cache put --blob-hash`.
    PrintOut(fmt::format("Size: {}\nBlob Hash: {:016x}\n", head->size, head->blob_hash));
  } else {
    PrintOut(fmt::format("{}\n", head->size));
  }
  CloseClientConn(*conn);
  return 0;
}

int Delete(cli::Command& c) {
  if (c.Args.size() != 3) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  // errexit comes back when there is no error, which is how a successful delete reaches the close
  // below.
  errexit(conn->Delete(Background(), c.Args[1], c.Args[2]));
  CloseClientConn(*conn);
  return 0;
}

// With three arguments the value comes from standard input, with a fourth from that file. A hash
// given by --blob-hash is sent in either case.
int CachePut(cli::Command& c) {
  if (c.Args.size() < 3) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  uint64_t blob_hash = 0;
  if (const std::string given = c.Text("--blob-hash"); !given.empty()) {
    auto v = ParseHex64(given);
    if (!v) {
      errexit(merrors::Errorf("blob hash given {} is not a 64bit hex string", mfmt::Quote(given)));
    }
    blob_hash = *v;
  }
  const std::string& ns = c.Args[1];
  const std::string& key = c.Args[2];
  if (c.Args.size() == 3) {
    // Standard input cannot be read twice, so it is held whole and sent without computed hash.
    auto value = ReadAllFd(STDIN_FILENO, "/dev/stdin");
    // Reading to the end also yields the size, which Put takes before any of the data.
    if (!value) errexit(value.error());
    mio::BytesReader in(*value);
    errexit(PutShowingProgress(*conn, ns, key, value->size(), blob_hash, in));
  } else {
    auto file = InputFile::Open(c.Args[3]);
    if (!file) errexit(file.error());
    // Zero doubles as "no hash yet". A nonzero --blob-hash is therefore used as it is, with or
    // without --skip-blob-hash, while --blob-hash 0 counts as not given and the hash is computed
    // unless --skip-blob-hash is set.
    if (blob_hash == 0 && !c.Bool("--skip-blob-hash")) {
      // Hashing reads the file to its end, so it must be rewound before Put reads the same object
      // from the start. The file is thus read twice.
      auto hash = (*file)->HashAndRewind();
      if (!hash) errexit(hash.error());
      blob_hash = *hash;
    }
    errexit(PutShowingProgress(*conn, ns, key, (*file)->size(), blob_hash, **file));
  }
  CloseClientConn(*conn);
  return 0;
}

// Unlike CachePut it requires the file argument and sends 0 for the hash without computing one.
// The file is opened first, so an unreadable path fails before a client connection is made.
int ToolPut(cli::Command& c) {
  if (c.Args.size() != 4) return 1;
  auto file = InputFile::Open(c.Args[3]);
  if (!file) errexit(file.error());
  auto conn = NewClientConn(c, c.Args[0]);
  errexit(PutShowingProgress(*conn, c.Args[1], c.Args[2], (*file)->size(), 0, **file));
  CloseClientConn(*conn);
  return 0;
}

// The multi-key forms: `task` once per key of the arguments after <ip:port> <namespace>, the
// "launching" lines around the start of the tasks with --debug when `word` names them.
int PerKey(cli::Command& c, std::string_view word,
           const std::function<merrors::Error(pb::Conn&, const std::string& ns,
                                              const std::string& key)>& task) {
  // This check also protects the `begin() + 2` below, which needs at least two arguments in front
  // of the keys.
  if (c.Args.size() < 3) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  const std::string& ns = c.Args[1];
  const std::vector<std::string> keys(c.Args.begin() + 2, c.Args.end());
  // An empty `word` turns the debug lines off without looking at --debug.
  const bool debug = !word.empty() && c.Bool("--debug");
  if (debug) PrintErr(fmt::format("::: launching {}s...\n", word));
  // The lambda refers to `keys`, `ns`, `debug` and the connection on this stack frame, so no task
  // may still be running when PerKey returns.
  RunPerKey(keys, [&](const std::string& key) {
    if (debug) PrintErr(fmt::format("-> {} {} {}\n", word, mfmt::Quote(ns), mfmt::Quote(key)));
    // One key's error is reported and goes no further: the task ends normally, its "<-" line is
    // still printed, and PerKey returns 0.
    if (auto err = task(*conn, ns, key)) ReportKeyError(key, err);
    if (debug) PrintErr(fmt::format("<- {} {} {}\n", word, mfmt::Quote(ns), mfmt::Quote(key)));
  });
  if (debug) PrintErr(fmt::format("::: done launching {}s; waiting for completion\n", word));
  CloseClientConn(*conn);
  return 0;
}

// A file for a downloaded value; creating it truncates an existing one.
merrors::Result<int> CreateOutput(const std::string& path) {
  // The caller owns the descriptor and has to close it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
  return fd;
}

// Fetches one key into a file named after it under `dst`. With `discard` no file is made, yet the
// value is still transferred in full.
merrors::Error GetOne(pb::Conn& conn, const std::string& ns, const std::string& key,
                      const std::string& dst, bool discard) {
  auto [ctx, cancel] = mctx::WithTimeout(Background(), kPerKeyDeadline);
  int fd = -1;
  // A download that a stop signal cuts short is removed rather than left half written.
  std::optional<rollcall::RemoveOnStop> partial;
  if (!discard) {
    // With `dst` "out" and key "a" the file is out/a. CreateOutput makes only the file itself, so
    // its directory must already exist.
    const std::string path = mfilepath::JoinPath(dst, key);
    auto created = CreateOutput(path);
    if (!created) {
      cancel();
      return created.error();
    }
    // Armed only once the file has been created, so a path that could not be opened is not put up
    // for removal.
    partial.emplace(path);
    fd = *created;
  }
  merrors::Error err;
  auto got = conn.Get(ctx, ns, key);
  if (!got) {
    err = got.error();
  } else {
    // The copy still depends on `ctx`, which is why cancel waits until the end of the function and
    // not just until Get returns.
    err = CopyToFd(*got->body, discard ? -1 : fd);
    got->body->Close();
  }
  // The close comes before the test of `err`, so the descriptor is released even after a failed
  // transfer. A close error is kept only when nothing failed earlier, so the first cause is the
  // one reported.
  if (fd >= 0 && ::close(fd) != 0 && !err) err = merrors::SysError("close", key, errno);
  cancel();
  return err;
}

// The options are read once, before any task starts, and the tasks share them by reference while
// PerKey runs.
int GetMulti(cli::Command& c) {
  const std::string dst = c.Text("--dst");
  const bool discard = c.Bool("--discard");
  return PerKey(c, "get", [&](pb::Conn& conn, const std::string& ns, const std::string& key) {
    return GetOne(conn, ns, key, dst, discard);
  });
}

int HeadMulti(cli::Command& c) {
  return PerKey(c, "head", [](pb::Conn& conn, const std::string& ns, const std::string& key) {
    auto [ctx, cancel] = mctx::WithTimeout(Background(), kPerKeyDeadline);
    auto head = conn.Head(ctx, ns, key);
    // A head has no body to read, so the context can be released at once, ahead of the check,
    // which covers success and failure together.
    cancel();
    if (!head) return head.error();
    // The line is formatted whole and handed over in one call, so a task does not emit its
    // namespace, key and size separately among the output of others.
    return WriteFd(STDOUT_FILENO, fmt::format("{} {} {}\n", ns, key, head->size));
  });
}

// The empty word means that this command prints no launching lines; put-multi does the same.
int DeleteMulti(cli::Command& c) {
  return PerKey(c, "", [](pb::Conn& conn, const std::string& ns, const std::string& key) {
    return conn.Delete(Background(), ns, key);
  });
}

// The arguments after the namespace serve as both path and key, exactly as typed: dir/a.txt is
// stored under "dir/a.txt", not "a.txt".
int PutMulti(cli::Command& c) {
  const bool skip_hash = c.Bool("--skip-hash");
  return PerKey(c, "",
                [skip_hash](pb::Conn& conn, const std::string& ns,
                            const std::string& path) -> merrors::Error {
                  // Opening and hashing happen inside the task, so a file that cannot be read
                  // fails its own key and leaves the others to go on.
                  auto file = InputFile::Open(path);
                  if (!file) return file.error();
                  uint64_t blob_hash = 0;
                  if (!skip_hash) {
                    auto hash = (*file)->HashAndRewind();
                    if (!hash) return hash.error();
                    blob_hash = *hash;
                  }
                  return conn.Put(Background(), ns, path, Now(), (*file)->size(), blob_hash,
                                  **file);
                });
}

constexpr std::string_view kGetHelp =
    "Get an item from the cache. The value goes to standard output, or with `-o` to a file; a "
    "value holding binary data is not written to a terminal unless `--force` is given.";

// Shared by both registrations of Get, which reads these options by the names "-o" and "--force".
// The text option has no default, and Get takes an empty value as standard output.
std::vector<OptionDecl> GetOutputOptions() {
  return {{{"-o", "--output"},
           OptionKind::kText,
           "Writes the value to this file rather than to standard output.",
           {}},
          Flag("--force", "Writes a binary value to standard output even when it is a terminal.")};
}

}  // namespace

// Several handlers are registered twice, under `cache` with CacheOptions and under `tool` with
// ProtobufOptions. An option a handler reads has to be declared in each registration that leads to
// it, so a new one in Get, for instance, belongs in GetOutputOptions.
void RegisterCacheItemCommands(cli::Command& root) {
  cli::Command& cache = Group(root, "cache");
  cache.Help =
      "\n{{.Command}} <subcommand> [args]...\n\nThe cache subcommand contains tools for working "
      "with the actual cache contents.\n";
  cache.Add(NewCommand("get", "Get an item from the cache.",
                       ClientHelp("<ip:port> <namespace> <key>", kGetHelp), Get,
                       With(CacheOptions(), GetOutputOptions())));
  cache.Add(NewCommand(
      "put", "Put an item into the cache.",
      ClientHelp("<ip:port> <namespace> <key> [file]",
                 "Put an item into the cache. The `[file]` is optional; if omitted stdin\nwill be "
                 "used."),
      CachePut,
      With(CacheOptions(),
           {Flag("--skip-blob-hash",
                 "Will skip calculating and sending the blob hash of the content; always true when "
                 "receiving content from stdin."),
            {{"--blob-hash"},
             OptionKind::kText,
             "Will send a specific value as the blob hash, rather than calculating it or just "
             "sending 0.",
             {}}})));
  // The lambda turns the flag into the argument of Head, which keeps the lookup of --full-info
  // next to its declaration.
  cache.Add(NewCommand(
      "head", "Check the cache for an item's existence.",
      ClientHelp(
          "<ip:port> <namespace> <key>",
          "Checks the cache for the existence of a value for namespace+key.  \nOutput will be "
          "the size of the stored value or an error."),
      [](cli::Command& c) { return Head(c, c.Bool("--full-info")); },
      With(CacheOptions(), {Flag("--full-info",
                                 "Show full information returned by the Head request, in one line "
                                 "per 'key: value' format.")})));
  cache.Add(NewCommand("delete", "Delete an item from the cache.",
                       ClientHelp("<ip:port> <namespace> <key>", "Delete an item from the cache."),
                       Delete, CacheOptions()));

  // The single-key `tool` commands are hidden, while the multi-key ones, which have no `cache`
  // counterpart, are listed.
  cli::Command& tool = Group(root, "tool");
  tool.Add(NewCommand("get", "Get from cache.",
                      ClientHelp("<ip:port> <namespace> <key>", "Get from cache."), Get,
                      With(ProtobufOptions(), GetOutputOptions())),
           /*hidden=*/true);
  tool.Add(NewCommand("put", "Put into cache.",
                      ClientHelp("<ip:port> <namespace> <key> <file>", "Put into cache."), ToolPut,
                      ProtobufOptions()),
           /*hidden=*/true);
  tool.Add(NewCommand(
               "head", "Check for value existence.",
               ClientHelp("<ip:port> <namespace> <key>",
                          "Check cache for the existence of a value for namespace+key.  \n"
                          "Output will be the size of the stored value or an error."),
               [](cli::Command& c) { return Head(c, false); }, ProtobufOptions()),
           /*hidden=*/true);
  tool.Add(NewCommand("delete", "Delete from cache.",
                      ClientHelp("<ip:port> <namespace> <key>", "Delete from cache."), Delete,
                      ProtobufOptions()),
           /*hidden=*/true);
  // --dst defaults to ".", so without it the files are created in the working directory.
  tool.Add(NewCommand(
      "get-multi", "Get multiple items from cache.",
      ClientHelp("<ip:port> <namespace> <key1> [key2]...",
                 "get-multi will download each key's value to a file whose name is the key; use "
                 "--dst <path> to indicate where the files will be created."),
      GetMulti,
      With(ProtobufOptions(),
           {{{"--dst"}, OptionKind::kText, "Path where downloaded data will be stored.", {"."}},
            Flag("--discard", "Discards all downloaded data; for testing.")})));
  tool.Add(NewCommand(
      "put-multi", "Put multiple items into cache.",
      ClientHelp("<ip:port> <namespace> <file1> [file2]...",
                 "put-multi will upload each file under the given namespace and will use each "
                 "file's name as its key."),
      PutMulti,
      With(ProtobufOptions(),
           {Flag("--skip-hash", "Will skip calculating and sending the hash of the content.")})));
  tool.Add(
      NewCommand("head-multi", "Check for value existence of multiple items.",
                 ClientHelp("<ip:port> <namespace> <key1> [key2]...",
                            "head-multi will check for the existence of each key.  \nEach line "
                            "output will be \"namespace key size\" or an error for each key."),
                 HeadMulti, ProtobufOptions()));
  tool.Add(NewCommand("delete-multi", "Delete multiple items from cache.",
                      ClientHelp("<ip:port> <namespace> <key1> [key2]...",
                                 "delete-multi will delete each key's value from the cache."),
                      DeleteMulti, ProtobufOptions()));
}

}  // namespace vellicor::cmd
