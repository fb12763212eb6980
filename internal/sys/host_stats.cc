// The statistics of this machine.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/sys/stats.h"

namespace vellicor::sys {
namespace {

// Reads in chunks until the end, because files under /proc report a size of 0 and cannot be sized
// beforehand.
merrors::Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return merrors::Fail(merrors::SysError("open", path, errno));
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // errno is saved before fclose, which may overwrite it.
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return merrors::Fail(merrors::SysError("read", path, err));
  return out;
}

// sysconf gives -1 on failure; the parsers reject a rate of 0 or less, so callers pass it on
// unchecked.
long TicksPerSecond() { return ::sysconf(_SC_CLK_TCK); }

// Methods named like a type hide it inside the class, hence the sys:: in return types such as
// sys::CPUTimes.
class HostStats : public Stats {
 public:
  merrors::Result<double> ProcessCPUSeconds(pid_t pid) override {
    auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return merrors::Fail(text.error());
    return ParseProcPidStat(*text, TicksPerSecond());
  }

  merrors::Result<int> LogicalCPUs() override {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // This also catches the -1 that sysconf returns on failure.
    if (n < 1) return merrors::Fail(merrors::New("no online processors reported"));
    return static_cast<int>(n);
  }

  merrors::Result<sys::CPUTimes> CPUTimes() override {
    auto text = ReadFile("/proc/stat");
    if (!text) return merrors::Fail(text.error());
    return ParseProcStat(*text, TicksPerSecond());
  }

  merrors::Result<DiskUsage> Disk(const std::string& path) override {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) {
      return merrors::Fail(merrors::SysError("statvfs", path, errno));
    }
    // statvfs counts blocks in f_frsize units; f_bsize stands in when that is 0.
    const uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    DiskUsage d;
    d.total = uint64_t{s.f_blocks} * unit;
    // Free is what an unprivileged writer may still use; used counts the reserved blocks too.
    d.free = uint64_t{s.f_bavail} * unit;
    // With 1000 blocks, 300 free and 250 of them available to ordinary users, used is 700 and free
    // is 250 blocks. The two need not add up to the total.
    d.used = (uint64_t{s.f_blocks} - uint64_t{s.f_bfree}) * unit;
    d.inodes_total = s.f_files;
    d.inodes_free = s.f_ffree;
    // The counts are unsigned, so more free inodes than inodes would wrap to a huge number; it
    // becomes 0 instead.
    d.inodes_used = s.f_files >= s.f_ffree ? s.f_files - s.f_ffree : 0;
    return d;
  }

  merrors::Result<LoadAverage> Load() override {
    double v[3];
    // Fewer than three averages count as not offered, so a partly filled array is never returned.
    if (::getloadavg(v, 3) != 3) return merrors::Fail(ErrNotImplemented);
    return LoadAverage{v[0], v[1], v[2]};
  }

  merrors::Result<sys::Memory> Memory() override {
    auto text = ReadFile("/proc/meminfo");
    if (!text) return merrors::Fail(text.error());
    return ParseMeminfo(*text);
  }

  merrors::Result<std::vector<NetCounters>> Net() override {
    auto text = ReadFile("/proc/net/dev");
    if (!text) return merrors::Fail(text.error());
    return ParseNetDev(*text);
  }

  merrors::Result<std::vector<std::string>> InterfaceAddrs(const std::string& name) override {
    // Checked first because getifaddrs lists whatever exists: an unknown name would otherwise look
    // like an interface without addresses, which succeeds with an empty list.
    if (::if_nametoindex(name.c_str()) == 0) {
      return merrors::Fail(merrors::New("route ip+net: no such network interface"));
    }
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return merrors::Fail(merrors::SysError("getifaddrs", "", errno));
    std::vector<std::string> out;
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // The list holds one entry per address, so a name can recur. Address and netmask may be
      // null, and entries of other families, such as link-layer ones, match neither branch below.
      if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || name != a->ifa_name) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* ad = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        // Both addresses are in network byte order, so their bytes can be passed on from the first
        // to the last without conversion.
        out.push_back(AddressWithPrefix(reinterpret_cast<const uint8_t*>(&ad->sin_addr),
                                        reinterpret_cast<const uint8_t*>(&m->sin_addr), 4));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* ad = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        out.push_back(AddressWithPrefix(ad->sin6_addr.s6_addr, m->sin6_addr.s6_addr, 16));
      }
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::shared_ptr<Stats> NewHostStats() { return std::make_shared<HostStats>(); }

}  // namespace vellicor::sys
