/*
 * Turns a flat table of string literals into a two-level map from component to metric name to help
 * text. The rows are constant data and cost no work until the first HelpMap call, which walks them
 * from top to bottom and copies them into the map; later calls get a reference to that same map. A
 * new text needs one more row in kRows and no change to the code below it. Keys are compared as
 * plain text, so a row serves a metric when both of its strings equal the ones the metric goes by.
 */
#include "internal/metrics/help.h"

namespace vellicor::metrics {
namespace {

// A macro rather than a constant, because the compiler joins adjacent string literals into one but
// cannot join a literal to a variable. The leading space separates the sentences: "Bytes, per
// second, sent to clients downstream." followed by the tail gives "...downstream. The rate is
// measured...". The rows whose names end in "_persec" carry it, and metrics_test.cc requires that
// exact ending of them, space included. It is undefined again right after the table, so the name
// does not reach the rest of the file.
#define PERSEC_TAIL " The rate is measured during a request. i.e. Server idle time is ignored."

// One metric's help text with the two keys it is filed under. The members are plain pointers to
// string literals, which last as long as the program, so a row owns nothing and frees nothing. It
// also lets the whole table be laid out at compile time, so HelpMap finds it complete even when
// called while other globals are still being constructed. None of the three may be null, since
// std::string objects are made from them.
struct Row {
  // The outer key. It may be empty, as in the "info" row, which is then filed under the key ""
  // like any other component. The test builds full names by skipping an empty part, so that row
  // becomes ksv_agent_info, without a doubled underscore.
  const char* component;
  // The inner key, unique within its component but not across the table: "bytes_in" stands under
  // cache, downstream and upstream among others. It may start with a digit, because the prefix
  // comes before it: "sys_load" and "15" make ksv_agent_sys_load_15. Otherwise letters, digits,
  // underscores and colons are what the test's pattern lets through.
  const char* name;
  // Must be non-empty and free of newlines, which the test checks, because the text is served on a
  // single "# HELP" line. Texts need not differ from one another: retriever_gets and
  // retriever_items share one.
  const char* help;
};

// The grouping is for the reader; the map sorts its keys as text, so row order does not show in
// the result. Keys have to follow the registering code by hand: the "plexon" rows match the gauges
// NewPLEXONMetrics creates when its component is empty, while a component "x" would register under
// "plexon_x", which has no rows here. The array takes its length from the rows, but
// metrics_test.cc pins the totals at 121 pairs in 21 components, with 36 under protobuf and 14
// under plexon, so adding or removing a row means changing those numbers too.
const Row kRows[] = {
    {"", "info", "General information about the Orvix Vellicor Agent."},
    {"sys", "max_open_files", "Maximum number of files the vellicor process may have open."},

    {"sys_cpu", "guest_jiffies", "Jiffies the CPUs spent running guest virtual machines."},
    {"sys_cpu", "guestnice_jiffies",
     "Jiffies the CPUs spent running niced guest virtual machines."},
    {"sys_cpu", "idle_jiffies", "Jiffies the CPUs spent idle."},
    {"sys_cpu", "iowait_jiffies", "Jiffies the CPUs spent waiting for I/O to complete."},
    {"sys_cpu", "nice_jiffies", "Jiffies the CPUs spent running niced processes in user mode."},
    {"sys_cpu", "percent", "Percentage of CPU in use by the whole machine."},
    {"sys_cpu", "process_percent",
     "Percentage of CPU in use by the vellicor process itself. This is a percentage of all the "
     "available CPU cores. For example, if there are two cores and one is being used at 100% "
     "while the other is idle, this metric will report 50%."},
    {"sys_cpu", "softirq_jiffies", "Jiffies the CPUs spent servicing software interrupts."},
    {"sys_cpu", "steal_jiffies",
     "Jiffies stolen from the machine's virtual CPUs by the hypervisor."},
    {"sys_cpu", "system_jiffies", "Jiffies the CPUs spent in kernel mode."},
    {"sys_cpu", "total_jiffies", "Total jiffies the CPUs spent in every state."},
    {"sys_cpu", "user_jiffies", "Jiffies the CPUs spent in user mode."},

    {"sys_disk", "bytes_free", "Bytes free on the disk that holds the cache."},
    {"sys_disk", "bytes_total", "Total bytes of the disk that holds the cache."},
    {"sys_disk", "bytes_used", "Bytes used on the disk that holds the cache."},
    {"sys_disk", "inodes_free", "Inodes free on the disk that holds the cache."},
    {"sys_disk", "inodes_total", "Total inodes of the disk that holds the cache."},
    {"sys_disk", "inodes_used", "Inodes used on the disk that holds the cache."},

    {"sys_load", "1", "Load average of the machine over the last minute."},
    {"sys_load", "15", "Load average of the machine over the last 15 minutes."},
    {"sys_load", "5", "Load average of the machine over the last 5 minutes."},

    {"sys_mem", "bytes_free", "Bytes of memory available on the machine."},
    {"sys_mem", "bytes_total", "Total bytes of memory of the machine."},
    {"sys_mem", "bytes_used", "Bytes of memory in use on the machine."},

    {"cache", "bytes_evicted", "Bytes evicted from cache."},
    {"cache", "bytes_evicted_unscheduled",
     "Bytes evicted from cache as a result of immediate need while processing a request, i.e. "
     "evictions not part of a scheduled eviction pass."},
    {"cache", "files_evicted", "Files evicted from cache."},
    {"cache", "files_evicted_unscheduled",
     "Files evicted from cache as a result of immediate need while processing a request, i.e. "
     "evictions not part of a scheduled eviction pass."},
    {"cache", "bytes_in", "Bytes written into cache."},
    {"cache", "bytes_out", "Bytes read out of cache."},
    {"cache", "bytes_stored", "Bytes currently stored in cache."},
    {"cache", "files_stored", "Files currently stored in cache."},
    {"cache", "hits", "Overall number of cache hits; not necessarily because of network requests."},
    {"cache", "misses",
     "Overall number of cache misses; not necessarily because of network requests."},

    {"download", "efficiency",
     "A 0-100 value representing: 100 * ksv_agent_cache_bytes_out / "
     "ksv_agent_downstream_cached_bytes_out"},
    {"download", "saved_seconds",
     "Number of seconds 'saved' as computed by: ksv_agent_cached_bytes_out / "
     "ksv_agent_upstream_bytes_in_persec - ksv_agent_cached_bytes_out / "
     "ksv_agent_downstream_cached_bytes_out_persec"},
    {"download", "seconds",
     "Number of seconds spent 'downloading' as computed by: ksv_agent_downstream_bytes_out / "
     "ksv_agent_downstream_bytes_out_persec"},

    {"downstream", "bytes_in", "Bytes received from clients downstream. e.g. client uploads."},
    {"downstream", "bytes_in_persec",
     "Bytes, per second, received from clients downstream. e.g. client uploads to be "
     "cached." PERSEC_TAIL},
    {"downstream", "bytes_out", "Bytes sent to clients downstream."},
    {"downstream", "bytes_out_persec",
     "Bytes, per second, sent to clients downstream." PERSEC_TAIL},
    {"downstream", "cached_bytes_out",
     "Bytes sent to clients downstream that came from cache rather than being relayed from "
     "upstream."},
    {"downstream", "cached_bytes_out_persec",
     "Bytes, per second, sent to clients downstream that came from cache rather than being "
     "relayed from upstream." PERSEC_TAIL},

    {"http", "cache_bytes_in", "Bytes written into cache by HTTP requests."},
    {"http", "cache_bytes_out", "Bytes read out of cache by HTTP requests."},
    {"http", "cache_hits", "Number of cache hits of HTTP requests."},
    {"http", "cache_misses", "Number of cache misses of HTTP requests."},

    {"in", "requests",
     "Number of HTTP requests received. Counts are separated by method and return code."},

    {"loguploader", "lines", "Number of log lines uploaded."},
    {"loguploader", "lines_failed", "Number of log lines that could not be uploaded."},

    {"meta", "bytes_in",
     "Bytes received by requests that were not cache requests nor Tandrel service requests."},
    {"meta", "bytes_out",
     "Bytes sent by requests that were not cache requests nor Tandrel service requests."},
    {"meta", "in_requests",
     "Number of requests received that were not cache requests nor Tandrel service requests. "
     "e.g. dashboard and metrics requests. Counts are separated by method and return code."},
    {"meta", "out_requests",
     "Number of requests sent that were not cache requests nor Tandrel service requests. e.g. "
     "uploading log files and metrics. Counts are separated by method and return code."},

    {"out", "requests",
     "Number of HTTP requests sent. Counts are separated by method and return code."},

    {"prefetcher", "bytes_in", "Bytes fetched by the prefetcher."},
    {"prefetcher", "bytes_out", "Bytes the prefetcher wrote into cache."},
    {"prefetcher", "failures", "Number of prefetches that failed."},
    {"prefetcher", "fetches", "Number of files the prefetcher fetched."},
    {"prefetcher", "skips",
     "Number of files the prefetcher skipped because they were already in cache."},

    {"protobuf", "bytes_in", "Bytes received by the protobuf cache server."},
    {"protobuf", "bytes_out", "Bytes sent by the protobuf cache server."},
    {"protobuf", "cache_bytes_in", "Bytes written into cache by protobuf requests."},
    {"protobuf", "cache_bytes_out", "Bytes read out of cache by protobuf requests."},
    {"protobuf", "cache_hits", "Number of cache hits of protobuf requests."},
    {"protobuf", "cache_misses", "Number of cache misses of protobuf requests."},
    {"protobuf", "connects", "Number of connections accepted by the protobuf cache server."},
    {"protobuf", "current_connections",
     "Number of connections currently open to the protobuf cache server."},
    {"protobuf", "requests", "Number of requests received by the protobuf cache server."},
    {"protobuf", "get_requests_wp_depth_average",
     "Average depth of the Get request worker pool's job queue, averaged since last reported "
     "value."},
    {"protobuf", "get_requests_wp_depth_max",
     "Maximum depth of the Get request worker pool's job queue since last reported value."},
    {"protobuf", "get_requests_wp_job_run_time_ms_average",
     "Average runtime for a Get request worker pool job, in milliseconds, averaged since last "
     "reported value."},
    {"protobuf", "get_requests_wp_job_run_time_ms_max",
     "Maximum runtime for a Get request worker pool job, in milliseconds, since last reported "
     "value."},
    {"protobuf", "get_requests_wp_jobs_completed",
     "Number of jobs the Get request worker pool completed."},
    {"protobuf", "get_requests_wp_jobs_queued",
     "Number of jobs the Get request worker pool received."},
    {"protobuf", "get_requests_wp_jobs_started",
     "Number of jobs the Get request worker pool started."},
    {"protobuf", "get_requests_wp_wait_time_ms_average",
     "Average time a Get request worker pool job waited before it started, in milliseconds, "
     "averaged since last reported value."},
    {"protobuf", "get_requests_wp_wait_time_ms_max",
     "Maximum time a Get request worker pool job waited before it started, in milliseconds, "
     "since last reported value."},
    {"protobuf", "get_requests_active", "Number of protobuf Get requests currently active."},
    {"protobuf", "get_requests_received", "Number of protobuf Get requests received."},
    {"protobuf", "get_requests_started", "Number of protobuf Get requests started."},
    {"protobuf", "get_requests_time_ms_average",
     "Average time to serve a protobuf Get request, in milliseconds, averaged since last "
     "reported value."},
    {"protobuf", "get_requests_time_ms_max",
     "Maximum time to serve a protobuf Get request, in milliseconds, since last reported value."},
    {"protobuf", "segments_in", "Number of segments received by the protobuf cache server."},
    {"protobuf", "segments_out", "Number of segments sent by the protobuf cache server."},
    {"protobuf", "forwarder_puts", "Number of items the protobuf put forwarder forwarded."},
    {"protobuf", "forwarder_bytes", "Bytes the protobuf put forwarder forwarded."},
    {"protobuf", "forwarder_supercededs",
     "Number of items the protobuf put forwarder considered forwarding, but the other agent "
     "already had the same or newer item."},
    {"protobuf", "forwarder_errors",
     "Number of errors the protobuf put forwarder met while forwarding items."},
    {"protobuf", "retriever_list_namespaces",
     "Number of namespace listings the protobuf item retriever requested."},
    {"protobuf", "retriever_keys_since",
     "Number of key listings the protobuf item retriever requested."},
    {"protobuf", "retriever_gets", "Number of items the protobuf item retriever retrieved."},
    {"protobuf", "retriever_items", "Number of items the protobuf item retriever retrieved."},
    {"protobuf", "retriever_bytes", "Bytes the protobuf item retriever retrieved."},
    {"protobuf", "retriever_supercededs",
     "Number of items the protobuf item retriever considered retrieving, but already had the "
     "same or newer item locally."},
    {"protobuf", "retriever_errors",
     "Number of errors the protobuf item retriever met while retrieving items."},

    {"proxied", "requests",
     "Number of downstream HTTP requests that were proxied upstream. Counts are separated by "
     "method and return code."},
    {"requests", "intercepted",
     "Number of requests that would have gone to upstream Tandrel but were intercepted and "
     "served from cache instead."},
    {"tap", "successes",
     "Number of files that were successfully tapped. A tapped file was written to cache as a "
     "result of a request that had been proxied through the vellicor."},
    {"tap", "failures",
     "Number of files that could not be tapped. A tapped file was written to cache as a result "
     "of a request that had been proxied through the vellicor."},

    {"upstream", "bytes_in", "Bytes received from the upstream Tandrel service."},
    {"upstream", "bytes_in_persec",
     "Bytes, per second, received from the upstream Tandrel service." PERSEC_TAIL},
    {"upstream", "bytes_out", "Bytes sent to the upstream Tandrel service."},
    {"upstream", "bytes_out_persec",
     "Bytes, per second, sent to the upstream Tandrel service." PERSEC_TAIL},
    {"upstream", "out_requests",
     "Number of requests sent to the upstream Tandrel service. Counts are separated by method "
     "and return code."},

    {"plexon", "last_plexon_metric_ts", "Time of the last analytics metrics report."},
    {"plexon", "bandwidth_saved_24h",
     "The amount of bandwidth we save comparing to not using vellicor (tandrel only) in MiB "
     "over the last 24 hours."},
    {"plexon", "last_downstream_cached_bytes_value",
     "The last value of downstream cached bytes out (used for 24h calculation.)"},
    {"plexon", "time_saved_24h",
     "The time in seconds we save comparing to not using vellicor (tandrel only) over the last "
     "24 hours."},
    {"plexon", "last_time_saved_value", "The last value of time saved (used for 24h calculation.)"},
    {"plexon", "num_editors_24h", "Number of distinct editors seen over the last 24 hours."},
    {"plexon", "tandrel_cache_hits_24h", "Number of tandrel cache hits over the last 24 hours."},
    {"plexon", "last_tandrel_cache_hits_value",
     "The last value of tandrel cache hits (used for 24h calculation.)"},
    {"plexon", "tandrel_cache_misses_24h",
     "Number of tandrel cache misses over the last 24 hours."},
    {"plexon", "last_tandrel_cache_misses_value",
     "The last value of tandrel cache misses (used for 24h calculation.)"},
    {"plexon", "kelpv2_cache_hits_24h", "Number of kelpv2 cache hits over the last 24 hours."},
    {"plexon", "last_kelpv2_cache_hits_value",
     "The last value of kelpv2 cache hits (used for 24h calculation.)"},
    {"plexon", "kelpv2_cache_misses_24h", "Number of kelpv2 cache misses over the last 24 hours."},
    {"plexon", "last_kelpv2_cache_misses_value",
     "The last value of kelpv2 cache misses (used for 24h calculation.)"},
};

#undef PERSEC_TAIL

}  // namespace

// The caller gets a const map, so operator[] is not available on it; look up with find, or with
// at, which throws std::out_of_range for a missing key. A pair can be missing at either level: the
// component may be unknown, or known without that name.
const HelpTable& HelpMap() {
  // A function-local static is initialised by the first caller, and threads that arrive meanwhile
  // wait for it to finish, so no mutex is needed here. Filling the map inside a lambda lets the
  // finished table be const. If the build throws, for example when memory runs out, the static
  // stays uninitialised and the next call tries again.
  static const HelpTable table = [] {
    HelpTable t;
    // Both subscripts create what is absent. The first sys_cpu row adds an empty inner map for
    // "sys_cpu" and then its "guest_jiffies" entry; the next row finds that inner map and adds
    // "guestnice_jiffies" to it. The assignment copies the literal into the map's own string.
    // Should a component and name pair occur twice, the later row replaces the earlier text
    // without an error.
    for (const Row& r : kRows) t[r.component][r.name] = r.help;
    // The local map is moved or built in place, so the strings are not copied a second time.
    return t;
  }();
  // Reached once the table is complete. Nothing changes it afterwards, so threads can read it at
  // the same time without a lock, and a reference to a single help string stays valid until
  // statics are destroyed at exit.
  return table;
}

}  // namespace vellicor::metrics
