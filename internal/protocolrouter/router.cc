#include "internal/protocolrouter/router.h"

#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/pbservice/service.h"
#include "internal/protocolrouter/queue_listener.h"
#include "internal/protocolrouter/sniff.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mlog/limiter.h"
#include "pkg/mnet/net_knobs.h"
#include "pkg/mnet/prefix_conn.h"
#include "pkg/pendingrollcall/server_worker.h"
#include "product/signal_generator.h"
#include "rollcall/director.h"

namespace vellicor::protocolrouter {

namespace {

const std::string kPreamble = "ORVIX_CACHE";
const std::vector<std::string> kMethods = {"OPTIONS", "GET",    "HEAD",  "POST",
                                           "PUT",     "DELETE", "TRACE", "CONNECT"};

}  // namespace

// The rules of one Run and the connections it is still deciding about.
struct Router::Routing {
  mlog::Logger logger;
  // Time for a connection's first bytes (and its TLS handshake) to arrive; zero: no limit.
  mconc::Duration first_bytes_timeout{0};
  mlog::Limiter refused_log{mnet::kNetKnobs.refused_log_interval};
  // Outer rules; a null target is the TLS termination of rule 3.
  std::vector<SniffRule> outer;
  std::vector<std::shared_ptr<QueueListener>> outer_targets;
  std::vector<SniffRule> inner;
  std::vector<std::shared_ptr<QueueListener>> inner_targets;
  std::shared_ptr<const mnet::TlsContext> tls;
  std::vector<std::shared_ptr<QueueListener>> listeners;

  mconc::WaitGroup tasks;
  mconc::Mutex mu;  // a leaf lock
  std::unordered_map<uint64_t, std::shared_ptr<mnet::Conn>> deciding GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 0;
  bool stopped GUARDED_BY(mu) = false;

  // Registers a connection being decided; false once the router stops.
  bool Track(uint64_t* id, const std::shared_ptr<mnet::Conn>& conn) EXCLUDES(mu) {
    mconc::MutexLock lock(mu);
    if (stopped) return false;
    *id = ++next_id;
    deciding.emplace(*id, conn);
    return true;
  }
  void Untrack(uint64_t id) EXCLUDES(mu) {
    mconc::MutexLock lock(mu);
    deciding.erase(id);
  }
  // Sniffing connections are closed.
  void StopAll() EXCLUDES(mu) {
    std::vector<std::shared_ptr<mnet::Conn>> conns;
    {
      mconc::MutexLock lock(mu);
      stopped = true;
      for (auto& [id, conn] : deciding) conns.push_back(conn);
    }
    for (auto& conn : conns) conn->Close();
  }

  // Never waits: the wake-up that matched the connection goes on to the next one at once.
  static void Hand(QueueListener& target, std::shared_ptr<mnet::Conn> conn) {
    if (!target.Put(conn)) conn->Close();
  }

  struct Matching;

  // The "mux" task: accepts until the shared listener fails or closes.
  void Accept(mnet::Listener& listener);
};

// One connection being matched. Each piece of its first bytes (and of its TLS handshake) is
// awaited in the poller, so a silent or slow client holds no thread: a wake-up takes what has
// come without blocking and either decides, ends the connection, or waits again. Its
// first-bytes deadline, set at the accept, ends a client that is too slow; the server that gets
// the connection sets its own limits afterwards. One wake-up at a time works on it.
struct Router::Routing::Matching : std::enable_shared_from_this<Matching> {
  Matching(Routing& routing, std::shared_ptr<mnet::Conn> conn, uint64_t id)
      : routing(routing), conn(std::move(conn)), id(id) {}

  void Wait() {
    mnet::Conn& waited = tls ? static_cast<mnet::Conn&>(*tls) : *conn;
    waited.OnReadable([self = shared_from_this()] { self->Wake(); });
  }

 private:
  // Whatever is thrown meanwhile ends this connection alone.
  void Wake() {
    try {
      if (!Step()) {
        Wait();
        return;
      }
    } catch (const std::exception& e) {
      routing.logger.Error("connection matching failed; closed",
                           mlog::String("remote", conn->RemoteAddr()),
                           mlog::String("error", e.what()));
      conn->Close();
    } catch (...) {
      routing.logger.Error("connection matching failed; closed",
                           mlog::String("remote", conn->RemoteAddr()));
      conn->Close();
    }
    routing.Untrack(id);
    routing.tasks.Done();
  }

  // True once the connection is handed on or closed; false to wait for more of its bytes.
  bool Step() {
    if (tls) return handshaken ? Inner() : Handshake();
    if (!SniffStep(
            routing.outer, [this](std::span<uint8_t> b) { return conn->Read(b); }, sniffed)) {
      return false;
    }
    if (merrors::Is(sniffed.read_error, merrors::ErrTimeout) ||
        sniffed.rule >= routing.outer.size()) {
      conn->Close();
      return true;
    }
    auto replay = std::make_shared<mnet::PrefixConn>(conn, std::move(sniffed.head));
    if (const auto& target = routing.outer_targets[sniffed.rule]) {
      conn->SetDeadline(mnet::kNoDeadline);
      routing.Hand(*target, replay);
      return true;
    }
    auto tls_conn = mnet::TlsConn::Server(replay, routing.tls);
    if (!tls_conn) {
      conn->Close();
      return true;
    }
    tls = std::move(*tls_conn);
    // The handshake's first bytes are the replayed ones: no wait for them.
    return Handshake();
  }

  bool Handshake() {
    switch (tls->HandshakeStep()) {
      case mnet::TlsConn::Step::kWantsMore:
        return false;
      case mnet::TlsConn::Step::kFailed:
        routing.logger.Debug("TLS handshake failed", mlog::String("remote", conn->RemoteAddr()),
                             mlog::Err(tls->Handshake()));
        conn->Close();
        return true;
      case mnet::TlsConn::Step::kDone:
        break;
    }
    handshaken = true;
    sniffed = {};
    // What came with the handshake's last flight is decrypted without waiting.
    return Inner();
  }

  bool Inner() {
    if (!SniffStep(
            routing.inner, [this](std::span<uint8_t> b) { return tls->ReadStep(b); }, sniffed)) {
      return false;
    }
    if (sniffed.rule >= routing.inner.size() ||
        merrors::Is(sniffed.read_error, merrors::ErrTimeout)) {
      conn->Close();
      return true;
    }
    conn->SetDeadline(mnet::kNoDeadline);
    routing.Hand(*routing.inner_targets[sniffed.rule],
                 std::make_shared<mnet::PrefixConn>(tls, std::move(sniffed.head)));
    return true;
  }

  Routing& routing;
  const std::shared_ptr<mnet::Conn> conn;  // the accepted socket
  const uint64_t id;
  Sniffed sniffed;                     // of the outer matching, then of the inner one
  std::shared_ptr<mnet::TlsConn> tls;  // set once the outer rules chose TLS
  bool handshaken = false;
};

void Router::Routing::Accept(mnet::Listener& listener) {
  mconc::Duration backoff{0};
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) {
      if (mnet::TemporaryAcceptError(accepted.error())) {
        backoff = mnet::NextAcceptPause(backoff);
        if (uint64_t held = 0; refused_log.Allow(&held)) {
          logger.Error("accept failed; pausing", mlog::Err(accepted.error()),
                       mlog::Duration("pause", backoff), mlog::Uint("held", held));
        }
        mconc::RealClock().Sleep(backoff);
        continue;
      }
      if (accepted.error().Text().find("use of closed network connection") == std::string::npos) {
        logger.Error("mux.Serve error", mlog::Err(accepted.error()));
      }
      break;
    }
    backoff = mconc::Duration(0);
    std::shared_ptr<mnet::Conn> conn = std::move(*accepted);
    uint64_t id = 0;
    if (!Track(&id, conn)) {
      conn->Close();
      continue;
    }
    if (first_bytes_timeout.count() > 0) {
      conn->SetDeadline(mconc::RealClock().Now() + first_bytes_timeout);
    }
    tasks.Add();
    try {
      std::make_shared<Matching>(*this, conn, id)->Wait();
    } catch (const std::bad_alloc&) {
      // No memory for it: this peer is refused, the connections already taken go on.
      conn->Close();
      Untrack(id);
      tasks.Done();
      if (uint64_t held = 0; refused_log.Allow(&held)) {
        logger.Error("no memory for a new connection; refused",
                     mlog::String("remote", conn->RemoteAddr()), mlog::Uint("held", held));
      }
      mconc::RealClock().Sleep(mnet::kNetKnobs.accept_refused_pause);
    }
  }
  // Without the shared port no server can get new connections.
  for (auto& l : listeners) l->Close();
}

Router::Router(mlog::Logger logger, std::shared_ptr<mnet::Listener> listener,
               std::optional<mnet::Certificate> cert,
               std::shared_ptr<pendingrollcall::Server> httpService,
               std::shared_ptr<pendingrollcall::Server> httpsService,
               std::shared_ptr<pendingrollcall::Server> protobufService,
               std::shared_ptr<pendingrollcall::Server> protobufTLSService)
    : logger_(std::move(logger)),
      listener_(std::move(listener)),
      cert_(std::move(cert)),
      http_service_(std::move(httpService)),
      https_service_(std::move(httpsService)),
      protobuf_service_(std::move(protobufService)),
      protobuf_tls_service_(std::move(protobufTLSService)) {}

merrors::Error Router::Run(rollcall::SignalChan signals) {
  Routing routing;
  routing.logger = logger_;
  routing.first_bytes_timeout = first_bytes_timeout_;
  const std::string addr = listener_->Addr();
  auto queue = [&routing, &addr] {
    auto l = std::make_shared<QueueListener>(addr);
    routing.listeners.push_back(l);
    return l;
  };
  auto director = rollcall::NewDirector(product::SignalGenerator(), signals);
  auto add_worker = [&director](const char* name, std::shared_ptr<pendingrollcall::Server> server,
                                std::shared_ptr<QueueListener> l) {
    director->AddWorker(name, pendingrollcall::NewServerWorker(std::move(server), std::move(l)));
  };

  std::shared_ptr<QueueListener> http = queue(), protobuf, https, protobuf_tls;
  if (protobuf_service_) {
    protobuf = queue();
    routing.outer.push_back({{kPreamble}});
    routing.outer_targets.push_back(protobuf);
  }
  if (cert_) {
    mnet::TlsConfig config;
    config.certificates.push_back(*cert_);
    auto tls = mnet::TlsContext::NewServer(config);
    if (!tls) return tls.error();
    routing.tls = *tls;
    routing.outer.push_back({kMethods});
    routing.outer_targets.push_back(http);
    routing.outer.push_back({});
    routing.outer_targets.push_back(nullptr);
    https = queue();
    if (protobuf_tls_service_) {
      protobuf_tls = queue();
      routing.inner.push_back({{kPreamble}});
      routing.inner_targets.push_back(protobuf_tls);
    }
    routing.inner.push_back({});
    routing.inner_targets.push_back(https);
  } else {
    routing.outer.push_back({});
    routing.outer_targets.push_back(http);
  }

  std::thread mux([&routing, this] { routing.Accept(*listener_); });

  add_worker("http", http_service_, http);
  if (protobuf) add_worker("protobuf", protobuf_service_, protobuf);
  if (https) add_worker("https", https_service_, https);
  if (protobuf_tls) add_worker("protobuf tls", protobuf_tls_service_, protobuf_tls);
  std::vector<merrors::Error> errs = director->Execute();

  if (merrors::Error err = listener_->Close(); err && !merrors::Is(err, merrors::ErrClosed)) {
    logger_.Error("router.listener.Close error", mlog::Err(err));
  }
  mux.join();
  routing.StopAll();
  routing.tasks.Wait();
  for (auto& l : routing.listeners) l->Close();
  // The cache protocol's handlers may still be at work after Serve returned.
  for (const auto& server : {protobuf_service_, protobuf_tls_service_}) {
    if (auto pb = std::dynamic_pointer_cast<pbservice::StandardPBService>(server)) {
      pb->WaitConnections();
    }
  }
  return merrors::ErrSlice(std::move(errs)).ToError();
}

std::shared_ptr<Router> NewRouter(mlog::Logger logger, std::shared_ptr<mnet::Listener> listener,
                                  std::optional<mnet::Certificate> cert,
                                  std::shared_ptr<pendingrollcall::Server> httpService,
                                  std::shared_ptr<pendingrollcall::Server> httpsService,
                                  std::shared_ptr<pendingrollcall::Server> protobufService,
                                  std::shared_ptr<pendingrollcall::Server> protobufTLSService) {
  return std::make_shared<Router>(std::move(logger), std::move(listener), std::move(cert),
                                  std::move(httpService), std::move(httpsService),
                                  std::move(protobufService), std::move(protobufTLSService));
}

}  // namespace vellicor::protocolrouter
