#include "internal/servicemanager/systemd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "internal/config/atomic_file.h"

extern char** environ;

namespace vellicor::servicemanager {

namespace {

struct Outcome {
  int exit_code = 0;
  std::string output;
};

// Runs systemctl with `args`, its standard output and error collected together.
merrors::Result<Outcome> RunSystemctl(const SystemdOptions& o, std::vector<std::string> args) {
  args.insert(args.begin(), o.systemctl);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return merrors::Fail(merrors::SysError("pipe", "", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, o.systemctl.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return merrors::Fail(merrors::SysError("posix_spawn", o.systemctl, rc));
  }
  Outcome out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // systemctl says little; a bound keeps a misbehaving one from growing the text without end.
    if (out.output.size() < 64 * 1024) out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return merrors::Fail(merrors::SysError("waitpid", o.systemctl, errno));
  }
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  while (!out.output.empty() && std::isspace(static_cast<unsigned char>(out.output.back()))) {
    out.output.pop_back();
  }
  return out;
}

// systemctl with `args`, which must succeed.
merrors::Error Systemctl(const SystemdOptions& o, std::vector<std::string> args) {
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  auto r = RunSystemctl(o, std::move(args));
  if (!r) return r.error();
  if (r->exit_code != 0) {
    return merrors::Errorf("{} failed with exit code {}: {}", what, r->exit_code, r->output);
  }
  return {};
}

merrors::Result<ServiceState> IsActive(const SystemdOptions& o, const std::string& unit) {
  auto r = RunSystemctl(o, {"is-active", unit});
  if (!r) return merrors::Fail(r.error());
  const std::string& s = r->output;
  if (s == "active" || s == "reloading") return ServiceState::kRunning;
  if (s == "inactive" || s == "failed") return ServiceState::kStopped;
  if (s == "activating") return ServiceState::kStartPending;
  if (s == "deactivating") return ServiceState::kStopPending;
  if (r->exit_code != 0 && s.empty()) {
    return merrors::Fail(
        merrors::Errorf("systemctl is-active {} failed with exit code {}", unit, r->exit_code));
  }
  return ServiceState::kOther;
}

class SystemdService : public Service {
 public:
  SystemdService(SystemdOptions o, std::string unit) : o_(std::move(o)), unit_(std::move(unit)) {}

  merrors::Error Start() override { return Systemctl(o_, {"start", unit_}); }
  merrors::Error Stop() override {
    // A stop of a service that is not running is refused, as the installer expects of every
    // service manager; the request itself does not wait for the stop.
    auto state = IsActive(o_, unit_);
    if (!state) return state.error();
    if (*state == ServiceState::kStopped) return merrors::New("the service has not been started");
    return Systemctl(o_, {"stop", "--no-block", unit_});
  }
  merrors::Result<ServiceState> Query() override { return IsActive(o_, unit_); }
  merrors::Error Delete() override {
    if (auto err = Systemctl(o_, {"disable", unit_})) return err;
    const std::string path = o_.unit_dir + "/" + unit_;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return merrors::SysError("remove", path, errno);
    }
    return Systemctl(o_, {"daemon-reload"});
  }
  merrors::Error Close() override { return {}; }

 private:
  SystemdOptions o_;
  std::string unit_;
};

class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(SystemdOptions o) : o_(std::move(o)) {}

  merrors::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    const std::string unit = UnitName(name) + ".service";
    const std::string path = o_.unit_dir + "/" + unit;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      return merrors::Fail(merrors::SysError("stat", path, errno));
    return std::make_unique<SystemdService>(o_, unit);
  }

  merrors::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    const std::string unit = UnitName(config.name) + ".service";
    const std::string path = UnitFilePath(o_, config.name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
    const std::string text = UnitFileText(config);
    merrors::Error err = config::internal::WriteAll(fd, path, text);
    if (::close(fd) != 0 && !err) err = merrors::SysError("close", path, errno);
    if (!err) err = Systemctl(o_, {"daemon-reload"});
    if (!err) err = Systemctl(o_, {"enable", unit});
    if (err) {
      ::unlink(path.c_str());
      return merrors::Fail(err);
    }
    return std::make_unique<SystemdService>(o_, unit);
  }

  // The journal takes every service's output without a registration.
  merrors::Error RegisterLogSource(const std::string&) override { return {}; }
  merrors::Error RemoveLogSource(const std::string&) override { return {}; }
  merrors::Error Disconnect() override { return {}; }

 private:
  SystemdOptions o_;
};

}  // namespace

std::string UnitName(std::string_view service_name) {
  std::string s;
  for (char c : service_name) {
    s += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string SystemdQuote(std::string_view word) {
  bool quote = word.empty();
  std::string body;
  for (char c : word) {
    switch (c) {
      case '%':
        body += "%%";
        break;
      case '$':
        body += "$$";
        break;
      case '\\':
      case '"':
        quote = true;
        body += '\\';
        body += c;
        break;
      case ' ':
      case '\t':
      case '\'':
      case ';':
        quote = true;
        body += c;
        break;
      default:
        body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

std::string UnitFilePath(const SystemdOptions& options, std::string_view service_name) {
  return options.unit_dir + "/" + UnitName(service_name) + ".service";
}

namespace {

// A path in a space-separated list of paths: "%" doubled (systemd's specifiers), in double
// quotes with `\` and `"` escaped when it holds a blank or a quote.
std::string UnitPath(std::string_view path) {
  bool quote = false;
  std::string body;
  for (char c : path) {
    if (c == '%') {
      body += "%%";
    } else if (c == '\\' || c == '"') {
      quote = true;
      body += '\\';
      body += c;
    } else {
      if (c == ' ' || c == '\t' || c == '\'') quote = true;
      body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

}  // namespace

std::string UnitFileText(const ServiceConfig& config) {
  std::string exec = SystemdQuote(config.program);
  for (const auto& a : config.args) exec += " " + SystemdQuote(a);
  std::string text =
      "[Unit]\n"
      "Description=" +
      config.name +
      "\n"
      // The agent enrols and reaches the maker's services at start.
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" +
      exec +
      "\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=31min\n"
      "Restart=on-failure\n";
  if (!config.user.empty()) {
    // Ports below 1024 (80 and 443 are the agent's first choice) stay open to the agent, and
    // that is all root's power it keeps. A private user namespace would take that away too:
    // the capability would hold only inside it, not for the machine's network.
    text += "User=" + config.user +
            "\n"
            "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  }
  // What the agent needs of the system: its two directories to write, the network (netlink for
  // the interfaces' figures), /proc for its own and the machine's figures, and the right to
  // start its own children (the agent process, a downloaded version, the legacy cache server).
  text +=
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n";
  if (!config.writable_dirs.empty()) {
    text += "ReadWritePaths=";
    for (size_t i = 0; i < config.writable_dirs.size(); ++i) {
      text += (i > 0 ? " " : "") + UnitPath(config.writable_dirs[i]);
    }
    text += "\n";
  }
  // A private /tmp hides the machine's own /tmp and /var/tmp, where a trial install may keep
  // its directories.
  const bool in_tmp = std::any_of(config.writable_dirs.begin(), config.writable_dirs.end(),
                                  [](const std::string& dir) {
                                    return dir == "/tmp" || dir.starts_with("/tmp/") ||
                                           dir == "/var/tmp" || dir.starts_with("/var/tmp/");
                                  });
  if (!in_tmp) text += "PrivateTmp=yes\n";
  text +=
      "PrivateDevices=yes\n"
      "ProtectHome=read-only\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "SystemCallArchitectures=native\n"
      // The calls of an ordinary service, less those that change the system; @resources stays
      // for raising the agent's own limit on open files.
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged\n"
      "SystemCallErrorNumber=EPERM\n"
      "MemoryDenyWriteExecute=yes\n"
      // Other users' processes are hidden; the machine's own files in /proc stay, for the
      // memory, processor and network figures (so no ProcSubset=pid).
      "ProtectProc=invisible\n"
      "RemoveIPC=yes\n"
      // What the agent creates (logs, cache, settings) is its own account's alone.
      "UMask=0077\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

bool SystemdRunning() {
  struct stat st;
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

Connector SystemdServiceManager::connector(SystemdOptions options) {
  return [options]() -> merrors::Result<std::unique_ptr<ServiceManager>> {
    if (::geteuid() != 0) return merrors::Fail(merrors::New("the service manager needs root"));
    if (!SystemdRunning()) {
      return merrors::Fail(merrors::New("systemd is not running on this machine"));
    }
    return std::make_unique<SystemdManager>(options);
  };
}

}  // namespace vellicor::servicemanager
