// libFuzzer target: sends arbitrary bytes as one connection's stream to a Server on loopback,
// with small field limits so that every limit is reached, then half-closes and reads the whole
// answer. The header parser, the body framing (sized, chunked, Expect), the Host check and the
// exchange up to the handler run as for a peer; the handler reads the body and checks what it is
// given. Whatever the bytes, the server answers only with HTTP/1 replies (1.0 to a 1.0 request)
// and ends the connection once the peer's stream has ended.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/mhttp/server.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::mhttp {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "server_fuzz: %s\n", what);
    std::abort();
  }
}

constexpr uint64_t kMaxBody = 4096;

void Serve(ResponseWriter& w, Request& r) {
  Check(!r.method.empty(), "a request without a method reached the handler");
  Check(r.body != nullptr, "a request without a body reader reached the handler");
  Check(HostPortValid(r.host), "a Host with a bad port reached the handler");
  uint64_t read = 0;
  bool ended = false;
  {
    uint8_t buf[1024];
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) {
        ended = n.error() == merrors::ErrEOF;
        break;
      }
      read += *n;
      Check(read <= kMaxBody, "the handler read more body than max_body_bytes");
    }
  }
  if (ended && !r.chunked && r.content_length >= 0) {
    Check(read == static_cast<uint64_t>(r.content_length),
          "a sized body's bytes differ from its Content-Length");
  }
  w.Header().Set("X-Read", std::to_string(read));
  w.WriteHeader(r.path == "/missing" ? 404 : 200);
  w.Write(AsBytes(r.method + " " + r.request_uri + "\n"));
}

struct Fixture {
  HandlerFunc handler{Serve};
  std::unique_ptr<Server> server;
  std::thread serve;
  std::string addr;

  Fixture() {
    ServerOptions o;
    o.max_header_bytes = 2048;
    o.max_field_name_bytes = 32;
    o.max_field_value_bytes = 256;
    o.max_fields = 12;
    o.max_body_bytes = kMaxBody;
    o.linger_time = std::chrono::milliseconds(0);
    o.read_header_timeout = std::chrono::seconds(5);
    o.stall_timeout = std::chrono::seconds(5);
    o.idle_timeout = std::chrono::seconds(5);
    server = std::make_unique<Server>(handler, o);
    auto l = mnet::Listen("127.0.0.1:0");
    Check(l.has_value(), "cannot listen on loopback");
    addr = (*l)->Addr();
    std::shared_ptr<mnet::Listener> listener = *l;
    serve = std::thread([this, listener] { server->Serve(listener); });
  }
};

Fixture& TheFixture() {
  // Never destroyed: the process ends inside libFuzzer, with the server still serving.
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace
}  // namespace vellicor::mhttp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellicor;
  mhttp::Fixture& f = mhttp::TheFixture();
  auto conn = mnet::Dial(f.addr, std::chrono::seconds(5));
  mhttp::Check(conn.has_value(), "cannot connect to the server");
  // The stream and the answer fit in the sockets' buffers, so writing first cannot stall.
  if (size > 0 && !(*conn)->Write(mnet::ConstBytes(data, size))) return 0;  // answered early
  (void)(*conn)->CloseWrite();
  (void)(*conn)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  std::string answer;
  uint8_t buf[16384];
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) {
      mhttp::Check(!merrors::Is(n.error(), merrors::ErrTimeout),
                   "the connection was not ended after the peer's stream ended");
      break;
    }
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  // Closed with a reset, so that the many short connections leave no port waiting to be reused.
  (void)(*conn)->WithFd([](int fd) -> merrors::Error {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return {};
  });
  (void)(*conn)->Close();
  mhttp::Check(answer.empty() || answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "),
               "the answer is not an HTTP/1 reply");
  return 0;
}
