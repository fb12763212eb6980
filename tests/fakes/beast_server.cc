/*
 * Serves HTTP/1.1 on a loopback port with blocking I/O, using one accept thread and one thread per
 * connection. Connection does the TLS handshake if there is one, then Serve parses each request
 * head into a Seen and gives the handler an ExchangeImpl, through which it reads the body and
 * writes the response. The connection threads share State, whose mutex protects the open
 * descriptors and the task list. Shutdown works by shutting sockets down to wake blocked calls,
 * then joining the threads.
 */
#include "tests/fakes/beast_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
// Asio is compiled separately (see pkg/mhttp); its TLS part is compiled here, once.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "pkg/mnet/selfsigned.h"

namespace vellicor::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string Exchange::path() const {
  const std::string& t = request().target;
  // Without a "?" find returns npos and the whole target is the path. "/a?b=1" gives "/a" here and
  // "b=1" from query().
  return t.substr(0, t.find('?'));
}

std::string Exchange::query() const {
  const std::string& t = request().target;
  const size_t q = t.find('?');
  return q == std::string::npos ? std::string() : t.substr(q + 1);
}

bool Exchange::ReadBody() {
  std::string body;
  const bool ok = ReadBody([&body](std::string_view piece) { body.append(piece); });
  // Whatever arrived is stored even when the read fails. The stored body is replaced, so calling
  // this again after a complete read leaves it empty.
  const_cast<Seen&>(request()).body = std::move(body);
  return ok;
}

bool Exchange::Reply(int status, const Headers& headers, std::string_view body) {
  return WriteHead(status, headers, static_cast<int64_t>(body.size())) && WriteBody(body);
}

namespace {

std::string Reason(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  // Beast returns this placeholder for codes it does not know, and the status line then says
  // "Status" instead.
  return r == "<unknown-status>" ? std::string("Status") : std::string(r);
}

template <class Stream>
class ExchangeImpl : public Exchange {
 public:
  ExchangeImpl(Stream& stream, tcp::socket& socket, boost::beast::flat_buffer& buffer,
               http::request_parser<http::buffer_body>& parser, Seen seen)
      : stream_(stream),
        socket_(socket),
        buffer_(buffer),
        parser_(parser),
        seen_(std::move(seen)),
        expect_continue_(seen_.header.HasToken("Expect", "100-continue")) {}

  const Seen& request() const override { return seen_; }

  bool ReadBody(const std::function<void(std::string_view)>& sink) override {
    if (parser_.is_done()) return true;
    // The interim response goes out only when the handler first asks for the body, so a handler
    // can refuse a request before the client sends it. Once the final head is sent it would be out
    // of place, so it is skipped.
    if (expect_continue_ && !head_sent_ && !continue_sent_) {
      continue_sent_ = true;
      if (!WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    std::vector<char> piece(64 << 10);
    while (!parser_.is_done()) {
      // Each round offers the parser the whole 64 KiB piece, and afterwards `size` holds the part
      // left unfilled: 64536 left of 65536 means 1000 bytes arrived. need_buffer only says that
      // the piece is full, so it is not an error.
      parser_.get().body().data = piece.data();
      parser_.get().body().size = piece.size();
      error_code ec;
      http::read(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const size_t n = piece.size() - parser_.get().body().size;
      if (n > 0) {
        seen_.body_bytes += static_cast<int64_t>(n);
        sink(std::string_view(piece.data(), n));
      }
      // Checked after the sink call, so bytes received before a failure are still delivered.
      if (ec) return false;
    }
    return true;
  }

  // A negative length selects chunked encoding, and the handler must then call EndBody to finish
  // the response. head_sent_ is set even if the write fails, which keeps Serve from adding its
  // fallback reply.
  bool WriteHead(int status, const Headers& headers, int64_t length) override {
    head_sent_ = true;
    chunked_ = length < 0;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += chunked_ ? std::string("Transfer-Encoding: chunked\r\n")
                     : "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    return WriteRaw(head);
  }

  bool WriteBody(std::string_view bytes) override {
    // A chunk of size zero would end a chunked body early, so empty pieces are not written.
    if (bytes.empty()) return true;
    if (!chunked_) return WriteRaw(bytes);
    char size[24];
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return WriteRaw(std::string_view(size, static_cast<size_t>(n))) && WriteRaw(bytes) &&
           WriteRaw("\r\n");
  }

  bool EndBody() override { return !chunked_ || WriteRaw("0\r\n\r\n"); }

  bool WriteRaw(std::string_view bytes) override {
    error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Shuts down the TCP socket directly, with no TLS close message, so a client sees the connection
  // cut off. The descriptor stays open until Connection closes it.
  void Close() override {
    closed_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
  }

  bool closed() const { return closed_; }
  bool head_sent() const { return head_sent_; }

 private:
  Stream& stream_;
  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  Seen seen_;
  // Initialized from seen_, so it must stay declared after it.
  const bool expect_continue_;
  bool continue_sent_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool closed_ = false;
};

}  // namespace

struct BeastServer::State {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards fds and threads
  std::set<int> fds;
  struct Task {
    std::thread thread;
    // Set as the thread's last step, so Accept can tell which threads it can join without a long
    // wait.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks;
  std::thread accepting;

  template <class Stream>
  void Serve(Stream& stream, tcp::socket& socket, const std::string& remote) {
    // Outlives the per-request parsers because it may already hold the start of the next request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(1 << 20);
      // Lifts Beast's default body limit so that large uploads reach the handler.
      parser.body_limit(boost::none);
      error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();
      Seen seen;
      seen.method = std::string(msg.method_string());
      seen.target = std::string(msg.target());
      seen.remote = remote;
      for (const auto& field : msg) {
        const std::string name(field.name_string());
        // Host is kept in its own field and does not appear in seen.header.
        if (boost::beast::iequals(name, "Host")) {
          seen.host = std::string(field.value());
        } else {
          seen.header.Add(name, std::string_view(field.value().data(), field.value().size()));
        }
      }
      const bool keep_alive = parser.keep_alive();
      ExchangeImpl<Stream> x(stream, socket, buffer, parser, std::move(seen));
      handler(x);
      // A handler that neither answered nor closed would leave the client waiting, so it gets a
      // 500.
      if (!x.head_sent() && !x.closed()) x.Reply(500, {}, "no reply scripted\n");
      // A body the handler left unread would be read as the next request.
      if (x.closed() || !keep_alive || !parser.is_done()) return;
    }
  }

  void Connection(tcp::socket socket) {
    const int fd = socket.native_handle();
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string remote = peer.address().to_string() + ":" + std::to_string(peer.port());
    if (tls) {
      // The stream only refers to the socket, so Connection still owns it and can shut it down
      // below.
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) Serve(stream, socket, remote);
    } else {
      Serve(socket, socket, remote);
    }
    {
      // The descriptor is removed before the socket closes. After the close the system may reuse
      // its number, and the destructor could then shut down an unrelated socket.
      std::lock_guard lock(mu);
      fds.erase(fd);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void Accept() {
    for (;;) {
      tcp::socket socket(io);
      error_code ec;
      acceptor.accept(socket, ec);
      // Tested before `ec`, because the destructor wakes accept by making it fail, and `continue`
      // would loop on that error.
      if (stopping.load()) return;
      if (ec) continue;
      std::lock_guard lock(mu);
      // Joins finished threads at each new connection so the list does not keep growing. Holding
      // `mu` here cannot deadlock, since a thread sets `done` after its last use of the lock.
      for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = tasks.erase(it);
        } else {
          ++it;
        }
      }
      // Registered before the thread starts, so the destructor can reach the connection and the
      // thread's own erase finds it.
      fds.insert(socket.native_handle());
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back({std::thread([this, s = std::move(socket), done]() mutable {
                         Connection(std::move(s));
                         done->store(true);
                       }),
                       done});
    }
  }
};

BeastServer::BeastServer(Handler handler, bool tls, std::vector<std::string> hosts)
    : tls_(tls), state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(1024);
  // Binding to port 0 lets the system choose, so the real port is read back here.
  port_ = std::to_string(state_->acceptor.local_endpoint().port());
  if (tls) {
    mnet::SelfSignedOptions o;
    o.hosts = std::move(hosts);
    auto pair = mnet::GenerateSelfSigned(o);
    if (!pair) throw std::runtime_error(pair.error().Text());
    cert_pem_ = pair->cert_pem;
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(pair->cert_pem));
    state_->tls->use_private_key(asio::buffer(pair->key_pem), asio::ssl::context::pem);
  }
  // Started last, because the thread reads the handler and `tls` without a lock. Clients that
  // connect earlier wait in the listen backlog.
  state_->accepting = std::thread([st = state_.get()] { st->Accept(); });
}

BeastServer::~BeastServer() {
  // Must be set before the listener is shut down, so that the woken accept loop sees it and
  // returns.
  state_->stopping.store(true);
  stopping_.Set();
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended, no new connections or tasks can be added, so the sweep below
  // misses none.
  state_->accepting.join();
  std::list<State::Task> tasks;
  {
    std::lock_guard lock(state_->mu);
    // Shut down rather than closed, as the connection threads still own these sockets; their
    // blocked reads and writes then return.
    for (int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
    // The tasks are moved out so that the joins run without `mu`, which each connection needs to
    // remove its descriptor before it can end.
    tasks.swap(state_->tasks);
  }
  for (auto& t : tasks) t.thread.join();
  error_code ec;
  state_->acceptor.close(ec);
}

std::string BeastServer::URL(std::string_view host) const {
  return std::string(tls_ ? "https" : "http") + "://" + std::string(host) + ":" + port_;
}

}  // namespace vellicor::fakes
