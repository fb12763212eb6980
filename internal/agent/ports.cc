// Choosing and binding the agent's listening ports.
#include <fmt/format.h>

#include <charconv>
#include <future>

#include "internal/agent/agent.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mnet/multi_listener.h"
#include "pkg/mnet/our_ip.h"

namespace vellicor::agent {

namespace {

using namespace std::chrono_literals;

struct FixedPorts {
  int64_t http[2];
  int64_t protobuf[2];
};
// The two sets share no number, and initPorts relies on that: a last-used port found in one set
// tells which mode it came from.
constexpr FixedPorts kCertPorts{{443, 8443}, {10443, 18443}};
constexpr FixedPorts kPlainPorts{{80, 8080}, {10080, 18080}};

// Gives the ports as a JSON array, so 443, 8443 and 0 become [443,8443,0] and an empty list
// becomes [].
std::string PortList(const std::vector<int64_t>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

// The own-address look-up bounded as a whole, name resolution included: the look-up runs in a
// task of its own that holds only its own copies, and a late answer is dropped.
std::string BoundedOurIP(const OurIPFn& our_ip, const std::string& url, mtime::Duration limit) {
  // Shared, because after a timeout the task still needs a promise to fulfil. A future taken from
  // a promise does not block in its destructor, as one from std::async would, so the timeout
  // really ends the wait.
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = answer->get_future();
  mconc::Spawn([answer, our_ip, url, limit] {
    auto ip = our_ip(url, limit);
    answer->set_value(ip ? *ip : std::string());
  });
  if (result.wait_for(limit.chrono()) != std::future_status::ready) return "";
  return result.get();
}

}  // namespace

// Binds at most one port for HTTP and one for the protobuf protocol, and fails only when neither
// could be bound. The last-used ports and IP go into the running configuration without a lock and
// are not saved here.
merrors::Error StandardAgent::initPorts(ListenFn listen, OurIPFn our_ip) {
  if (!listen) {
    listen = [](std::string_view, std::string_view address) { return mnet::Listen(address); };
  }
  if (!our_ip) our_ip = mnet::OurIPToReachURL;
  config::Config& c = *cfg_;

  // With a certificate or without: the last-used ports of the other mode are forgotten.
  const bool cert_mode = c.HasCertificate();
  const FixedPorts& mine = cert_mode ? kCertPorts : kPlainPorts;
  const FixedPorts& other = cert_mode ? kPlainPorts : kCertPorts;
  // With a certificate, a last-used 8080 is found in kPlainPorts and cleared, so with HTTPPort
  // unset and fixed ports on the HTTP list becomes 443, 8443, 0. A last-used 9000 is in neither
  // set and is kept.
  if (c.LastUsedHTTPPort == other.http[0] || c.LastUsedHTTPPort == other.http[1]) {
    c.LastUsedHTTPPort = 0;
  }
  if (c.LastUsedProtobufPort == other.protobuf[0] || c.LastUsedProtobufPort == other.protobuf[1]) {
    c.LastUsedProtobufPort = 0;
  }

  // The ports to try, in order: configured, last used, the two fixed ones, then any free one.
  auto candidates = [this](int64_t configured, int64_t last, const int64_t(&fixed)[2]) {
    std::vector<int64_t> list;
    // Duplicates stay in: with 443 last used and no configured port, the list is 443, 443, 8443,
    // 0.
    if (configured != 0) list.push_back(configured);
    if (last != 0) list.push_back(last);
    if (timings_.fixed_ports) {
      list.push_back(fixed[0]);
      list.push_back(fixed[1]);
    }
    // Port 0 lets the system choose, so a pass runs out only when even that fails.
    list.push_back(0);
    return list;
  };
  const std::vector<int64_t> http_ports = candidates(c.HTTPPort, c.LastUsedHTTPPort, mine.http);
  logger_.Debug("http ports to try", mlog::Json("ports", PortList(http_ports)));
  std::vector<int64_t> pb_ports;
  if (c.KELPV2Enabled) {
    pb_ports = candidates(c.ProtobufPort, c.LastUsedProtobufPort, mine.protobuf);
    logger_.Debug("protobuf ports to try", mlog::Json("ports", PortList(pb_ports)));
  }

  // One pass for the HTTP port, one for the cache-protocol port; the first port that binds wins.
  listener_.reset();
  listener_ports_.clear();
  std::shared_ptr<mnet::TcpListener> first;
  std::shared_ptr<mnet::MultiListener> multi;
  struct Pass {
    const std::vector<int64_t>* ports;
    int64_t configured;
    int64_t* last_used;
    const char* no_listener;
    const char* not_configured;
    const char* configured_field;
  };
  const Pass passes[] = {
      {&http_ports, c.HTTPPort, &c.LastUsedHTTPPort, "could not establish http listener",
       "could not listen on configured HTTPPort", "HTTPPort"},
      {&pb_ports, c.ProtobufPort, &c.LastUsedProtobufPort, "could not establish protobuf listener",
       "could not listen on configured ProtobufPort", "ProtobufPort"},
  };
  for (const Pass& pass : passes) {
    merrors::ErrSlice failures;
    for (int64_t port : *pass.ports) {
      // An IPv6 address is bracketed, so "::1" and 443 give "[::1]:443".
      const std::string address = mnet::JoinHostPort(c.IP, std::to_string(port));
      auto l = listen("tcp", address);
      if (!l) {
        failures.Add(merrors::Wrapf(l.error(), "error listening on tcp {}", address));
        continue;
      }
      // The port is read back from the socket because a request for port 0 does not tell which one
      // was given. The socket is open from here on, so both parse failures close it before the
      // next port is tried.
      auto hp = mnet::SplitHostPort((*l)->Addr());
      if (!hp) {
        failures.Add(merrors::Wrapf(hp.error(), "error parsing host:port while listening on tcp {}",
                                    address));
        (*l)->Close();
        continue;
      }
      int64_t bound = 0;
      const std::string& text = hp->second;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), bound);
      // from_chars stops without an error at the first non-digit after a number, so the end
      // pointer is checked too; 80x would otherwise pass as 80.
      if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
        failures.Add(
            merrors::Errorf("error parsing port while listening on tcp {}: \"{}\" is not a "
                            "decimal integer",
                            address, text));
        (*l)->Close();
        continue;
      }
      // One bound port is used directly, and a second, from the other pass, is joined to it. If
      // the HTTP pass binds nothing, the protobuf port comes first.
      if (!first) {
        first = *l;
        listener_ = first;
      } else {
        multi = mnet::NewMultiListener(
            [log = logger_](std::string_view msg, std::string_view addr,
                            const merrors::Error& err) {
              log.Error(msg, mlog::String("addr", addr), mlog::Err(err));
            },
            {first, *l});
        listener_ = multi;
      }
      listener_ports_.push_back(bound);
      *pass.last_used = bound;
      break;
    }
    // When HTTPPort is 9000 and taken but 443 binds, the second branch reports 9000 and start-up
    // goes on. The empty-list test keeps ProtobufPort from being reported when KELPV2Enabled is
    // off.
    if (!listener_ && !failures.empty()) {
      logger_.Error(pass.no_listener, mlog::Err(failures.ToError()));
    } else if (!pass.ports->empty() && pass.configured != 0 &&
               std::find(listener_ports_.begin(), listener_ports_.end(), pass.configured) ==
                   listener_ports_.end()) {
      logger_.Error(pass.not_configured, mlog::Int(pass.configured_field, pass.configured),
                    mlog::Err(failures.ToError()));
    }
  }

  if (!listener_) return merrors::New("UNABLE TO LISTEN ON ANY PORT; EXITING");

  // The address the agent is reached at.
  c.LastUsedIP = c.IP;
  // A configured IP wins, then the look-up, then loopback, so LastUsedIP is not left empty even
  // when the look-up fails or is late.
  if (c.LastUsedIP.empty()) c.LastUsedIP = BoundedOurIP(our_ip, c.KSVServiceURL, 1s);
  if (c.LastUsedIP.empty()) c.LastUsedIP = "127.0.0.1";
  return {};
}

}  // namespace vellicor::agent
