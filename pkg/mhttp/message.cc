/*
 * Builds and checks outgoing requests, maps status codes to reason phrases, and supplies the
 * default copy loops by which a reply writer moves a body to its peer. StreamFrom picks the path:
 * with a Content-Length set it hands over to the virtual WriteFrom, otherwise it runs its own loop
 * of read, write and flush. WriteFrom finds out whether the body is a sendable file and passes the
 * answer to CopyFrom. Both loops report through CopyResult, which keeps a failing source apart
 * from a failing reply.
 */
#include "pkg/mhttp/message.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <vector>

namespace vellicor::mhttp {

// An empty path with the query "a=1" gives "/?a=1". The parts are joined as stored, still escaped,
// so nothing here is encoded a second time.
std::string Request::Target() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    // Explicit ASCII ranges keep the answer independent of the locale, and bytes above 127 match
    // nothing. "GET /" is refused at the space, which would otherwise split the request line.
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!token) {
      switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
          token = true;
          break;
        default:
          break;
      }
    }
    if (!token) return false;
  }
  return true;
}

Result<Request> NewRequest(std::string_view method, std::string_view url, BodyPtr body) {
  // The default is set before the check, so an empty method becomes "GET" here although
  // ValidMethod refuses an empty name.
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return merrors::Fail(merrors::Errorf("invalid method \"{}\"", method));
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return merrors::Fail(merrors::Errorf("parse \"{}\": {}", url, parsed.error().message()));
  }
  // The view points into the text of `url`, which the caller owns, so the fields below are copied
  // into strings that outlive this call.
  boost::urls::url_view u = *parsed;
  Request req;
  req.method = std::string(method);
  req.scheme = std::string(u.scheme());
  // The encoded forms keep percent escapes as written, which Target relies on. The host keeps its
  // port, as in "example.com:8080", but not user information; a fragment is not carried over.
  req.host = std::string(u.encoded_host_and_port());
  req.path = std::string(u.encoded_path());
  req.raw_query = std::string(u.encoded_query());
  req.request_uri.clear();
  req.body = std::move(body);
  // The length of a body cannot be asked for here, so a body of any size counts as unknown (-1).
  // Only a null body gives 0.
  req.content_length = req.body ? -1 : 0;
  return req;
}

// The views refer to string literals and stay valid for the whole run of the program. A code that
// is not listed, such as 299, gives an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

namespace {
// Size in bytes (65536) of the copy buffer, and so the most that one read and one write carry.
constexpr size_t kCopyPiece = 64 << 10;
}  // namespace

// The cast gives null when `body` is no SendableFile, and CopyFrom then reads to end of stream.
// Both arguments refer to the same object.
CopyResult ResponseWriter::WriteFrom(mio::Reader& body) {
  return CopyFrom(body, dynamic_cast<mio::SendableFile*>(&body));
}

// `body` must not be null: it is read and closed without a check. Both paths close it, also after
// an error, and the result of the close is dropped.
CopyResult ResponseWriter::StreamFrom(BodyPtr body) {
  if (Header().Has("Content-Length")) {
    // A virtual call, so a writer that overrides WriteFrom uses its own way of sending here too.
    CopyResult out = WriteFrom(*body);
    (void)body->Close();
    return out;
  }
  // A body of unknown length may come slowly: each piece is flushed as it comes.
  CopyResult out;
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyPiece);
  for (;;) {
    auto n = body->Read(std::span<uint8_t>(buf.get(), kCopyPiece));
    if (!n) {
      // End of stream is how the loop normally finishes, so it leaves both errors empty.
      if (!merrors::Is(n.error(), merrors::ErrEOF)) out.read_error = n.error();
      break;
    }
    if (auto w = Write(std::span<const uint8_t>(buf.get(), *n)); !w) {
      out.write_error = w.error();
      break;
    }
    // Counted once Write has taken the piece and before the flush, so `written` includes a piece
    // whose flush then fails.
    out.written += static_cast<int64_t>(*n);
    if (Error err = Flush()) {
      out.write_error = err;
      break;
    }
  }
  (void)body->Close();
  return out;
}

CopyResult ResponseWriter::CopyFrom(mio::Reader& body, mio::SendableFile* file) {
  CopyResult out;
  // A file of known length is read to that length only: no read is spent on learning its end.
  int64_t left = file != nullptr && file->SendFd() >= 0 ? file->SendRemaining() : -1;
  // The buffer is no larger than the file needs: 10 bytes left give 10, 100000 give 65536. The
  // lower bound of 1 avoids an empty buffer when nothing is left, though the loop then does not
  // run.
  const size_t size =
      left >= 0 ? static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(left, 1), kCopyPiece))
                : kCopyPiece;
  // Left unfilled: every byte written from it was read into it first.
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  // -1 stands for an unknown length and never reaches 0, so such a body ends only by an error or
  // end of stream. A file of 100000 bytes, with full reads, takes 65536, then 34464, and stops.
  while (left != 0) {
    const size_t want = left < 0 ? size : static_cast<size_t>(std::min<int64_t>(left, size));
    auto n = body.Read(std::span<uint8_t>(buf.get(), want));
    if (!n) {
      // End of stream is a failure only while a known length is still owed: the file became
      // shorter than it said, and a reply framed by that length would be incomplete.
      if (!merrors::Is(n.error(), merrors::ErrEOF) || left > 0) {
        out.read_error =
            merrors::Is(n.error(), merrors::ErrEOF) ? merrors::ErrUnexpectedEOF : n.error();
      }
      break;
    }
    if (auto w = Write(std::span<const uint8_t>(buf.get(), *n)); !w) {
      out.write_error = w.error();
      break;
    }
    out.written += static_cast<int64_t>(*n);
    if (left > 0) left -= static_cast<int64_t>(*n);
  }
  return out;
}

}  // namespace vellicor::mhttp
