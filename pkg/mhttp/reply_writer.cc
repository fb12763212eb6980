#include "pkg/mhttp/reply_writer.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <iterator>

#include "pkg/mhttp/beast_conn.h"
#include "pkg/mhttp/server_conn.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::mhttp::internal {

namespace {

// Small replies are held back this long so that one that ends inside it goes out with a
// Content-Length in a single write together with its header.
constexpr size_t kWriteBufferSize = 4096;
// Reply bytes the socket did not take that are kept in the outbox for it to take later: a write
// that finds more than this there waits on its thread, in poll, until the peer has taken them
// (at most the stall time while it takes nothing); the socket's own buffer feeds the peer
// meanwhile, and the next piece then goes straight to the socket, uncopied. A reply written in
// one piece, a file of any length (kept as its descriptor and offset) and a streamed body (kept
// as its source) leave no thread waiting for a peer that does not read; a thousand such peers
// keep at most this much each besides the last piece written.
constexpr size_t kMaxPendingReply = 64 << 10;
// A streamed body is read this much at a time.
constexpr int64_t kStreamPiece = 64 << 10;

const merrors::Error ErrBodyHandedOver = merrors::New("the reply's body was handed over already");

std::string_view HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return std::string_view(text, len);
}

// Drops the first `taken` bytes of `parts` (in place, moving the rest to the front); the parts
// left.
size_t SkipTaken(std::span<mnet::ConstBytes> parts, size_t taken) {
  size_t out = 0;
  for (mnet::ConstBytes part : parts) {
    const size_t skip = std::min(taken, part.size());
    taken -= skip;
    if (skip < part.size()) parts[out++] = part.subspan(skip);
  }
  return out;
}

// Threads waiting a moment for their socket's room (RoomWithinMoment).
mnet::OwnThreadWaiters room_waiters(mnet::kConnWait.reply_own_thread_waiters);

}  // namespace

bool RoomWithinMoment(mnet::TcpConn& socket) {
  if (!room_waiters.TryEnter()) return false;
  const bool room = socket.WritableWithin(mnet::kConnWait.own_thread_wait);
  room_waiters.Leave();
  return room;
}

ReplyWriter::ReplyWriter(Connection& c)
    : c_(c), header_(c.reply_header_), head_(c.head_buf_), buf_(c.write_buf_) {
  header_.Clear();
  head_.clear();
  buf_.clear();
}

void ReplyWriter::WriteHeader(int status) {
  if (status_ != 0 || status < 200 || status > 999) {
    // Informational statuses are not sent on their own; out-of-range codes are ignored, as is
    // every call after the first.
    if (status_ == 0 && (status < 100 || status > 999)) status_ = 500;
    return;
  }
  status_ = status;
  if (const std::string_view cl = header_.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}

namespace {
bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}
}  // namespace

Result<size_t> ReplyWriter::Write(Bytes bytes) {
  if (err_) return merrors::Fail(err_);
  if (handed_over_) return merrors::Fail(ErrBodyHandedOver);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return merrors::Fail(ErrBodyNotAllowed);
  if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
    return merrors::Fail(ErrContentLength);
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (c_.exchange_.head_request) return bytes.size();
  if (buf_.size() + bytes.size() <= kWriteBufferSize) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  if (!committed_) Commit(false);
  if (Error err = Send(bytes)) return merrors::Fail(err);
  return bytes.size();
}

CopyResult ReplyWriter::WriteFrom(mio::Reader& body) {
  auto* file = dynamic_cast<mio::SendableFile*>(&body);
  const int fd = file != nullptr && !err_ && !handed_over_ ? file->SendFd() : -1;
  if (fd < 0) return CopyFrom(body, file);
  if (status_ == 0) WriteHeader(200);
  const int64_t count = file->SendRemaining();
  // A file that fits the buffer leaves with the header in one write anyway; replies without a
  // body, and files that break the declared length, take the checks of Write.
  if (!BodyAllowedForStatus(status_) || c_.exchange_.head_request ||
      buf_.size() + static_cast<uint64_t>(count) <= kWriteBufferSize ||
      (declared_ >= 0 && written_ + count > declared_) ||
      (committed_ && framing_ != Framing::kSized)) {
    return CopyFrom(body, file);
  }
  if (!committed_) {
    if (declared_ < 0 && !header_.HasToken("Transfer-Encoding", "chunked")) {
      // The file's length frames the reply: what was written before it, and the file.
      declared_ = written_ + count;
      header_.Set("Content-Length", fmt::to_string(declared_));
    }
    Commit(false);
    if (framing_ != Framing::kSized) return CopyFrom(body, file);
  }
  auto sent = SendFile(fd, count);
  head_.clear();
  buf_.clear();
  if (!sent) {
    err_ = sent.error();
    return CopyResult{.write_error = err_};
  }
  file->Sent(*sent);
  written_ += *sent;
  CopyResult out{.written = *sent};
  // A file cut short leaves the reply short of its length; Finish then ends the connection.
  if (*sent < count) out.read_error = merrors::ErrUnexpectedEOF;
  return out;
}

CopyResult ReplyWriter::StreamFrom(BodyPtr body) {
  auto* file = dynamic_cast<mio::SendableFile*>(body.get());
  if (err_ || handed_over_ || (file != nullptr && file->SendFd() >= 0)) {
    return ResponseWriter::StreamFrom(std::move(body));
  }
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_) || c_.exchange_.head_request) {
    return ResponseWriter::StreamFrom(std::move(body));
  }
  CopyResult out;
  // Of a sized reply, the bytes the body still owes it.
  int64_t left = declared_ >= 0 ? declared_ - written_ : -1;
  std::vector<uint8_t> piece;
  while (left != 0) {
    if (committed_ && !c_.outbox_.empty()) {
      // The socket is full: the rest is read as the peer takes what waits, with no thread. Of a
      // sized reply the rest counts as moved: it goes out whole, or the connection ends first.
      if (framing_ == Framing::kSized) {
        out.written += left;
        written_ = declared_;
      }
      c_.outbox_.KeepSource(std::move(body), framing_ == Framing::kChunked, left);
      handed_over_ = true;
      return out;
    }
    piece.resize(static_cast<size_t>(left < 0 ? kStreamPiece : std::min(left, kStreamPiece)));
    auto n = body->Read(piece);
    if (!n) {
      if (!merrors::Is(n.error(), merrors::ErrEOF) || left > 0) {
        out.read_error =
            merrors::Is(n.error(), merrors::ErrEOF) ? merrors::ErrUnexpectedEOF : n.error();
      }
      break;
    }
    const auto got = std::span<const uint8_t>(piece.data(), *n);
    if (auto w = Write(got); !w) {
      out.write_error = w.error();
      break;
    }
    // A body of unknown length may come slowly: each piece goes out as it comes.
    if (left < 0 && !buf_.empty()) {
      if (!committed_) Commit(false);
      if (Error err = Send({})) {
        out.write_error = err;
        break;
      }
    }
    out.written += static_cast<int64_t>(*n);
    if (left > 0) left -= static_cast<int64_t>(*n);
  }
  (void)body->Close();
  return out;
}

Result<int64_t> ReplyWriter::SendFile(int fd, int64_t count) {
  Outbox& box = c_.outbox_;
  mnet::Conn& conn = *c_.conn_;
  const std::array<mnet::ConstBytes, 2> head = {ToBytes(head_),
                                                mnet::ConstBytes(buf_.data(), buf_.size())};
  mnet::TcpConn* plain = conn.PlainSocket();
  const bool direct = box.empty() && plain != nullptr && Outbox::SendfileSafe();
  int64_t sent = 0;
  if (direct) {
    // The head joins the file's first bytes; what the socket takes now goes, and more while
    // the peer makes room within a moment.
    size_t head_taken = 0;
    for (;;) {
      std::array<mnet::ConstBytes, 2> rest = head;
      const size_t parts = SkipTaken(rest, head_taken);
      auto n = plain->TrySendFile(std::span(rest.data(), parts), fd, nullptr, count - sent);
      if (!n) return merrors::Fail(n.error());
      head_taken += n->head;
      sent += n->file;
      if (n->ended || sent == count) return sent;
      if (!RoomWithinMoment(*plain)) break;
    }
    box.KeepBytes(head, head_taken);
  } else {
    size_t taken = 0;
    if (box.empty()) {
      auto n = conn.TryWritev(head);
      if (!n) return merrors::Fail(n.error());
      taken = *n;
    }
    box.KeepBytes(head, taken);
  }
  // The rest waits in the outbox from where the socket stopped, sent as the peer takes it after
  // the handler returns; the reader's position moves past it as if it were sent.
  int64_t rest = count - sent;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // A file already shorter than its reply is told now, as a send would have found it; one cut
  // short later ends the connection when the outbox comes to its end.
  struct stat st {};
  if (at >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < at + rest) {
    rest = std::max<int64_t>(0, st.st_size - at);
  }
  if (at >= 0 && box.KeepFile(fd, at, rest)) {
    ::lseek(fd, rest, SEEK_CUR);
    if (!direct) {
      if (auto n = box.Send(conn, /*wait=*/false); !n) return merrors::Fail(n.error());
    }
    return sent + rest;
  }
  // The process holds its share of waiting files: this one goes out on this thread.
  if (Error err = c_.DrainPending()) return merrors::Fail(err);
  auto n = Outbox::SendFileNow(conn, fd, rest);
  if (!n) return merrors::Fail(n.error());
  return sent + *n;
}

Error ReplyWriter::Flush() {
  if (err_) return err_;
  // A body handed over goes out as its peer takes it, which no flush hastens.
  if (handed_over_) return {};
  if (status_ == 0) WriteHeader(200);
  if (!committed_) Commit(false);
  // A flush promises the bytes are on their way now: what is pending is written on this thread.
  return Send({}, false, true);
}

void ReplyWriter::Commit(bool final) {
  committed_ = true;
  const Request& req = *c_.exchange_.request;

  bool chunk_requested = header_.HasToken("Transfer-Encoding", "chunked");
  bool close = !c_.exchange_.keep_alive || c_.st_->shutting_down.load() ||
               header_.HasToken("Connection", "close");
  if (!BodyAllowedForStatus(status_)) {
    framing_ = Framing::kNone;
    header_.Del("Transfer-Encoding");
    if (status_ != 304) header_.Del("Content-Length");
  } else if (c_.exchange_.head_request) {
    framing_ = Framing::kNone;
    header_.Del("Transfer-Encoding");
    if (declared_ < 0 && final && written_ > 0)
      header_.Set("Content-Length", fmt::to_string(written_));
  } else if (declared_ >= 0) {
    framing_ = Framing::kSized;
    header_.Del("Transfer-Encoding");
  } else if (final && !chunk_requested) {
    framing_ = Framing::kSized;
    declared_ = static_cast<int64_t>(buf_.size());
    header_.Set("Content-Length", fmt::to_string(declared_));
  } else if (req.proto_minor >= 1) {
    framing_ = Framing::kChunked;
    header_.Set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::kUntilClose;
    header_.Del("Transfer-Encoding");
    close = true;
  }
  // A request whose body was left unread poisons the connection unless the rest can be skipped.
  if (!close && final && !c_.DrainBody()) close = true;
  if (!close && !final && c_.exchange_.expect_continue && !c_.exchange_.sent_continue) close = true;
  if (close) c_.exchange_.keep_alive = false;

  header_.Del("Connection");
  std::string_view connection;
  if (close) {
    connection = "close";
  } else if (req.proto_minor == 0) {
    connection = "keep-alive";
  }
  WriteHead(req.proto_major * 10 + req.proto_minor, connection);
}

namespace {
// A field value as the head carries it: without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view v) {
  const size_t first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}
}  // namespace

void ReplyWriter::WriteHead(int version, std::string_view connection) {
  // Written straight into the head's buffer, byte for byte as a message serialiser writes it:
  // "HTTP/x.y ### reason", every value of every name in the header's order, the date when the
  // handler gave none, then `connection` when it is not empty, and the empty line. A serialiser
  // would first copy each field into a list of its own, a fair part of a small reply's cost.
  std::string_view reason = StatusText(status_);
  std::string fallback;
  if (reason.empty()) {
    fallback = fmt::format("status code {}", status_);
    reason = fallback;
  }
  std::string& h = head_;
  // The status is 100-999 (WriteHeader keeps it so): always three digits.
  fmt::format_to(std::back_inserter(h), "HTTP/{}.{} {} ", version / 10, version % 10, status_);
  h.append(reason).append("\r\n");
  auto field = [&h](std::string_view name, std::string_view value) {
    h.append(name).append(": ").append(TrimBlanks(value)).append("\r\n");
  };
  for (const auto& [name, values] : header_) {
    for (const std::string& v : values) field(name, v);
  }
  if (!header_.Has("Date")) field("Date", HttpDate());
  if (!connection.empty()) field("Connection", connection);
  h.append("\r\n");
}

Error ReplyWriter::Send(Bytes extra, bool last, bool drain) {
  if (err_) return err_;
  std::array<mnet::ConstBytes, 6> parts;
  size_t count = 0;
  if (!head_.empty()) parts[count++] = ToBytes(head_);
  size_t body = buf_.size() + extra.size();
  char chunk_head[24];
  if (framing_ == Framing::kNone) {
    body = 0;
  } else if (framing_ == Framing::kChunked && body > 0) {
    auto r = fmt::format_to_n(chunk_head, sizeof chunk_head, "{:x}\r\n", body);
    parts[count++] = mnet::ConstBytes(reinterpret_cast<const uint8_t*>(chunk_head), r.size);
  }
  if (body > 0) {
    if (!buf_.empty()) parts[count++] = mnet::ConstBytes(buf_.data(), buf_.size());
    if (!extra.empty()) parts[count++] = extra;
    if (framing_ == Framing::kChunked) parts[count++] = ToBytes("\r\n");
  }
  if (last && framing_ == Framing::kChunked) parts[count++] = ToBytes("0\r\n\r\n");
  const std::span<const mnet::ConstBytes> out(parts.data(), count);
  Outbox& box = c_.outbox_;
  // A producer ahead of its peer by more than the bound waits for it on this thread.
  if (count > 0 && box.bytes() > kMaxPendingReply) err_ = c_.DrainPending();
  size_t taken = 0;
  if (!err_ && count > 0 && box.empty()) {
    // What the socket takes now goes, and more while the peer makes room within a moment; the
    // rest is kept for it (no thread waits for the peer).
    mnet::TcpConn* plain = c_.conn_->PlainSocket();
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += parts[i].size();
    for (;;) {
      std::array<mnet::ConstBytes, 6> rest = parts;
      const size_t left = SkipTaken(std::span(rest.data(), count), taken);
      auto n = c_.conn_->TryWritev(std::span(rest.data(), left));
      if (!n) {
        err_ = n.error();
        break;
      }
      taken += *n;
      if (taken == total || plain == nullptr || !RoomWithinMoment(*plain)) break;
    }
  }
  if (!err_) {
    box.KeepBytes(out, taken);
    if (drain) err_ = c_.DrainPending();
  }
  head_.clear();
  buf_.clear();
  return err_;
}

bool ReplyWriter::Finish() {
  if (err_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    Commit(true);
  }
  // A body handed over ends its framing itself, as its source ends.
  if (!handed_over_ && Send({}, true)) return false;
  if (framing_ == Framing::kSized && written_ < declared_) return false;
  if (framing_ == Framing::kUntilClose) return false;
  if (!c_.exchange_.keep_alive) return false;
  // After a streamed reply the rest of the request body is skipped now, when it is small.
  return c_.DrainBody();
}

}  // namespace vellicor::mhttp::internal
