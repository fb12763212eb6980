/*
 * Runs the parsers and the two value functions over fixed texts and tables, where each expected
 * figure can be worked out by hand, and then asks the real machine once. The fixtures cover the
 * layouts of older kernels, odd names and damaged lines. The tables check success first and
 * compare the figure only then, so a failed parse is reported under its case name and its value is
 * not touched. The test on the machine checks bounds and a few known answers, as the figures
 * themselves vary.
 */
#include "internal/sys/stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace vellicor::sys {
namespace {

// A /proc/stat of a two-CPU machine: the summed line first, then one per CPU, then the rest.
constexpr std::string_view kProcStat =
    "cpu  10000 200 3000 400000 500 60 70 8 900 10\n"
    "cpu0 5000 100 1500 200000 250 30 35 4 450 5\n"
    "cpu1 5000 100 1500 200000 250 30 35 4 450 5\n"
    "intr 123456 0 0\n"
    "ctxt 987654\n"
    "btime 1700000000\n";

TEST(ParseProcStatTest, SummedLineDividedByTickRate) {
  auto t = ParseProcStat(kProcStat, 100);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // Exact equality works although these are doubles: 60 / 100 and the literal 0.6 both round to
  // the nearest double, so they are the same value.
  EXPECT_EQ(*t, (CPUTimes{.user = 100,
                          .system = 30,
                          .idle = 4000,
                          .nice = 2,
                          .iowait = 5,
                          .irq = 0.6,
                          .softirq = 0.7,
                          .steal = 0.08,
                          .guest = 9,
                          .guestnice = 0.1}));
}

TEST(ParseProcStatTest, Cases) {
  struct Case {
    std::string_view name, text;
    bool ok;
    double steal;  // when ok
  };
  // At 100 ticks per second, 800 ticks of steal are 8 seconds. The case of seven kinds shows that
  // absent ones read as 0, while fewer than four kinds fail.
  const Case cases[] = {
      {"old kernel without steal and guests", "cpu 1 2 3 4 5 6 7\n", true, 0},
      {"no trailing line feed", "cpu 1 2 3 4 5 6 7 800", true, 8},
      {"per-CPU lines only", "cpu0 1 2 3 4\n", false, 0},
      {"too few kinds", "cpu 1 2 3\n", false, 0},
      {"not a number", "cpu 1 2 x 4 5\n", false, 0},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    auto t = ParseProcStat(c.text, 100);
    EXPECT_EQ(t.has_value(), c.ok) << c.name;
    if (t && c.ok) {
      EXPECT_DOUBLE_EQ(t->steal, c.steal) << c.name;
    }
  }
}

TEST(ParseProcPidStatTest, CommandNamesWithBlanksAndParentheses) {
  struct Case {
    std::string_view name, text;
    bool ok;
    double seconds;
  };
  // The plain case has 250 user and 50 system ticks, and 300 / 100 is 3 seconds. The -1 among the
  // fields does no harm, because the parser converts just the two time fields. In the second case
  // a search for the first ")" would end the name too early.
  const Case cases[] = {
      {"plain", "4242 (pellimar-vellic) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0\n",
       true, 3.0},
      {"blank and parenthesis in the name",
       "4242 (a) b (c) R 1 4242 4242 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 8 0\n", true, 0.1},
      {"cut short", "4242 (x) S 1 2 3\n", false, 0},
      {"no name", "4242 S 1 2 3 4 5 6 7 8 9 10 11 12 13\n", false, 0},
  };
  for (const Case& c : cases) {
    auto s = ParseProcPidStat(c.text, 100);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (s && c.ok) {
      EXPECT_DOUBLE_EQ(*s, c.seconds) << c.name;
    }
  }
}

TEST(ParseMeminfoTest, AvailableIsMemAvailableNotMemFree) {
  constexpr std::string_view text =
      "MemTotal:       16000000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    9000000 kB\n"
      "Buffers:          500000 kB\n"
      "Cached:          6000000 kB\n"
      "SwapCached:            0 kB\n"
      "SReclaimable:     400000 kB\n"
      "HugePages_Total:       0\n";
  auto m = ParseMeminfo(text);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->total, 16000000ull * 1024);
  EXPECT_EQ(m->available, 9000000ull * 1024);
  // 16000000 less 7900000 leaves 8100000 kB used. That is not the total less MemAvailable, which
  // would be 7000000 kB.
  EXPECT_EQ(m->used, (16000000ull - 1000000 - 500000 - 6000000 - 400000) * 1024);
}

TEST(ParseMeminfoTest, Cases) {
  struct Case {
    std::string_view name, text;
    bool ok;
    uint64_t available_kb;
  };
  // Without MemAvailable the figure is 10 + 20 = 30 kB; the absent Buffers and SReclaimable count
  // as 0. A missing MemTotal is an error, as nothing can be derived without it.
  const Case cases[] = {
      {"kernel without MemAvailable", "MemTotal: 100 kB\nMemFree: 10 kB\nCached: 20 kB\n", true,
       30},
      {"no MemTotal", "MemFree: 10 kB\n", false, 0},
      {"not a number", "MemTotal: lots kB\n", false, 0},
  };
  for (const Case& c : cases) {
    auto m = ParseMeminfo(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    if (m && c.ok) {
      EXPECT_EQ(m->available, c.available_kb * 1024) << c.name;
    }
  }
}

TEST(ParseNetDevTest, FileOrderDashedNamesAndCountersAgainstTheColon) {
  constexpr std::string_view text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:  123456     789    0    0    0     0          0         0   123456     789    0 "
      "   0    0     0       0          0\n"
      "veth-ab-1: 11 12 13 14 0 0 0 0 21 22 23 24 0 0 0 0\n"
      "enp3s0:4294967296000 5 6 7 0 0 0 0 18446744073709551615 9 10 11 0 0 0 0\n";
  // The last line holds the largest 64-bit count and one beyond 32 bits, so a narrower type would
  // show up here.
  auto list = ParseNetDev(text);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "lo");
  EXPECT_EQ((*list)[0].bytes_recv, 123456u);
  EXPECT_EQ((*list)[0].packets_sent, 789u);
  // Distinct numbers in the columns make a swap of two of them, or of the two directions, visible.
  EXPECT_EQ((*list)[1], (NetCounters{.name = "veth-ab-1",
                                     .bytes_sent = 21,
                                     .bytes_recv = 11,
                                     .packets_sent = 22,
                                     .packets_recv = 12,
                                     .errin = 13,
                                     .errout = 23,
                                     .dropin = 14,
                                     .dropout = 24}));
  EXPECT_EQ((*list)[2].name, "enp3s0");
  EXPECT_EQ((*list)[2].bytes_recv, 4294967296000u);
  EXPECT_EQ((*list)[2].bytes_sent, 18446744073709551615u);
}

TEST(ParseNetDevTest, MalformedLinesFail) {
  // In turn: too few counters, an empty name before the colon, and a negative last counter. The
  // last one fails although that column is not reported, since all sixteen are converted.
  for (std::string_view text : {"eth0: 1 2 3\n", ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
                                "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 -16\n"}) {
    EXPECT_FALSE(ParseNetDev(text).has_value()) << text;
  }
  // Headers without interfaces are a valid text: the result is an empty list and not an error.
  auto none = ParseNetDev("Inter-|\n face |\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(BusyPercentTest, Cases) {
  struct Case {
    std::string_view name;
    CPUTimes before, after;
    double percent;
  };
  // In the first case the total grows from 100 to 140 and busy time from 10 to 20, so 10 / 40 is
  // 25 percent. In the guest case 5 of 10 seconds are busy; adding guest time again would give 10
  // of 15.
  const Case cases[] = {
      {"a quarter busy", {.user = 10, .idle = 90}, {.user = 20, .idle = 120}, 25},
      {"iowait counts as idle", {}, {.system = 1, .idle = 2, .iowait = 1}, 25},
      {"guest time not counted twice", {}, {.user = 5, .idle = 5, .guest = 5}, 50},
      {"no time passed", {.user = 1, .idle = 1}, {.user = 1, .idle = 1}, 0},
      {"counters went back", {.user = 9, .idle = 9}, {.user = 1, .idle = 1}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(BusyPercent(c.before, c.after), c.percent) << c.name;
  }
}

TEST(AddressWithPrefixTest, Cases) {
  struct Case {
    int family;
    std::string_view addr, mask, want;
  };
  // The last case has a single zero group before a run of three: the single one stays "0" and the
  // run becomes "::". Its mask has 3 * 16 + 8 = 56 set bits.
  const Case cases[] = {
      {AF_INET, "192.168.1.20", "255.255.255.0", "192.168.1.20/24"},
      {AF_INET, "10.0.0.12", "255.0.0.0", "10.0.0.12/8"},
      {AF_INET6, "fe80::1:2", "ffff:ffff:ffff:ffff::", "fe80::1:2/64"},
      {AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::1/128"},
      {AF_INET6, "2001:db8:0:1:0:0:0:1", "ffff:ffff:ffff:ff00::", "2001:db8:0:1::1/56"},
  };
  for (const Case& c : cases) {
    // Sixteen bytes hold either family; inet_pton fills just the first 4 for IPv4, and the length
    // passed below matches that.
    uint8_t a[16], m[16];
    ASSERT_EQ(inet_pton(c.family, std::string(c.addr).c_str(), a), 1);
    ASSERT_EQ(inet_pton(c.family, std::string(c.mask).c_str(), m), 1);
    EXPECT_EQ(AddressWithPrefix(a, m, c.family == AF_INET ? 4 : 16), c.want);
  }
}

// The host statistics answer on this machine; the loopback interface exists everywhere.
TEST(HostStatsTest, ReadsThisMachine) {
  auto stats = NewHostStats();
  auto own = stats->ProcessCPUSeconds(::getpid());
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  EXPECT_GE(*own, 0);
  auto cpus = stats->LogicalCPUs();
  ASSERT_TRUE(cpus.has_value());
  EXPECT_GE(*cpus, 1);
  ASSERT_TRUE(stats->CPUTimes().has_value());
  auto mem = stats->Memory();
  ASSERT_TRUE(mem.has_value()) << mem.error().Text();
  EXPECT_GT(mem->total, 0u);
  auto disk = stats->Disk(".");
  ASSERT_TRUE(disk.has_value()) << disk.error().Text();
  EXPECT_GT(disk->total, 0u);
  // A path that does not exist has to fail, not report a file system of size 0.
  EXPECT_FALSE(stats->Disk("/no/such/dir/anywhere").has_value());
  auto net = stats->Net();
  ASSERT_TRUE(net.has_value()) << net.error().Text();
  EXPECT_TRUE(std::any_of(net->begin(), net->end(), [](auto& n) { return n.name == "lo"; }));
  auto lo = stats->InterfaceAddrs("lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().Text();
  // Loopback carries this address with an 8-bit prefix, which checks the netmask handling on real
  // data.
  EXPECT_NE(std::find(lo->begin(), lo->end(), "127.0.0.1/8"), lo->end());
  EXPECT_FALSE(stats->InterfaceAddrs("no-such-if0").has_value());
  // No process has a negative id, so there is no such directory under /proc and opening the file
  // fails.
  EXPECT_FALSE(stats->ProcessCPUSeconds(-5).has_value());
}

}  // namespace
}  // namespace vellicor::sys
