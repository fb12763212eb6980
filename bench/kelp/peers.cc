#include "bench/kelp/peers.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/kelp/process.h"

namespace vellicor::kelpbench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs a peer's client tool to its end and returns its standard output.
merrors::Result<std::string> ToolOutput(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
  const ToolRun run = RunTool(args, limit);
  if (!run.started) return merrors::Fail(merrors::Errorf("cannot start {}", args[0]));
  if (!run.ended) {
    return merrors::Fail(
        merrors::Errorf("{} did not finish within {} s", args[0], limit.count() / 1000));
  }
  if (run.status != 0) {
    return merrors::Fail(merrors::Errorf("{} ended with status {}: {}", args[0], run.status,
                                         run.out.substr(0, 400)));
  }
  return run.out;
}

}  // namespace

merrors::Result<double> LoopbackTcp(int streams, std::chrono::seconds duration) {
  const int port = FreePort();
  Child server;
  if (!server.Start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)},
                    Child::Output::kNull)) {
    return merrors::Fail(merrors::New("cannot start iperf3 -s"));
  }
  if (!WaitListening(port, 10s)) return merrors::Fail(merrors::New("iperf3 -s does not listen"));
  auto out = ToolOutput({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t",
                         std::to_string(duration.count()), "-P", std::to_string(streams), "-J"},
                        duration + 30s);
  server.Stop(5s);
  if (!out) return merrors::Fail(out.error());
  try {
    const auto doc = nlohmann::json::parse(*out);
    return doc.at("end").at("sum_received").at("bits_per_second").get<double>() / 8;
  } catch (const std::exception& e) {
    return merrors::Fail(merrors::Errorf("unreadable iperf3 report: {}", e.what()));
  }
}

struct RedisPeer::Impl {
  Child server;
  int port = 0;
  std::string port_text;
};

RedisPeer::RedisPeer() : impl_(new Impl) {}
RedisPeer::~RedisPeer() {
  impl_->server.Stop(5s);
  delete impl_;
}

merrors::Error RedisPeer::Start(const std::string& log_path) {
  impl_->port = FreePort();
  impl_->port_text = std::to_string(impl_->port);
  if (!impl_->server.Start({"redis-server", "--port", impl_->port_text, "--bind", "127.0.0.1",
                            "--save", "", "--appendonly", "no", "--daemonize", "no"},
                           Child::Output::kFile, log_path)) {
    return merrors::New("cannot start redis-server");
  }
  if (!WaitListening(impl_->port, 10s)) return merrors::New("redis-server does not listen");
  return {};
}

merrors::Error RedisPeer::Fill(int value_size) {
  // Without -r every request of redis-benchmark names the one key "key:__rand_int__"; the SET
  // run stores the value that the GET run then reads.
  auto set = ToolOutput({"redis-benchmark", "-h", "127.0.0.1", "-p", impl_->port_text, "-t", "set",
                         "-d", std::to_string(value_size), "-n", "100", "-c", "1", "-q"},
                        30s);
  if (!set) return set.error();
  auto len = ToolOutput(
      {"redis-cli", "-h", "127.0.0.1", "-p", impl_->port_text, "strlen", "key:__rand_int__"}, 10s);
  if (!len) return len.error();
  if (std::stoll(*len) != value_size) {
    return merrors::Errorf("redis holds {} bytes under the benchmark's key, not {}", *len,
                           value_size);
  }
  return {};
}

merrors::Result<double> RedisPeer::GetRate(int value_size, int clients, int pipeline,
                                           int64_t requests) {
  auto out = ToolOutput(
      {"redis-benchmark", "-h", "127.0.0.1", "-p", impl_->port_text, "-t", "get", "-d",
       std::to_string(value_size), "-c", std::to_string(clients), "-P", std::to_string(pipeline),
       "--threads", "2", "-n", std::to_string(requests), "--csv"},
      300s);
  if (!out) return merrors::Fail(out.error());
  // "test","rps",... then "GET","123456.79",...
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("\"GET\",\"", 0) == 0) return std::stod(line.substr(7));
  }
  return merrors::Fail(merrors::Errorf("no GET line in redis-benchmark's report: {}", *out));
}

merrors::Result<DiskFigure> DiskWriteFloor(const std::string& dir, size_t file_size, int threads,
                                           bool sync, std::chrono::milliseconds duration,
                                           uint64_t max_files) {
  namespace fs = std::filesystem;
  constexpr size_t kBlock = 1 << 20;
  std::string block(std::min(file_size, kBlock), '\0');
  uint32_t x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> done{0};
  std::mutex error_mu;
  std::string error;
  const auto start = SteadyClock::now();
  const auto deadline = start + duration;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      const std::string sub = fmt::format("{}/w{}", dir, t);
      fs::create_directories(sub);
      for (uint64_t i = 0; SteadyClock::now() < deadline; ++i) {
        if (max_files > 0 && started.fetch_add(1) >= max_files) break;
        const std::string tmp = fmt::format("{}/.tmp-{}", sub, i);
        const std::string final_path = fmt::format("{}/f-{}", sub, i);
        auto fail = [&](const char* op) {
          std::lock_guard lock(error_mu);
          if (error.empty()) error = fmt::format("{} {}: {}", op, tmp, std::strerror(errno));
        };
        const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail("open");
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(file_size));
        for (size_t off = 0; off < file_size;) {
          const size_t n = std::min(block.size(), file_size - off);
          const ssize_t w = ::write(fd, block.data(), n);
          if (w <= 0) {
            ::close(fd);
            return fail("write");
          }
          off += static_cast<size_t>(w);
        }
        if (sync && ::fdatasync(fd) != 0) {
          ::close(fd);
          return fail("fdatasync");
        }
        ::close(fd);
        if (::rename(tmp.c_str(), final_path.c_str()) != 0) return fail("rename");
        done.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  DiskFigure figure{done.load(), std::chrono::duration<double>(SteadyClock::now() - start).count()};
  if (!error.empty()) return merrors::Fail(merrors::New(error));
  return figure;
}

}  // namespace vellicor::kelpbench
