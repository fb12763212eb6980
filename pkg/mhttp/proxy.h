// Proxy selection from the environment, by these rules:
//
//   - HTTPS_PROXY serves https requests, HTTP_PROXY http ones; each upper-case name is read
//     before its lower-case form (the first non-empty wins). A value without a usable scheme is
//     read as "http://<value>". HTTP_PROXY is ignored when REQUEST_METHOD is set (a CGI
//     environment, where the variable can come from a request header).
//   - NO_PROXY is a comma-separated list: "*" (no proxy at all), CIDR ranges ("10.0.0.0/8"),
//     IP addresses ("1.2.3.4", "[::1]:8080"), domains ("example.com" matches it and its
//     subdomains, ".example.com" and "*.example.com" only the subdomains), each optionally with
//     ":port" to match that port only. Matching ignores case.
//   - "localhost" and loopback addresses are never proxied.
//
// A ProxySelector is immutable after construction and safe to share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::mhttp {

struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;

  // The process's variables, as they stand now.
  static ProxyEnvironment FromProcess();
};

// A proxy to send through.
struct ProxyURL {
  std::string scheme;     // "http" (the only one the transport speaks), or what was configured
  std::string host_port;  // "host:port", the scheme's default port filled in
  std::string user_info;  // "user:password" decoded, for Proxy-Authorization; "" when none

  bool operator==(const ProxyURL&) const = default;
};

class ProxySelector {
 public:
  explicit ProxySelector(const ProxyEnvironment& env);

  // The proxy for a request of `scheme` ("http" or "https") to `host_port` ("host:port", port
  // given); nullopt to connect directly.
  std::optional<ProxyURL> ProxyFor(std::string_view scheme, std::string_view host_port) const;
  // True when NO_PROXY and the loopback rule let `host_port` use a proxy.
  bool UseProxy(std::string_view host_port) const;

 private:
  struct IPMatch {
    std::vector<uint8_t> ip;  // 4 or 16 bytes
    int prefix_bits = -1;     // >= 0 for a CIDR range
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // with its leading "."
    std::string port;
    bool match_host = false;  // also the domain itself
  };

  std::optional<ProxyURL> http_;
  std::optional<ProxyURL> https_;
  bool all_direct_ = false;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

// Parses "a.b.c.d" or an IPv6 text into 4 or 16 bytes (an IPv4-mapped IPv6 address becomes its
// 4 bytes); nullopt when it is neither.
std::optional<std::vector<uint8_t>> ParseIP(std::string_view text);

// The default port of `scheme` ("80", "443"), "" when unknown.
std::string_view DefaultPort(std::string_view scheme);

}  // namespace vellicor::mhttp
