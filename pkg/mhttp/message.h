// The HTTP message model: requests, responses, the reply writer of a handler, and handlers.
//
// Bodies are streams (mio::ReadCloser) shared by pointer, so that a wrapper (a counting body) can
// take the place of the body it wraps. A server request always has a body; one without content
// reads end of stream at once. Messages are plain values owned by one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/header.h"
#include "pkg/mio/io.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::mhttp {

using merrors::Error;
using merrors::Result;

using ReadCloser = mio::ReadCloser;
using BodyPtr = std::shared_ptr<ReadCloser>;

struct Request {
  std::string method;       // "GET", as sent (case kept)
  std::string scheme;       // from an absolute request target or an outgoing URL, else ""
  std::string host;         // the Host header, or the authority of an absolute target or URL
  std::string path;         // escaped, as on the wire ("/a%20b"); "" when the target had none
  std::string raw_query;    // the text after "?", without it
  std::string request_uri;  // the request target exactly as received (server side)
  std::string remote_addr;  // the peer as "ip:port" (server side)
  int proto_major = 1;
  int proto_minor = 1;
  Header header;  // without Host, which is in `host`
  // Bytes the body holds; -1 when unknown (chunked, or an outgoing stream of unknown length).
  int64_t content_length = 0;
  bool chunked = false;  // the body came with Transfer-Encoding: chunked
  bool close = false;    // the peer asked to close the connection after this exchange
  BodyPtr body;          // may be null on outgoing requests
  mctx::Context ctx = mctx::Context::Background();

  // The escaped path ("/" when empty), followed by "?" and the query when there is one.
  std::string Target() const;
};

// Builds an outgoing request for `method` and an absolute http or https `url`; the body may be
// null. Fails on a method that is not an HTTP token and on a URL that cannot be used.
Result<Request> NewRequest(std::string_view method, std::string_view url, BodyPtr body);

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  int64_t content_length = -1;  // -1 when unknown
  BodyPtr body;
};

using Bytes = std::span<const uint8_t>;
using mstrings::AsBytes;

// What ResponseWriter::WriteFrom moved: the body bytes written, and what ended it early.
struct CopyResult {
  int64_t written = 0;
  Error read_error;   // the source failed (its end is no error)
  Error write_error;  // the reply could not be written; the exchange is lost
};

// The reply side of one exchange, used by the task serving it.
//
// Set Header() before WriteHeader (or before the first Write, which sends status 200 when none
// was given); changes made later need not reach the peer. Write streams the body; the server
// chooses sized or chunked framing (a Content-Length set by the handler is obeyed, and writing
// past it fails). Flush sends what is buffered now. A second WriteHeader is ignored, and so is an
// informational (1xx) status; a code outside 100-999 becomes 500. After a failed Write the
// exchange is lost; the handler should return.
class ResponseWriter : public virtual mio::Writer {
 public:
  virtual mhttp::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  Result<size_t> Write(Bytes bytes) override = 0;
  virtual Error Flush() = 0;
  // Writes the rest of `body` as the reply's body (status 200 first when none was given). A
  // writer that can send an open file without copying it (a mio::SendableFile, and nothing
  // between the reply and its socket that changes the bytes) does so, and may frame the reply
  // by the file's length when the handler declared none; wrappers pass the call on. Any other
  // writer copies through Write in large pieces, reading a sendable file only to its known end.
  virtual CopyResult WriteFrom(mio::Reader& body);
  // Writes the rest of `body` as the reply's body, as WriteFrom, and closes it; the handler
  // writes nothing after it. A body of unknown length (no Content-Length set) is flushed piece
  // by piece. A writer that can wait for its peer without a thread reads `body`
  // only as the peer takes what went before: once its socket is full it keeps `body` and reads
  // the next piece when the socket takes more, after the handler returned, so that a peer slower
  // than `body` holds no thread. A failure of `body` met then breaks the reply off (the
  // connection ends before the reply does). What moved before StreamFrom returned, and of a
  // reply framed by its length, the rest handed over too (it goes out whole or the connection
  // ends first).
  virtual CopyResult StreamFrom(BodyPtr body);

  Result<size_t> WriteString(std::string_view s) { return Write(AsBytes(s)); }

 protected:
  // The copy through Write of WriteFrom, for a writer that has asked already whether `body` is a
  // sendable file (`file`, null when it is not).
  CopyResult CopyFrom(mio::Reader& body, mio::SendableFile* file);
};

// Answers one request. Called on the connection's task; may block (a streamed reply runs as long
// as it needs) and must be safe to run for several connections at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A Handler made of a function.
class HandlerFunc : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

// The standard reason phrase of `code` ("Not Found"), "" when unknown.
std::string_view StatusText(int code);

// True for a method name that is an HTTP token (RFC 9110), the only form a request line carries.
bool ValidMethod(std::string_view method);

}  // namespace vellicor::mhttp
