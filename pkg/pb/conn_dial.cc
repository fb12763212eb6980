// State's dial: the TCP (and TLS) connection, the preamble and the authentication exchange.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <stop_token>

#include "pkg/mfmt/quote.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/conn_state.h"
#include "pkg/pb/frame_io.h"

namespace vellicor::pb::internal {

Result<std::shared_ptr<mnet::Conn>> State::Open(const mctx::Context& ctx) {
  auto tcp = mnet::Dial(ctx, addr_);
  if (!tcp) return Fail(tcp.error());
  std::shared_ptr<mnet::Conn> conn = *tcp;
  if (config_.TLS) {
    auto host_port = mnet::SplitHostPort(addr_);
    if (!host_port) {
      conn->Close();
      return Fail(host_port.error());
    }
    if (!tls_) {
      mnet::TlsConfig tls_config;
      tls_config.insecure_skip_verify = config_.InsecureSkipVerify;
      auto tls = mnet::TlsContext::NewClient(tls_config);
      if (!tls) {
        conn->Close();
        return Fail(tls.error());
      }
      tls_ = *tls;
    }
    auto tls_conn = mnet::TlsConn::Client(conn, tls_, host_port->first);
    if (!tls_conn) {
      conn->Close();
      return Fail(tls_conn.error());
    }
    conn = *tls_conn;
  }
  // The new socket is nobody else's yet, so the context's end may simply close it to wake the
  // preamble and authentication exchange.
  std::atomic<bool> stopped{false};
  Error err;
  {
    std::stop_callback on_stop(ctx.StopToken(), [&] {
      stopped = true;
      conn->Close();
    });
    err = Greet(ctx, *conn);
  }
  if (stopped) err = ctx.Err();
  if (err) {
    conn->Close();
    return Fail(err);
  }
  return conn;
}

namespace {

// The wall-clock deadline `limit` from now; none for a zero limit.
mnet::TimePoint DeadlineIn(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return mnet::kNoDeadline;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
         limit;
}

}  // namespace

Error State::Greet(const mctx::Context& ctx, mnet::Conn& conn) {
  const Preamble preamble = EncodePreamble();
  if (auto written = conn.Write(preamble); !written) return written.error();
  Preamble reply;
  if (auto err = ReadPreambleReply(conn, reply)) return err;
  if (config_.Auth.empty()) return {};
  return Authenticate(ctx, conn);
}

Error State::ReadPreambleReply(mnet::Conn& conn, Preamble& reply) {
  auto not_cache_protocol = [&](size_t got) {
    return merrors::Errorf(
        "{} is not a cache protocol server: it answered the preamble with {}", addr_,
        mfmt::Quote(std::string_view(reinterpret_cast<const char*>(reply.data()), got)));
  };
  if (auto err = conn.SetReadDeadline(DeadlineIn(config_.PreambleTimeout))) return err;
  size_t got = 0;
  Error err;
  while (got < reply.size()) {
    auto n = conn.Read(std::span<uint8_t>(reply).subspan(got));
    if (!n) {
      err = n.error();
      break;
    }
    got += *n;
  }
  if (err) {
    // Bytes that do not make a whole reply, then silence or the end: some other protocol.
    if (got > 0 && (merrors::Is(err, merrors::ErrTimeout) || merrors::Is(err, merrors::ErrEOF))) {
      return not_cache_protocol(got);
    }
    // The words for the admin; the cause stays for callers that test for it.
    if (merrors::Is(err, merrors::ErrTimeout)) {
      return merrors::WithCause(
          fmt::format("{} did not answer the cache protocol preamble within {}", addr_,
                      mtime::Duration(config_.PreambleTimeout).String()),
          err);
    }
    if (merrors::Is(err, merrors::ErrEOF)) {
      return merrors::WithCause(
          fmt::format("{} closed the connection without answering the cache protocol preamble",
                      addr_),
          err);
    }
    return err;
  }
  if (auto err = conn.SetReadDeadline(mnet::kNoDeadline)) return err;
  if (auto refused = CheckPreambleReply(reply)) {
    // A cache server's answer is a short text padded with zero bytes; a reply without any is
    // text of another protocol (an HTTP status line, say).
    if (std::find(reply.begin(), reply.end(), 0) == reply.end()) {
      return not_cache_protocol(reply.size());
    }
    return refused;
  }
  return {};
}

Error State::Authenticate(const mctx::Context& ctx, mnet::Conn& conn) {
  if (auto err = ctx.Err()) return err;
  Rpc::AuthRequest request;
  request.set_token(config_.Auth);
  auto body = EncodeSegment(NextId(), request, false);
  if (!body) return body.error();
  if (auto err = WriteFrame(conn, *body)) return err;
  if (auto err = ctx.Err()) return err;
  std::string reply_body;
  if (auto err = conn.SetReadDeadline(DeadlineIn(config_.ReplyTimeout))) return err;
  if (auto err = ReadFrame(conn, kMaxReplyFrameSize, &reply_body)) {
    return merrors::Is(err, merrors::ErrTimeout) ? WentQuiet("authentication request") : err;
  }
  if (auto err = conn.SetReadDeadline(mnet::kNoDeadline)) return err;
  Rpc::Segment segment;
  if (auto err = DecodeSegment(
          {reinterpret_cast<const uint8_t*>(reply_body.data()), reply_body.size()}, &segment)) {
    return err;
  }
  Rpc::AuthResponse response;
  if (auto err = UnpackPayload(segment, &response)) return err;
  if (response.code() != Rpc::AuthResponse::OK) {
    return merrors::Errorf("unexpected return code {} {}; expected OK {}",
                           static_cast<int>(response.code()), mfmt::Quote(response.details()), 0);
  }
  return {};
}

}  // namespace vellicor::pb::internal
