// Byte-stream interfaces shared by every package that streams bodies, values and files.
//
// Contracts:
//   - Read fills a prefix of `buf` and returns its length, at least 1, or an error, never
//     both; at the end of the stream the error is merrors::ErrEOF itself (test with
//     merrors::Is). A read into an empty buffer may return 0.
//   - Write writes all of `buf` and returns its length, or an error.
//   - Close releases the stream; a second Close may return an error.
// The interfaces are inherited virtually so that one class can implement several of them
// (a buffer that is both a ReadCloser and a Writer) and still be passed as each.
// Implementations say themselves whether they are safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::mio {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual merrors::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual merrors::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual merrors::Error Close() = 0;
};

// A reader of an open operating-system file that lets a writer send the rest of the file
// straight from the descriptor (sendfile) instead of reading it. Found on a Reader with
// dynamic_cast; a writer that cannot send files reads through Read as usual.
class SendableFile {
 public:
  virtual ~SendableFile() = default;
  // The descriptor, positioned where the next Read would begin; -1 when the bytes must go
  // through Read (the handle has no file of its own, or its end is not known yet).
  virtual int SendFd() = 0;
  // The bytes from that position to the end of the file.
  virtual int64_t SendRemaining() = 0;
  // Says that `n` bytes were sent from the descriptor, which moved its position past them.
  virtual void Sent(int64_t n) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriteCloser : public ReadCloser, public WriteCloser {};

// What Readdir tells of one directory entry.
struct FileInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;  // permission and type bits as stat reports them
  std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> mod_time;
  bool is_dir = false;
};

// An open file, or a substitute that behaves like one, without its name.
class ReaddirWriteCloser : public ReadWriteCloser {
 public:
  // Up to `count` entries of an open directory (all when count <= 0).
  virtual merrors::Result<std::vector<FileInfo>> Readdir(int count) = 0;
};

// An open file, or a substitute that behaves like one.
class NamedReadWriteCloser : public ReaddirWriteCloser {
 public:
  virtual std::string Name() const = 0;
};

}  // namespace vellicor::mio
