/*
 * Chooses the proxy, if one applies, for an outgoing request from settings captured out of the
 * environment. FromProcess takes a snapshot of the variables, and the ProxySelector constructor
 * parses it once into two optional proxies plus lists of address and domain exceptions. ProxyFor
 * then picks the proxy by scheme and lets UseProxy veto it by checking the target against those
 * lists. Entries and targets go through the same lower-casing and ParseIP, so the two sides
 * compare as plain strings or bytes. Later changes to the environment do not reach a selector
 * already built.
 */
#include "pkg/mhttp/proxy.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <cstring>

#include "pkg/mnet/tcp.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::mhttp {

namespace {

// The blanks around the entries of a host list.
constexpr std::string_view kBlanks = " \t";

std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::optional<ProxyURL> FromURL(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  ProxyURL p;
  p.scheme = mstrings::ToLower(parsed->scheme());
  std::string port(parsed->port());
  if (port.empty()) port = std::string(DefaultPort(p.scheme));
  if (port.empty()) port = "1080";  // socks5: refused by the transport, but named correctly
  // host_name() is empty when the host is an IP literal, so the address form is used then.
  p.host_port = mnet::JoinHostPort(
      mstrings::ToLower(parsed->host_name().empty() ? std::string(parsed->host_address())
                                                    : std::string(parsed->host_name())),
      port);
  if (parsed->has_userinfo()) p.user_info = std::string(parsed->userinfo());
  return p;
}

// A configured value: a URL with a proxy scheme, else the value read as "http://<value>".
std::optional<ProxyURL> ParseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto p = FromURL(value);
  if (p && (p->scheme == "http" || p->scheme == "https" || p->scheme == "socks5")) return p;
  if (auto q = FromURL("http://" + std::string(value))) return q;
  return p;
}

bool IsLoopback(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kLoop6, 16) == 0;
}

bool InPrefix(const std::vector<uint8_t>& net, int bits, const std::vector<uint8_t>& ip) {
  if (net.size() != ip.size()) return false;
  for (int i = 0; i < bits / 8; ++i) {
    if (net[i] != ip[i]) return false;
  }
  if (bits % 8 != 0) {
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
    if ((net[bits / 8] & mask) != (ip[bits / 8] & mask)) return false;
  }
  return true;
}

// "host:port" or a bare host; brackets come off an IPv6 host.
std::pair<std::string, std::string> SplitMaybePort(std::string_view entry, bool& ok) {
  ok = true;
  if (auto hp = mnet::SplitHostPort(entry)) return {hp->first, hp->second};
  if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
    return {std::string(entry.substr(1, entry.size() - 2)), ""};
  }
  return {std::string(entry), ""};
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    return std::vector<uint8_t>(b, b + 4);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v6);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, 12) == 0) return std::vector<uint8_t>(b + 12, b + 16);
    return std::vector<uint8_t>(b, b + 16);
  }
  return std::nullopt;
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return {};
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  env.http_proxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  env.https_proxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  env.no_proxy = GetEnvAny("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  env.cgi = cgi != nullptr && *cgi != '\0';
  return env;
}

ProxySelector::ProxySelector(const ProxyEnvironment& env) {
  if (!env.cgi) http_ = ParseProxy(env.http_proxy);
  https_ = ParseProxy(env.https_proxy);
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = mstrings::ToLower(mstrings::Trim(list.substr(0, comma), kBlanks));
    // The last entry has no comma. npos + 1 would wrap to 0 and leave the list unchanged, so the
    // loop would never end.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_direct_ = true;
      return;
    }
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto ip = ParseIP(std::string_view(entry).substr(0, slash));
      std::string_view bits_text = std::string_view(entry).substr(slash + 1);
      int bits = -1;
      // At most three digits keeps atoi within int; the sign is excluded too, so -1 still means
      // unusable.
      if (!bits_text.empty() && bits_text.size() <= 3 &&
          bits_text.find_first_not_of("0123456789") == std::string_view::npos) {
        bits = std::atoi(std::string(bits_text).c_str());
      }
      if (ip && bits >= 0 && bits <= static_cast<int>(ip->size() * 8)) {
        ips_.push_back({std::move(*ip), bits, ""});
      }
      continue;  // a malformed range matches nothing
    }
    bool ok = false;
    auto [host, port] = SplitMaybePort(entry, ok);
    if (host.empty()) continue;
    if (auto ip = ParseIP(host)) {
      // A prefix of -1 marks an exact address, which also honours its port; ranges carry none.
      ips_.push_back({std::move(*ip), -1, port});
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    DomainMatch d;
    d.port = port;
    // "example.com" is stored as ".example.com" with match_host set, while "*.example.com" has
    // become ".example.com" without it. The leading dot keeps "notexample.com" from matching
    // either.
    if (host.front() != '.') {
      d.match_host = true;
      host.insert(0, ".");
    }
    d.suffix = std::move(host);
    domains_.push_back(std::move(d));
  }
}

bool ProxySelector::UseProxy(std::string_view host_port) const {
  if (host_port.empty()) return true;
  auto hp = mnet::SplitHostPort(host_port);
  if (!hp) return false;
  const std::string host = mstrings::ToLower(mstrings::Trim(hp->first, kBlanks));
  const std::string& port = hp->second;
  // The local checks come before the configured lists, so they hold even when NO_PROXY is empty.
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;
  if (all_direct_) return false;
  if (ip) {
    for (const IPMatch& m : ips_) {
      if (m.prefix_bits >= 0) {
        if (InPrefix(m.ip, m.prefix_bits, *ip)) return false;
      } else if (m.ip == *ip && (m.port.empty() || m.port == port)) {
        return false;
      }
    }
  }
  // An IP target that matched no address entry is still tried against the domain suffixes.
  for (const DomainMatch& m : domains_) {
    bool hit = host.ends_with(m.suffix) ||
               (m.match_host && std::string_view(host) == std::string_view(m.suffix).substr(1));
    if (hit && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

std::optional<ProxyURL> ProxySelector::ProxyFor(std::string_view scheme,
                                                std::string_view host_port) const {
  // Null stands for a scheme with no proxy setting at all, as opposed to a setting that is empty;
  // both connect directly.
  const std::optional<ProxyURL>* proxy =
      scheme == "https" ? &https_ : (scheme == "http" ? &http_ : nullptr);
  if (proxy == nullptr || !*proxy || !UseProxy(host_port)) return std::nullopt;
  return *proxy;
}

}  // namespace vellicor::mhttp
