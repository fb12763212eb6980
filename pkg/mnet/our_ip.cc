/*
 * Learns which local address the system picks for a URL's host by opening a real connection and
 * reading its near end; nothing is sent over it. UrlDialAddress turns the URL into the "host:port"
 * to dial. A failed parse, dial or split comes back as an error that quotes the text at fault.
 */
#include "pkg/mnet/our_ip.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "pkg/mfmt/quote.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::mnet {

Result<std::string> UrlDialAddress(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return merrors::Fail(
        merrors::Errorf("unable to parse url {}: {}", mfmt::Quote(url), parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;
  // Schemes are case-insensitive; "HTTPS://" is https.
  const std::string scheme = mstrings::ToLower(u.scheme());
  std::string port(u.port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // host_address() drops an IPv6 literal's brackets and JoinHostPort puts them back.
  std::string host = u.host_address();
  return JoinHostPort(host, port);
}

Result<std::string> OurIPToReachURL(std::string_view url, Duration timeout) {
  if (url.empty()) return std::string("127.0.0.1");
  auto address_or = UrlDialAddress(url);
  if (!address_or) return address_or;
  const std::string& address = *address_or;
  auto conn = Dial(address, timeout);
  if (!conn) {
    return merrors::Fail(merrors::WithCause(
        fmt::format("unable to dial {}: {}", mfmt::Quote(address), conn.error().Text()),
        conn.error()));
  }
  std::string local = (*conn)->LocalAddr();
  (*conn)->Close();
  // The last colon precedes the port; an IPv6 address has others: "[::1]:5000" becomes "[::1]".
  size_t colon = local.rfind(':');
  if (colon == std::string::npos) {
    return merrors::Fail(merrors::Errorf("malformed local address {}", mfmt::Quote(local)));
  }
  return local.substr(0, colon);
}

}  // namespace vellicor::mnet
