// Loopback HTTP and HTTPS servers for the client's tests (and its callers' tests): a Server on a
// free port of 127.0.0.1 that records every request it is given and answers with a handler.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mhttp/server.h"
#include "pkg/mio/io.h"
#include "pkg/mnet/poll_fd.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"

namespace vellicor::mhttp::testutil {

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string host;
  std::string remote;
  Header header;
  std::string body;
};

class LoopbackServer {
 public:
  using Fn = std::function<void(ResponseWriter&, Request&, const Seen&)>;

  // `tls`: serve HTTPS with a fresh self-signed certificate for `hosts`. `send_buffer`, when
  // not 0, is the kernel send buffer of every accepted socket (SO_SNDBUF), so that replies a
  // client does not read back up soon.
  explicit LoopbackServer(Fn fn, bool tls = false,
                          std::vector<std::string> hosts = {"localhost", "127.0.0.1"},
                          int send_buffer = 0)
      : fn_(std::move(fn)), handler_([this](ResponseWriter& w, Request& r) { Serve(w, r); }) {
    auto l = mnet::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Text());
    if (send_buffer > 0) {
      // Accepted sockets take the listener's buffer sizes.
      ::setsockopt((*l)->poll_fd().fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    port_ = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
    std::shared_ptr<mnet::Listener> listener = *l;
    if (tls) {
      mnet::SelfSignedOptions o;
      o.hosts = std::move(hosts);
      auto pair = mnet::GenerateSelfSigned(o);
      cert_pem_ = pair->cert_pem;
      mnet::TlsConfig config;
      config.certificates.push_back(*mnet::Certificate::FromPem(pair->cert_pem, pair->key_pem));
      listener = mnet::NewTlsListener(listener, *mnet::TlsContext::NewServer(config));
    }
    scheme_ = tls ? "https" : "http";
    server_ = std::make_unique<Server>(handler_);
    serve_ = std::thread([this, listener] { server_->Serve(listener); });
  }
  ~LoopbackServer() {
    server_->Close();
    serve_.join();
    // The server's destructor waits for its connection tasks, which still use seen_ and mu_:
    // those are declared after server_, so it must go first.
    server_.reset();
  }

  // "http://127.0.0.1:<port>" (or https).
  std::string URL(std::string_view host = "127.0.0.1") const {
    return scheme_ + "://" + std::string(host) + ":" + port_;
  }
  const std::string& port() const { return port_; }
  // The certificate's PEM (HTTPS only), for the client to trust.
  const std::string& cert_pem() const { return cert_pem_; }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  void Serve(ResponseWriter& w, Request& r) {
    Seen s;
    s.method = r.method;
    s.target = r.request_uri;
    s.host = r.host;
    s.remote = r.remote_addr;
    s.header = r.header;
    std::array<uint8_t, 16384> buf;
    // A handler may answer without reading an announced "100-continue" body.
    if (r.header.Get("Expect").empty()) {
      for (;;) {
        auto n = r.body->Read(buf);
        if (!n) break;
        s.body.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    fn_(w, r, s);
  }

  Fn fn_;
  HandlerFunc handler_;
  std::string port_;
  std::string scheme_;
  std::string cert_pem_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  mutable std::mutex mu_;  // guards seen_
  std::vector<Seen> seen_;
};

// Writes `status` and `body`.
inline void Answer(ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(AsBytes(body));
}

// `n` bytes of a pattern that does not repeat within a page, so that a piece out of place shows.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A file as a store's reader of a stored file offers it: readable, and sendable from its
// descriptor. `claimed` may say it is longer than it is (a file cut short under the reader).
class TestFile : public mio::Reader, public mio::SendableFile {
 public:
  TestFile(const std::string& path, int64_t claimed)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), left_(claimed) {}
  ~TestFile() override { ::close(fd_); }
  TestFile(const TestFile&) = delete;
  TestFile& operator=(const TestFile&) = delete;
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return merrors::Fail(merrors::SysError("read", "", errno));
    if (n == 0) return merrors::Fail(merrors::ErrEOF);
    left_ -= n;
    return static_cast<size_t>(n);
  }
  int SendFd() override { return fd_; }
  int64_t SendRemaining() override { return left_; }
  void Sent(int64_t n) override {
    left_ -= n;
    sent += n;
  }
  int64_t sent = 0;

 private:
  int fd_;
  int64_t left_;
};

}  // namespace vellicor::mhttp::testutil
