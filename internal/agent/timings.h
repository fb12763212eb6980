// The fixed periods of the agent that end-to-end tests shorten: one record handed to the agent's
// assembly and the agent process. The defaults are the agent's own values; the shipped
// executable never changes them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace vellicor::agent {

inline constexpr const char* kStatsdAddr = VELLICOR_STATSD_ADDR;

struct Timings {
  // Before the first pass of every periodic worker.
  mtime::Duration first_delay = std::chrono::seconds(60);
  // The agent's time to stop after a graceful signal, and after any other.
  mtime::Duration graceful_deadline = std::chrono::minutes(30);
  mtime::Duration immediate_deadline = std::chrono::seconds(10);
  // The supervisor's period between starts of the agent process.
  mtime::Duration supervisor_tick = std::chrono::seconds(60);
  // When positive, the maintenance window opens this long after each look instead of once a
  // day at the configured start.
  mtime::Duration maintenance_interval;
  // The analytics ingestion service's base URL; empty: the built-in address.
  std::string plexon_url;
  // Where `tool perf` sends its gauges ("host:port", UDP); the build's VELLICOR_STATSD_ADDR.
  std::string statsd_addr = kStatsdAddr;
  // Between the progress lines of a load-test client's jobs.
  mtime::Duration job_progress_interval = std::chrono::seconds(15);
  // Between the load-test coordinator's progress lines, and between its auto-scaling steps.
  mtime::Duration coordinator_progress_interval = std::chrono::seconds(60);
  mtime::Duration autoscale_interval = std::chrono::seconds(15);
  // What a client of the shared port is given: time for its first bytes (and TLS handshake),
  // time for each request header, the time a kept-alive HTTP connection may stay idle, and the
  // longest an HTTP request body or reply may stall (no byte taken or given).
  mtime::Duration first_bytes_timeout = std::chrono::seconds(60);
  mtime::Duration http_header_timeout = std::chrono::seconds(60);
  mtime::Duration http_idle_timeout = std::chrono::seconds(120);
  mtime::Duration http_stall_timeout = std::chrono::seconds(60);
  // What the cache client tools give a server: time to answer the preamble, and the longest a
  // request waits for its reply while nothing arrives.
  mtime::Duration client_preamble_timeout = std::chrono::seconds(30);
  mtime::Duration client_reply_timeout = std::chrono::seconds(60);
  // Whether the agent tries its fixed ports (80 and 8080 for HTTP, 10080 and 18080 for the
  // cache protocol, their TLS pairs with a certificate) between the configured or last-used
  // port and a free one. Off, agents run side by side never meet on them: each binds what it is
  // given or a free port, and says which in its "handling ... connections" lines.
  bool fixed_ports = true;
};

// `defaults` with the "name=value" items of `text` (comma-separated, values in duration
// notation; plexon_url and statsd_addr take their values as text, fixed_ports "on" or "off")
// applied; an unknown name, a missing "=" or a bad value fails.
merrors::Result<Timings> ParseTimings(std::string_view text, Timings defaults = {});

}  // namespace vellicor::agent
