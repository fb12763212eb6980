// Beast's synchronous stream concepts over an mnet::Conn, for this package's codecs.
//
// Internal to pkg/mhttp: it pulls in Asio and Beast headers, which stay out of the package's
// public headers.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"

namespace vellicor::mhttp::internal {

namespace net = boost::asio;
using boost::system::error_code;

// Beast's synchronous stream concepts over an mnet::Conn. Only reads go through Beast (the
// parser); the connection's own error is kept so that callers can tell a time-out or a close
// from a malformed message.
class ConnStream {
 public:
  explicit ConnStream(mnet::Conn& conn) : conn_(conn) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        error_ = n.error();
        ec = merrors::Is(error_, merrors::ErrEOF) ? error_code(net::error::eof)
                                                  : error_code(net::error::connection_aborted);
        return 0;
      }
      return *n;
    }
    return 0;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    std::array<mnet::ConstBytes, 16> parts;
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < parts.size(); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      parts[count++] = mnet::ConstBytes(static_cast<const uint8_t*>(b.data()), b.size());
    }
    auto n = conn_.Writev(std::span<const mnet::ConstBytes>(parts.data(), count));
    if (!n) {
      error_ = n.error();
      ec = net::error::connection_aborted;
      return 0;
    }
    return *n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The connection's error behind the last failed call (nil when the failure was the parser's).
  const merrors::Error& error() const { return error_; }
  void ClearError() { error_ = merrors::Error(); }

 private:
  mnet::Conn& conn_;
  merrors::Error error_;
};

// Collects what a Beast serializer writes: the reply header is serialised into memory so that it
// leaves together with the first body bytes in one write.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      out_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }

 private:
  std::string& out_;
};

}  // namespace vellicor::mhttp::internal
