/*
 * Turns kernel texts and raw address bytes into figures. The /proc parsers share one path: the
 * text is cut into lines and words, which are views into the caller's text, and the needed words
 * go through one strict number reader whose error ends the parse. Results are copied into plain
 * values, so nothing returned refers to the input. The CPU percentage and the address formatting
 * work on values already read and cannot report a failure.
 */
#include "internal/sys/stats.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <map>

#include "pkg/mstrings/strings.h"

namespace vellicor::sys {

const merrors::Error ErrNotImplemented = merrors::New("not implemented yet");

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The blank-separated words of one line.
std::vector<std::string_view> Words(std::string_view line) {
  // The views point into `line`, so its text has to outlive them. Runs of blanks yield no empty
  // words.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A last line without a line feed counts, and a final line feed adds no empty line: "a\nb" and
// "a\nb\n" both give two lines. An empty text gives none.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

merrors::Result<uint64_t> Uint(std::string_view word, std::string_view what) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // The whole word has to be digits: "12x", "-16", an empty word and a number beyond 64 bits all
  // fail.
  if (ec != std::errc() || end != word.data() + word.size()) {
    return merrors::Fail(merrors::Errorf("{}: not a count: \"{}\"", what, word));
  }
  return v;
}

}  // namespace

merrors::Result<CPUTimes> ParseProcStat(std::string_view text, long ticks_per_second) {
  if (ticks_per_second <= 0) return merrors::Fail(merrors::New("/proc/stat: no clock tick rate"));
  for (std::string_view line : Lines(text)) {
    const auto w = Words(line);
    // Comparing the whole word skips the per-CPU lines "cpu0", "cpu1" and so on.
    if (w.empty() || w[0] != "cpu") continue;
    if (w.size() < 5) return merrors::Fail(merrors::New("/proc/stat: short cpu line"));
    double v[10] = {};
    // Kinds past the tenth are ignored, and those the line lacks keep the 0 from the initialiser.
    for (size_t i = 1; i < w.size() && i <= 10; ++i) {
      auto n = Uint(w[i], "/proc/stat");
      if (!n) return merrors::Fail(n.error());
      v[i - 1] = static_cast<double>(*n) / static_cast<double>(ticks_per_second);
    }
    // The kernel's order: user nice system idle iowait irq softirq steal guest guest_nice.
    return CPUTimes{.user = v[0],
                    .system = v[2],
                    .idle = v[3],
                    .nice = v[1],
                    .iowait = v[4],
                    .irq = v[5],
                    .softirq = v[6],
                    .steal = v[7],
                    .guest = v[8],
                    .guestnice = v[9]};
  }
  return merrors::Fail(merrors::New("/proc/stat: no cpu line"));
}

merrors::Result<double> ParseProcPidStat(std::string_view text, long ticks_per_second) {
  if (ticks_per_second <= 0) return merrors::Fail(merrors::New("stat: no clock tick rate"));
  // The command name may hold ") ", so the fields start after the last parenthesis.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return merrors::Fail(merrors::New("stat: no command"));
  const auto w = Words(Lines(text.substr(close + 1)).front());
  // After the name: state (field 3), ..., utime (14), stime (15).
  if (w.size() < 13) return merrors::Fail(merrors::New("stat: too few fields"));
  // The state is field 3 and w[0], so field n is w[n - 3]: utime is w[11] and stime w[12].
  auto user = Uint(w[11], "stat utime");
  if (!user) return merrors::Fail(user.error());
  auto system = Uint(w[12], "stat stime");
  if (!system) return merrors::Fail(system.error());
  return static_cast<double>(*user + *system) / static_cast<double>(ticks_per_second);
}

merrors::Result<Memory> ParseMeminfo(std::string_view text) {
  // The keys are views into `text`, which is fine as the map ends with this call.
  std::map<std::string_view, uint64_t> kb;
  for (std::string_view line : Lines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto w = Words(line.substr(colon + 1));
    if (w.empty()) continue;
    auto n = Uint(w[0], "/proc/meminfo");
    if (!n) return merrors::Fail(n.error());
    // Lines without a unit, such as the HugePages counts, are kept as they stand.
    const uint64_t unit = w.size() > 1 && w[1] == "kB" ? 1024 : 1;
    kb[line.substr(0, colon)] = *n * unit;
  }
  const auto get = [&](std::string_view k) {
    auto it = kb.find(k);
    return it == kb.end() ? uint64_t{0} : it->second;
  };
  if (!kb.contains("MemTotal")) return merrors::Fail(merrors::New("/proc/meminfo: no MemTotal"));
  Memory m;
  m.total = get("MemTotal");
  const uint64_t free = get("MemFree");
  const uint64_t cached = get("Buffers") + get("Cached") + get("SReclaimable");
  m.available = kb.contains("MemAvailable") ? get("MemAvailable") : free + cached;
  const uint64_t unused = free + cached;
  // The guard avoids an unsigned wrap when the parts add up to more than the total.
  m.used = unused < m.total ? m.total - unused : 0;
  return m;
}

merrors::Result<std::vector<NetCounters>> ParseNetDev(std::string_view text) {
  std::vector<NetCounters> out;
  for (std::string_view line : Lines(text)) {
    // The two header lines carry no colon.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    NetCounters c;
    c.name = std::string(mstrings::TrimSpace(line.substr(0, colon)));
    const auto w = Words(line.substr(colon + 1));
    // Eight receive and eight transmit counters are required, since the transmit ones are found by
    // position from v[8] on.
    if (c.name.empty() || w.size() < 16) {
      return merrors::Fail(merrors::Errorf("/proc/net/dev: malformed line \"{}\"", line));
    }
    uint64_t v[16];
    for (size_t i = 0; i < 16; ++i) {
      auto n = Uint(w[i], "/proc/net/dev");
      if (!n) return merrors::Fail(n.error());
      v[i] = *n;
    }
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit: bytes
    // packets errs drop ...
    c.bytes_recv = v[0];
    c.packets_recv = v[1];
    c.errin = v[2];
    c.dropin = v[3];
    c.bytes_sent = v[8];
    c.packets_sent = v[9];
    c.errout = v[10];
    c.dropout = v[11];
    out.push_back(std::move(c));
  }
  return out;
}

double BusyPercent(const CPUTimes& a, const CPUTimes& b) {
  const auto totals = [](const CPUTimes& t) {
    // User and nice time already hold the guest times.
    const double all = t.user + t.system + t.idle + t.nice + t.iowait + t.irq + t.softirq + t.steal;
    return std::pair{all, all - t.idle - t.iowait};
  };
  const auto [all1, busy1] = totals(a);
  const auto [all2, busy2] = totals(b);
  // Counters that stood still or went back, as after a restart, give 0 instead of a negative share
  // or a division by zero.
  if (all2 <= all1 || busy2 <= busy1) return 0;
  // The clamp matters when idle time went back between readings: busy time up by 10 and the total
  // by 5 would give 200.
  return std::clamp((busy2 - busy1) / (all2 - all1) * 100, 0.0, 100.0);
}

std::string AddressWithPrefix(const uint8_t* addr, const uint8_t* mask, size_t len) {
  int prefix = 0;
  for (size_t i = 0; i < len; ++i) prefix += std::popcount(mask[i]);
  char buf[64];
  std::string out;
  if (len == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
    out = buf;
  } else {
    // The shortest form: the longest run of two or more zero groups becomes "::".
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
    // Starting at 1 means that a single zero group is not shortened, and the strict comparison
    // below keeps the first of two equally long runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      // j == i means the group is not zero; otherwise the scan goes on after the run.
      i = j == i ? i + 1 : j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // Together with the loop's own step this skips the run: one of 3 groups at 4 continues at
        // group 7.
        i += best_len - 1;
        continue;
      }
      // No colon at the start or after "::", which already ends in one.
      if (!out.empty() && out.back() != ':') out += ':';
      std::snprintf(buf, sizeof buf, "%x", g[i]);
      out += buf;
    }
  }
  return out + "/" + std::to_string(prefix);
}

}  // namespace vellicor::sys
