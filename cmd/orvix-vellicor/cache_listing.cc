// The commands that work on a cache protocol server as a whole: namespace deletion, the server's
// information text, the namespace and key listings, and replication between agents.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mfmt/quote.h"
#include "product/product.h"

namespace vellicor::cmd {

namespace {

// Listings ask for this many names a page; only an empty page ends them.
constexpr uint32_t kPageSize = 1000;

// The argument count is checked before a connection is made, so a wrong call returns 1 without
// touching the server. The tool group reuses this handler with a different option set.
int DeleteNamespace(cli::Command& c) {
  if (c.Args.size() != 2) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  // Nothing after a failed deletion runs: errexit ends the process on an error, and the connection
  // is then not closed here. The same holds for the other commands that call errexit before
  // CloseClientConn.
  errexit(conn->DeleteNamespace(Background(), c.Args[1]));
  CloseClientConn(*conn);
  return 0;
}

int Info(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  // Doubled braces are fmt's escape for literal ones, so with version 1.2 the request carries
  // {"editor_version":"tool 1.2"}.
  auto reply = conn->Info(Background(),
                          fmt::format("{{\"editor_version\":\"tool {}\"}}", product::Version()));
  // This must come before the reply is dereferenced below, which is valid only because errexit
  // does not return when given an error.
  if (!reply) errexit(reply.error());
  PrintOut("Received: " + *reply + "\n");
  CloseClientConn(*conn);
  return 0;
}

// Walks the names page by page, using the last name received as the marker for the next request.
// Each page is printed as it comes, so a failure on a later page leaves the earlier names already
// on the output.
int ListNamespaces(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  std::string marker;
  for (;;) {
    auto page = conn->ListNamespaces(Background(), marker, kPageSize);
    if (!page) errexit(page.error());
    // A page shorter than asked for does not end the loop. If 2500 names come as 1000, 1000 and
    // 500, a fourth request still goes out, and its empty page stops the listing. Leaving here
    // also guarantees that back() below has an element.
    if (page->empty()) break;
    std::string lines;
    for (const std::string& name : *page) lines += mfmt::Quote(name) + "\n";
    PrintOut(lines);
    // Without this step the next request would repeat the one just made, and the loop would not
    // end while the page holds names.
    marker = page->back();
  }
  CloseClientConn(*conn);
  return 0;
}

// A signed decimal 64-bit integer, an optional sign first.
merrors::Result<int64_t> ParseInt64(const std::string& text) {
  auto invalid = [&] {
    return merrors::Fail(merrors::Errorf("parsing {}: invalid syntax", mfmt::Quote(text)));
  };
  // std::from_chars accepts a leading minus but not a plus, so a plus is taken off by hand: "+5"
  // is parsed as "5" and gives 5.
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  // The second sign has to be refused here, because "+-5" with its plus removed would otherwise
  // parse as -5. Empty text and a lone "+" end here too.
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-')) return invalid();
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Range is tested ahead of the general failure test, which would also match it and give the
  // wrong message. 9223372036854775807 is accepted; one more is out of range.
  if (ec == std::errc::result_out_of_range) {
    return merrors::Fail(merrors::Errorf("parsing {}: value out of range", mfmt::Quote(text)));
  }
  // from_chars stops at the first character it can't use and still reports success, so "12x" would
  // give 12 without the comparison of end with the end of the text.
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
  return v;
}

// Follows the same paging as ListNamespaces, but the position in the listing is a key together
// with a timestamp, since several keys can share one timestamp. The caller gives the starting
// pair.
int KeysSince(cli::Command& c) {
  if (c.Args.size() != 4) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  const std::string& ns = c.Args[1];
  // This is a copy, unlike ns, because the loop overwrites it with the last key of each page.
  std::string marker = c.Args[2];
  auto since_ns = ParseInt64(c.Args[3]);
  if (!since_ns) errexit(since_ns.error());
  // The argument counts nanoseconds from the clock's epoch. Negative values are passed on as they
  // are.
  mconc::TimePoint since{std::chrono::nanoseconds(*since_ns)};
  for (;;) {
    auto page = conn->KeysSince(Background(), ns, marker, since, kPageSize);
    if (!page) errexit(page.error());
    if (page->empty()) break;
    std::string lines;
    for (const pb::KeyTimestamp& k : *page) {
      // The timestamp is written as a bare number, so the key and number of the last line printed
      // can serve as the marker and timestamp of a later run.
      lines += fmt::format("{{\"key\":{},\"timestamp\":{}}}\n", mfmt::Quote(k.Key),
                           k.Timestamp.time_since_epoch().count());
    }
    PrintOut(lines);
    // Marker and timestamp must move together. After a page ending in keyB at 12345, the next
    // request asks from keyB and 12345; a new timestamp with an old key would name a position that
    // was not the end of the page.
    marker = page->back().Key;
    since = page->back().Timestamp;
  }
  CloseClientConn(*conn);
  return 0;
}

// Every reply of a push or pull stream: its detail on a line of its own, then a failure is
// fatal. The connection is left open; the process ends right after.
void Progress(const std::string& detail, const merrors::Error& err) {
  // The detail is printed before the error is looked at, so the text that came with a failing
  // reply is not lost when errexit ends the process.
  PrintOut(detail + "\n");
  errexit(err);
}

int Push(cli::Command& c) {
  if (c.Args.size() != 2) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  // Failures are dealt with in Progress rather than here, so the return below is reached only if
  // no reply passed to it carried an error.
  conn->Push(Background(), c.Args[1], Progress);
  return 0;
}

int Pull(cli::Command& c) {
  // At least one remote endpoint is required, and more may follow. The check also keeps begin() +
  // 1 within the arguments when the endpoints are copied below.
  if (c.Args.size() < 2) return 1;
  auto conn = NewClientConn(c, c.Args[0]);
  conn->Pull(Background(), std::vector<std::string>(c.Args.begin() + 1, c.Args.end()), Progress);
  return 0;
}

// Names the program as it was started, so the pointer to its own config help can be typed as is.
std::string PullHelp() {
  // program_invocation_name is a glibc global declared through <cerrno>. The literal is wrapped in
  // std::string because a literal and a char pointer can't be joined with +.
  return ClientHelp(
      "<ip:port> <remote-endpoint> ...",
      std::string(
          "Retrieve cached data from another agent or agents. The <ip:port> is the agent\n"
          "that will receive the data, the <remote-endpoint> is the agent the data will be\n"
          "retrieved from -- you may include more than one <remote-endpoint>.\n\n"
          "The <remote-endpoint> is in the format protobuftls://host:port/namespace where\n"
          "the tls and /namespace parts are optional. For example,\n"
          "protobuf://1.2.3.4:10080 will pull all keys from all namespaces on the agent\n"
          "listening at ip 1.2.3.4, port 10080; whereas\n"
          "protobuftls://5.6.7.8:10443/amazingproject will pull all keys from the\n"
          "amazingproject namespace on the agent listening at ip 5.6.7.8, port 10443.\n\n"
          "The data retrieved will be the data newer than was retrieved previously. Once\n"
          "the pull has completed, the newest item pulled will be recorded in the\n"
          "recipient's database, to track where to start for a possible future pull. You\n"
          "can either configure a scheduled job to call this pull command to keep an agent\n"
          "up to date, or you can configure the agent to pull data for itself (see\n`") +
          program_invocation_name + " config help ProtobufRetrieveItems` for more information).");
}

}  // namespace

// Ties each handler to its name, help and options. Push and pull take the protobuf option set,
// while the other commands of the cache group take the cache set.
void RegisterCacheListingCommands(cli::Command& root) {
  cli::Command& cache = Group(root, "cache");
  cache.Add(NewCommand(
      "delete-namespace", "Delete all items under a namespace from the cache.",
      ClientHelp("<ip:port> <namespace>", "Delete all items under a namespace from the cache."),
      DeleteNamespace, CacheOptions()));
  cache.Add(
      NewCommand("info", "Send an info request to the cache.",
                 ClientHelp("<ip:port>",
                            "Sends an info request to the cache server and outputs the response."),
                 Info, CacheOptions()));
  cache.Add(NewCommand(
      "list-namespaces", "Lists namespaces in use in the cache.",
      ClientHelp("<ip:port>",
                 "Lists namespaces in use in the cache. Because namespaces could have special\n"
                 "characters within their names, the output will be in JSON format, one JSON\n"
                 "object per namespace name."),
      ListNamespaces, CacheOptions()));
  cache.Add(NewCommand(
      "keys-since",
      "Lists keys in use in the cache, within a namespace, created after a timestamp.",
      ClientHelp("<ip:port> <namespace> <marker> <timestamp>",
                 "Lists keys in use in the cache, within a namespace, created after a\n"
                 "marker+timestamp. Because keys could have special characters within their\n"
                 "names, the output will be in JSON format, one JSON object per key+timestamp.\n\n"
                 "The marker is the last key known with the timestamp given. For example, if\n"
                 "there was run done yesterday and the last key+timestamp returned was keyA+12345\n"
                 "then the next keys-since command would use keyA as the marker and 12345 as the\n"
                 "timestamp. This is because there is the possibility that a keyB was created\n"
                 "(for example) with the exact same timestamp."),
      KeysSince, CacheOptions()));
  cache.Add(NewCommand(
      "push", "Send all cached data to another agent.",
      ClientHelp("<ip:port> <ip:port>",
                 "Send all cached data to another agent. The first <ip:port> is the source agent,\n"
                 "the second is the destination.\n\n"
                 "All namespaces, keys, and values will be sent to the destination. The\n"
                 "destination will accept any data that it is missing or that is newer than what\n"
                 "it already has.\n\n"
                 "The destination must be configured to accept Put requests from the source, and\n"
                 "the source must be configured to allow sending Put requests to the destination."),
      Push, ProtobufOptions()));
  cache.Add(NewCommand("pull", "Retrieve cached data from another agent or agents.", PullHelp(),
                       Pull, ProtobufOptions()));

  // These two entries run the same handlers as their namesakes in the cache group, but with the
  // protobuf options and marked hidden. A change to DeleteNamespace or Info therefore changes both
  // groups.
  cli::Command& tool = Group(root, "tool");
  tool.Add(
      NewCommand("delete-namespace", "Delete all items under namespace from cache.",
                 ClientHelp("<ip:port> <namespace>",
                            "delete-namespace will delete all keys in given namespace from cache."),
                 DeleteNamespace, ProtobufOptions()),
      /*hidden=*/true);
  tool.Add(NewCommand("info", "Send an info request.",
                      ClientHelp("<ip:port>",
                                 "Send an info request to the server and display the response."),
                      Info, ProtobufOptions()),
           /*hidden=*/true);
}

}  // namespace vellicor::cmd
