// The local address this machine uses to reach a URL's host.
#pragma once

#include <string>
#include <string_view>

#include "pkg/mnet/conn.h"

namespace vellicor::mnet {

// Connects to the URL's host (its port, else 443 for https, else 80) within `timeout` and
// returns the local IP address of that connection ("[ip6]" keeps its brackets). An empty URL
// gives "127.0.0.1" without touching the network.
Result<std::string> OurIPToReachURL(std::string_view url, Duration timeout);

// The "host:port" OurIPToReachURL dials for a non-empty URL.
Result<std::string> UrlDialAddress(std::string_view url);

}  // namespace vellicor::mnet
