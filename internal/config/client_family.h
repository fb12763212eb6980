// The three families of outbound client settings (DefaultHTTP…, KSVService…, Tandrel…) share one
// shape; defaults, normalisation and the ClientConfig builders walk them through this table.
// Internal to internal/config.
#pragma once

#include <cstdint>
#include <string>

#include "internal/config/config.h"

namespace vellicor::config::internal {

struct ClientFamily {
  std::string Config::*url;  // nullptr for the default client, which has none
  Duration Config::*timeout;
  Duration Config::*keep_alive;
  bool Config::*insecure_skip_verify;
  bool Config::*auto_enable_http2;
  int64_t Config::*attempts;
  Duration Config::*delay;
  int64_t Config::*chunk_size;

  ClientConfig Build(const Config& c) const {
    return {c.*delay,
            c.*attempts,
            c.*timeout,
            c.*keep_alive,
            c.*insecure_skip_verify,
            c.*auto_enable_http2,
            c.*chunk_size};
  }
};

inline constexpr ClientFamily kDefaultHTTPFamily{nullptr,
                                                 &Config::DefaultHTTPTimeout,
                                                 &Config::DefaultHTTPKeepAlive,
                                                 &Config::DefaultHTTPInsecureSkipVerify,
                                                 &Config::DefaultHTTPAutoEnableHTTP2,
                                                 &Config::DefaultHTTPAttempts,
                                                 &Config::DefaultHTTPDelay,
                                                 &Config::DefaultHTTPChunkSize};
inline constexpr ClientFamily kServiceFamily{&Config::KSVServiceURL,
                                             &Config::KSVServiceTimeout,
                                             &Config::KSVServiceKeepAlive,
                                             &Config::KSVServiceInsecureSkipVerify,
                                             &Config::KSVServiceAutoEnableHTTP2,
                                             &Config::KSVServiceAttempts,
                                             &Config::KSVServiceDelay,
                                             &Config::KSVServiceChunkSize};
inline constexpr ClientFamily kTandrelFamily{&Config::TandrelURL,
                                             &Config::TandrelTimeout,
                                             &Config::TandrelKeepAlive,
                                             &Config::TandrelInsecureSkipVerify,
                                             &Config::TandrelAutoEnableHTTP2,
                                             &Config::TandrelAttempts,
                                             &Config::TandrelDelay,
                                             &Config::TandrelChunkSize};

}  // namespace vellicor::config::internal
