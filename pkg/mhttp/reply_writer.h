// ReplyWriter: the ResponseWriter a handler of the server writes its reply to. It frames the
// reply (a Content-Length when the whole reply fits its small buffer or the handler set one,
// chunked or close-delimited otherwise), sends files through sendfile where it can, and after
// the handler returns completes the reply (Finish).
//
// Contract: one writer per exchange, used by the exchange's thread only; it writes through its
// connection and reuses the connection's buffers. Once a write fails, every later call fails with
// that error, and Finish says the connection cannot be reused. Internal to pkg/mhttp's server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/header.h"
#include "pkg/mhttp/message.h"
#include "pkg/mio/io.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::mhttp::internal {

class Connection;

class ReplyWriter : public ResponseWriter {
 public:
  explicit ReplyWriter(Connection& c);

  mhttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(Bytes bytes) override;
  Error Flush() override;
  CopyResult WriteFrom(mio::Reader& body) override;
  // Writes pieces of `body` while the socket takes them; once it is full the rest waits in the
  // outbox as the source it is read from (the reply's framing goes with it), and the writer
  // takes no more bytes.
  CopyResult StreamFrom(BodyPtr body) override;

  // Completes the reply after the handler returned; false when the connection cannot be reused.
  bool Finish();
  bool committed() const { return committed_; }
  // Whether the rest of the body waits in the outbox as its source (StreamFrom).
  bool handed_over() const { return handed_over_; }
  const Error& error() const { return err_; }
  int64_t written() const { return written_; }

 private:
  enum class Framing { kNone, kSized, kChunked, kUntilClose };

  // Serialises the header into `head_`; `final` when the handler has returned.
  void Commit(bool final);
  // Writes the status line, the header, and a Connection field of `connection` unless it is
  // empty into `head_`.
  void WriteHead(int version, std::string_view connection);
  // Sends head_ (if pending), the buffered bytes and `extra`, framed; `last` ends a chunked body.
  // What the socket does not take at once is kept in the connection's pending bytes; they are
  // written on this thread when `drain` or when they grow past their bound.
  Error Send(Bytes extra, bool last = false, bool drain = false);
  // Sends head_, buf_ and `count` bytes of the file `fd` from its position, in order after what
  // the outbox holds: what the socket takes now goes, the rest waits in the outbox. The file bytes
  // sent or kept: fewer than `count` when the file ended first.
  Result<int64_t> SendFile(int fd, int64_t count);

  Connection& c_;
  mhttp::Header& header_;  // the connection's, cleared for each exchange
  int status_ = 0;
  bool committed_ = false;
  Framing framing_ = Framing::kNone;
  int64_t declared_ = -1;     // Content-Length the handler set
  int64_t written_ = 0;       // body bytes accepted from the handler
  bool handed_over_ = false;  // the rest of the body waits in the outbox as its source
  // The connection's buffers, reused by every exchange.
  std::string& head_;          // serialised header not yet sent
  std::vector<uint8_t>& buf_;  // body bytes not yet sent
  Error err_;
};

// Waits on this thread, for a moment, for `socket` to take more of a reply, unless enough
// threads wait so already: true when it can. A peer that reads goes on at once; one that does
// not costs the moment, after which the rest waits in the outbox.
bool RoomWithinMoment(mnet::TcpConn& socket);

}  // namespace vellicor::mhttp::internal
