/*
 * Turns a comma-separated override text into a Timings record. The record comes in by value, each
 * item overwrites one field of that copy, and the copy is returned only if the whole text parses,
 * so a failure never yields a half-applied record. Names whose values are not durations are
 * handled first and leave the loop pass early; what remains must name a duration.
 */
#include "internal/agent/timings.h"

#include <fmt/format.h>

#include "pkg/mfmt/quote.h"

namespace vellicor::agent {

merrors::Result<Timings> ParseTimings(std::string_view text, Timings t) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a comma the rest becomes empty, which ends the loop after this item.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Lets doubled or trailing commas pass: "first_delay=1s,," sets one field.
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return merrors::Fail(merrors::Errorf("timing {} has no value", mfmt::Quote(item)));
    }
    const std::string_view name = item.substr(0, eq);
    if (name == "plexon_url") {
      // Only the first "=" separates name from value, so the value may hold more of them, as a
      // query string does; a comma would end it.
      t.plexon_url = std::string(item.substr(eq + 1));
      continue;
    }
    if (name == "statsd_addr") {
      t.statsd_addr = std::string(item.substr(eq + 1));
      continue;
    }
    if (name == "fixed_ports") {
      const std::string_view value = item.substr(eq + 1);
      if (value != "on" && value != "off") {
        return merrors::Fail(merrors::Errorf("timing {}: {} is neither on nor off",
                                             mfmt::Quote(name), mfmt::Quote(value)));
      }
      t.fixed_ports = value == "on";
      continue;
    }
    // Stays null unless a name matches, so a new duration needs its own line here or it is
    // reported as unknown.
    mtime::Duration* field = nullptr;
    if (name == "first_delay") field = &t.first_delay;
    if (name == "graceful_deadline") field = &t.graceful_deadline;
    if (name == "immediate_deadline") field = &t.immediate_deadline;
    if (name == "supervisor_tick") field = &t.supervisor_tick;
    if (name == "maintenance_interval") field = &t.maintenance_interval;
    if (name == "job_progress_interval") field = &t.job_progress_interval;
    if (name == "coordinator_progress_interval") field = &t.coordinator_progress_interval;
    if (name == "autoscale_interval") field = &t.autoscale_interval;
    if (name == "first_bytes_timeout") field = &t.first_bytes_timeout;
    if (name == "http_header_timeout") field = &t.http_header_timeout;
    if (name == "http_idle_timeout") field = &t.http_idle_timeout;
    if (name == "http_stall_timeout") field = &t.http_stall_timeout;
    if (name == "client_preamble_timeout") field = &t.client_preamble_timeout;
    if (name == "client_reply_timeout") field = &t.client_reply_timeout;
    if (field == nullptr) {
      return merrors::Fail(merrors::Errorf("unknown timing {}", mfmt::Quote(name)));
    }
    auto d = mtime::ParseDuration(item.substr(eq + 1));
    if (!d) return merrors::Fail(merrors::Wrapf(d.error(), "timing {}", mfmt::Quote(name)));
    *field = *d;
  }
  return t;
}

}  // namespace vellicor::agent
