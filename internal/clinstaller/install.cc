/*
 * Turns a record into install or uninstall steps and runs them twice: a silent dry pass counts the
 * steps, then the requested pass prints its progress against that total. Run reads the record and
 * drives both passes. The install and uninstall functions each hold a table, which RunSteps walks,
 * skipping entries whose condition is false and stopping at the first error. Data carries settings
 * and run state from step to step, and Platform supplies replaceable system functions. Order
 * matters: prepStorageDirectory prepares the directory and configuration that later install steps
 * load and save again.
 */
#include "internal/clinstaller/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fmt/format.h"
#include "internal/clinstaller/kelpv2.h"
#include "internal/clinstaller/tandrel.h"
#include "internal/config/atomic_file.h"
#include "internal/config/config.h"
#include "internal/localaccounts/accounts.h"
#include "internal/plexoncli/plexon.h"
#include "internal/servicemanager/systemd.h"
#include "pkg/merrors/error.h"
#include "pkg/mfmt/human.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::clinstaller {

namespace fs = std::filesystem;

namespace {

const std::string& Slug() {
  static const std::string s(product::ProductSlug());
  return s;
}

// A replacement `sleep` takes precedence over the clock. Without one, `clock` must be set, as
// DefaultPlatform does.
void Sleep(const Platform& p, mconc::Duration d) {
  if (p.sleep) {
    p.sleep(d);
  } else {
    p.clock->Sleep(d);
  }
}

merrors::Error MakeDirs(const std::string& dir) { return config::internal::MkdirAll(dir, 0755); }

// The same for a directory of the agent's own (storage, cache): one that the install creates is
// its owner's alone; the parents it creates stay open to pass through, and one that exists keeps
// the mode its administrator gave it.
merrors::Error MakePrivateDir(const std::string& dir) {
  struct stat st;
  // Taken before anything is created, since afterwards a new directory could not be told from an
  // old one whose mode has to stay.
  if (::stat(dir.c_str(), &st) == 0) return MakeDirs(dir);
  if (auto err = MakeDirs(dir)) return err;
  // Changes the last directory alone. An explicit chmod also gives the exact mode, whatever the
  // process's umask took away at creation.
  if (::chmod(dir.c_str(), 0700) != 0) return merrors::SysError("chmod", dir, errno);
  return {};
}

// Examines `path`: true when it exists, false when missing, an error otherwise.
merrors::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Just ENOENT means missing. Other failures, such as a parent that may not be searched, are
  // errors, so that a caller does not take an unreadable place for an empty one.
  if (errno == ENOENT) return false;
  return merrors::Fail(merrors::SysError("stat", path, errno));
}

merrors::Result<config::Config> ReadConfig(const std::string& dir, bool dry_run) {
  return config::GetConfigAs(dir, product::DefaultFileName(), dry_run);
}

// The looked-up file of `name` on the executable search path.
merrors::Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH is handled like an empty one: the loop runs once, with an empty entry that
  // stands for the current directory.
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory, as in a shell: "/usr/bin::/bin" tries
    // "/usr/bin", then ".", then "/bin".
    std::string candidate = mfilepath::JoinPath(dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon after it, so the end is tested after its candidate was tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return merrors::Fail(
      merrors::Errorf("exec: {}: executable file not found in $PATH", mfmt::Quote(name)));
}

// --- install steps ---

merrors::Error installExecutable(Data& d, bool dry_run, const Platform& p) {
  auto dir = Absolute(d.ExecutableDirectory);
  if (!dir) return dir.error();
  d.sendUpdate("Installing orvix-vellicor in: " + *dir);
  // The message comes before this return, here and in the other steps, so a dry run announces the
  // step without touching the disk.
  if (dry_run) return {};
  if (auto err = MakeDirs(*dir)) return err;
  auto bytes = config::internal::ReadFile(p.executable);
  if (!bytes) {
    // The given path may not be readable as it stands, for instance a bare command name. Its last
    // component is then looked up on PATH; when that finds nothing, the first read error is
    // reported, as it names the path that was asked for.
    auto found = LookPath(fs::path(p.executable).filename().string());
    if (!found) return bytes.error();
    auto again = config::internal::ReadFile(*found);
    if (!again) return again.error();
    bytes = std::move(again);
  }
  // A finished copy is renamed into place, so that a copy over the running executable (or one
  // the stopped service still maps) never truncates the source.
  return config::internal::WriteFileAtomic(mfilepath::JoinPath(*dir, Slug()), *bytes, 0755);
}

merrors::Error prepStorageDirectory(Data& d, bool dry_run, const Platform& p) {
  auto dir = Absolute(d.StorageDirectory);
  if (!dir) return dir.error();
  d.sendUpdate("Initializing storage directory at: " + *dir);
  const std::string cfg_path = mfilepath::JoinPath(*dir, product::DefaultFileName());
  auto exists = Exists(cfg_path);
  if (!exists) return exists.error();
  // Runs before the dry-run return, so a dry run also tells what would happen to an existing
  // configuration.
  if (*exists) {
    d.sendWarning((d.OverwriteExistingConfiguration
                       ? "Overwriting existing configuration at: "
                       : "Not overwriting existing configuration at: ") +
                  cfg_path);
  }
  if (dry_run) return {};
  if (auto err = MakePrivateDir(*dir)) return err;
  if (d.OverwriteExistingConfiguration) {
    // Nanoseconds since the clock's epoch make the suffix, so repeated installs put their old
    // configurations under different names instead of replacing an earlier one.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(p.clock->Now().time_since_epoch())
            .count();
    const std::string aside = fmt::format("{}.{}", cfg_path, ns);
    if (::rename(cfg_path.c_str(), aside.c_str()) == 0) {
      d.sendWarning("Renamed existing configuration to: " + aside);
    } else if (errno != ENOENT) {
      return merrors::SysError("rename", cfg_path, errno);
    }
  }
  // Read after the rename: when overwriting, the old file is no longer at this path and its
  // settings do not carry over. Otherwise the existing configuration is loaded and just the three
  // settings below are replaced.
  auto cfg = ReadConfig(*dir, false);
  if (!cfg) return cfg.error();
  cfg->PLEXONOptIn = d.UsageStatistics;
  cfg->Debug = d.Debug;
  // The two switches have opposite senses: AutomaticUpdates true is stored as NoAutoUpdates false.
  cfg->NoAutoUpdates = !d.AutomaticUpdates;
  return cfg->SaveAs(cfg->Path());
}

merrors::Error prepCacheDirectory(Data& d, bool dry_run, const Platform& p) {
  auto dir = Absolute(d.CacheDirectory);
  if (!dir) return dir.error();
  d.sendUpdate("Initializing cache directory at: " + *dir);
  if (dry_run) return {};
  if (auto err = MakePrivateDir(*dir)) return err;
  // Free space is advice only. A failed look-up or too little space gives a warning and the
  // install goes on.
  auto free = p.disk_free(*dir);
  if (!free) {
    d.sendWarning(fmt::format("Could not detect disk free space for: {} error: {}", *dir,
                              free.error().Text()));
  } else if (*free < kMinDiskFree) {
    d.sendWarning(fmt::format("Disk free space is just {} for: {}", HumanBytes(*free), *dir));
  }
  // The cache location is recorded in the configuration under the storage directory, which is why
  // this step has to follow prepStorageDirectory.
  auto storage = Absolute(d.StorageDirectory);
  if (!storage) return storage.error();
  auto cfg = ReadConfig(*storage, false);
  if (!cfg) return cfg.error();
  cfg->CacheDir = *dir;
  return cfg->SaveAs(cfg->Path());
}

// Sends one message per call, but its text depends on the configuration. A dry run does not look
// there and always announces the enabling.
merrors::Error kelpv2(Data& d, bool dry_run, const Platform&) {
  if (dry_run) {
    d.sendUpdate("Enabling KELPV2 caching.");
    return {};
  }
  auto storage = Absolute(d.StorageDirectory);
  if (!storage) return storage.error();
  auto cfg = ReadConfig(*storage, true);
  // A configuration that cannot be read does not fail here. It counts as not enabled, and
  // EnableKELPV2 then decides the outcome.
  if (!cfg || !cfg->KELPV2Enabled) {
    d.sendUpdate("Enabling KELPV2 caching.");
    return EnableKELPV2(*storage);
  }
  d.sendUpdate("KELPV2 caching was already enabled.");
  return {};
}

merrors::Error tandrel(Data& d, bool dry_run, const Platform& p) {
  d.sendUpdate("Enabling Quillshare caching.");
  if (dry_run) return {};
  auto storage = Absolute(d.StorageDirectory);
  if (!storage) return storage.error();
  if (auto err = p.register_tandrel(*storage, d.TandrelRegistrationToken)) return err;
  // The loaded value is not used. The step fails when the configuration can no longer be loaded
  // after the registration.
  auto cfg = ReadConfig(*storage, false);
  if (!cfg) return cfg.error();
  return {};
}

merrors::Error tls(Data& d, bool dry_run, const Platform& p) {
  d.sendUpdate("Setting up tls.");
  if (dry_run) return {};
  auto storage = Absolute(d.StorageDirectory);
  if (!storage) return storage.error();
  auto cfg = ReadConfig(*storage, false);
  if (!cfg) return cfg.error();
  // Both settings must hold the word for a certificate to be generated in the storage directory.
  // In the other cases the two values are taken as file paths.
  if (d.TLSCertPEM == "self-signed" && d.TLSKeyPEM == "self-signed") {
    cfg->CertPEM = mfilepath::JoinPath(*storage, "cert.pem");
    cfg->KeyPEM = mfilepath::JoinPath(*storage, "key.pem");
    if (auto err = p.write_certificate(d.TLSHost, cfg->CertPEM, cfg->KeyPEM)) return err;
  } else {
    cfg->CertPEM = d.TLSCertPEM;
    cfg->KeyPEM = d.TLSKeyPEM;
  }
  // Relative paths refer to the installer's working directory, which the service need not share,
  // so the absolute form is stored. The generated paths are absolute already and pass through
  // unchanged in meaning.
  auto cert = Absolute(cfg->CertPEM);
  if (!cert) return cert.error();
  auto key = Absolute(cfg->KeyPEM);
  if (!key) return key.error();
  cfg->CertPEM = *cert;
  cfg->KeyPEM = *key;
  // Completed treats a nonzero port as the sign that the dashboard address is known. Clearing it
  // keeps a port from an earlier run from being announced for the new setup.
  cfg->LastUsedHTTPPort = 0;
  return cfg->SaveAs(cfg->Path());
}

merrors::Error dashboardAccount(Data& d, bool dry_run, const Platform&) {
  d.sendUpdate(
      fmt::format("Setting up dashboard account for login {}.", mfmt::Quote(d.DashboardLogin)));
  if (dry_run) return {};
  auto storage = Absolute(d.StorageDirectory);
  if (!storage) return storage.error();
  const std::string path =
      mfilepath::JoinPath(*storage, product::DefaultDashboardAccountFileName());
  auto accounts = localaccounts::ReadAccounts(path);
  if (!accounts) return accounts.error();
  // The change is made to the loaded accounts first; a password that cannot be set returns here,
  // before the file is written.
  if (auto err = accounts->GetOrAdd(d.DashboardLogin).SetPassword(d.DashboardPassword)) return err;
  return accounts->Write(path);
}

// The runtime directory of a configuration, absolute.
merrors::Result<std::string> RuntimeDir(const config::Config& cfg) {
  // An absolute setting is used as it is, and a relative one lies under the configuration's own
  // directory: "runtime" with "/srv/v" gives "/srv/v/runtime".
  if (mfilepath::IsAbs(cfg.RuntimeDir)) return mfilepath::Clean(cfg.RuntimeDir);
  auto persist = Absolute(cfg.PersistPath());
  if (!persist) return persist;
  return mfilepath::JoinPath(*persist, cfg.RuntimeDir);
}

merrors::Error clean(Data& d, bool dry_run, const Platform&) {
  d.sendUpdate("Performing final clean up procedures.");
  if (dry_run) return {};
  auto storage = Absolute(d.StorageDirectory);
  if (!storage) return storage.error();
  auto cfg = ReadConfig(*storage, false);
  if (!cfg) return cfg.error();
  auto runtime = RuntimeDir(*cfg);
  if (!runtime) return runtime.error();
  // The uninstaller may run from any working directory: it gets the directories absolute.
  Data stored = d.Stored();
  stored.StorageDirectory = *storage;
  for (std::string* dir : {&stored.CacheDirectory, &stored.ExecutableDirectory}) {
    // An empty setting means that the uninstaller has no such directory to handle. Absolute would
    // turn it into the current working directory, so it must stay empty.
    if (dir->empty()) continue;
    auto abs = Absolute(*dir);
    if (!abs) return abs.error();
    *dir = *abs;
  }
  const std::string path = mfilepath::JoinPath(*runtime, "uninstall.json");
  // Unlike WriteTo, this replaces an existing file: a repeated install must leave the record of
  // its own settings, not of the earlier run.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::SysError("open", path, errno);
  merrors::Error err = config::internal::WriteAll(fd, path, stored.FileText());
  // The descriptor is closed on the failure path too. A close error counts only when the write
  // succeeded, so that the first cause is the one reported.
  if (::close(fd) != 0 && !err) err = merrors::SysError("close", path, errno);
  if (err) return err;
  d.sendUpdate("Uninstallation information stored at: " + path);
  ::unlink(mfilepath::JoinPath(*storage, product::DefaultFileName() + ".previous").c_str());
  return {};
}

// The last step of an install; after a started service, waits for its dashboard address.
void Completed(Data& d, bool dry_run, const Platform& p) {
  // Counted in both passes, so that the total includes the closing message.
  ++d.step;
  d.sendUpdate(dry_run ? "Installation DRY RUN complete." : "Installation complete.");
  if (!dry_run && !d.manualStart.empty()) {
    d.sendUpdate("No service will start the agent; start it by hand with: " + d.manualStart);
  }
  // Without a started service nobody would write the port, and the loop below would wait in vain.
  if (dry_run || !d.serviceStarted) return;
  auto storage = Absolute(d.StorageDirectory);
  if (!storage) return;
  // Looks up to ten times with nine pauses of one second between them, so about nine seconds at
  // most. If no address appears, the install still counts as complete and nothing more is printed.
  for (int look = 0; look < 10; ++look) {
    auto cfg = ReadConfig(*storage, false);
    // With Tandrel enabled a port alone is not enough: the address is announced once the
    // configuration also has a certificate. A failed read is simply tried again.
    if (cfg && cfg->LastUsedHTTPPort != 0 && (!cfg->TandrelEnabled || cfg->HasCertificate())) {
      std::vector<std::string> urls = cfg->DashboardURLs(0);
      std::string joined;
      for (const auto& u : urls) joined += (joined.empty() ? "" : " ") + u;
      d.sendUpdateJSONOverlaid({{"Update", "Built-In Dashboard can be found at:"}, {"URLs", urls}},
                               "Built-In Dashboard can be found at: " + joined);
      return;
    }
    if (look < 9) Sleep(p, std::chrono::seconds(1));
  }
}

// --- uninstall steps ---

// The directory a removal may take: absolute, not empty and not a file-system root.
merrors::Result<std::string> RemovableDir(std::string_view what, std::string_view path) {
  // Must come before Absolute, which would turn an empty path into the current working directory
  // and so offer that for removal.
  if (path.empty()) {
    return merrors::Fail(merrors::Errorf("refusing to remove an empty {} path", what));
  }
  auto abs = Absolute(path);
  if (!abs) return abs;
  // Compares the cleaned absolute form, so that a spelling such as "/srv/.." is recognised as the
  // root as well.
  if (*abs == "/") return merrors::Fail(merrors::Errorf("refusing to remove {} /", what));
  return abs;
}

// Removes `dir` when it holds `marker` (the sign that it is ours); else warns and keeps it.
void RemoveMarkedDir(Data& d, bool dry_run, std::string_view what, const std::string& dir,
                     const std::string& marker) {
  d.sendUpdate(fmt::format("Removing {} directory and all its contents at: {}", what, dir));
  // A marker that cannot be examined counts as absent, so in doubt the directory is kept. The
  // check precedes the dry-run return, and a dry run therefore shows the same warning as a real
  // one.
  auto marked = Exists(mfilepath::JoinPath(dir, marker));
  if (!marked || !*marked) {
    d.sendWarning(fmt::format("Keeping {} dir: {} as it holds no {}", what, dir, marker));
    return;
  }
  if (dry_run) {
    d.sendUpdate("NOTE: WOULD COMPLETELY REMOVE ALL CONTENTS OF " + dir);
    return;
  }
  // The overload with an error code does not throw. A partly failed removal becomes a warning and
  // the uninstall continues with its next step.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    d.sendWarning(fmt::format("Could not remove all of {} dir: {} error: {}", what, dir,
                              merrors::SysError("remove", dir, ec.value()).Text()));
  }
}

merrors::Error prepCacheDirectoryUninstall(Data& d, bool dry_run, const Platform&) {
  auto dir = RemovableDir("cache", d.CacheDirectory);
  if (!dir) return dir.error();
  // The entry "cachedb" is what identifies the directory as the agent's cache; a mistyped path
  // without it is left alone.
  RemoveMarkedDir(d, dry_run, "cache", *dir, "cachedb");
  return {};
}

merrors::Error prepStorageDirectoryUninstall(Data& d, bool dry_run, const Platform&) {
  auto dir = RemovableDir("storage", d.StorageDirectory);
  if (!dir) return dir.error();
  // Here the configuration file is the marker, so a storage directory that has lost it is kept
  // with a warning.
  RemoveMarkedDir(d, dry_run, "storage", *dir, product::DefaultFileName());
  return {};
}

merrors::Error installExecutableUninstall(Data& d, bool dry_run, const Platform&) {
  auto dir = Absolute(d.ExecutableDirectory);
  if (!dir) return dir.error();
  d.sendUpdate("Removing orvix-vellicor from: " + *dir);
  if (dry_run) return {};
  const std::string file = mfilepath::JoinPath(*dir, Slug());
  // Linux allows unlinking an executable that is still running, so the uninstaller can remove its
  // own file. A failure, also for a file already gone, is just a warning.
  if (::unlink(file.c_str()) != 0) {
    d.sendWarning(fmt::format("Failed to remove: {} error: {}", file,
                              merrors::SysError("remove", file, errno).Text()));
  }
  return {};
}

using Step = merrors::Error (*)(Data&, bool, const Platform&);
// One table row. `counts` decides from the record whether the step runs at all; it must give the
// same answer in both passes, or the announced total would not match. `error_name` is put in front
// of the step's error.
struct StepDef {
  Step fn;
  bool (*counts)(const Data&);
  std::string_view error_name;
};

bool Always(const Data&) { return true; }
// A cache inside the storage directory itself needs no step of its own. On uninstall it then
// shares the fate of the storage directory, which goes only when the record asks for that. The two
// settings are compared as written.
bool CacheDirSet(const Data& d) {
  return !d.CacheDirectory.empty() && d.CacheDirectory != d.StorageDirectory;
}

// This and the next three functions fix one flag of a shared helper, because a table row holds a
// plain function pointer with three parameters and cannot bind a fourth.
merrors::Error Launched(Data& d, bool dry, const Platform& p) {
  return plexonInstallerHelper(d, dry, false, p);
}
merrors::Error Uninstalled(Data& d, bool dry, const Platform& p) {
  return plexonInstallerHelper(d, dry, true, p);
}
merrors::Error ClearForReinstall(Data& d, bool dry, const Platform& p) {
  return createServiceUninstallHelper(d, dry, true, p);
}
merrors::Error ServiceUninstall(Data& d, bool dry, const Platform& p) {
  return createServiceUninstallHelper(d, dry, false, p);
}

// Stops at the first error and leaves the later steps undone; nothing is rolled back. A skipped
// step takes no number, so the printed steps have no gaps. The result carries the number reached,
// also on failure.
PassResult RunSteps(Data& d, bool dry_run, const Platform& p, std::span<const StepDef> steps) {
  for (const StepDef& s : steps) {
    if (!s.counts(d)) continue;
    if (auto err = s.fn(d, dry_run, p)) {
      return {d.step, merrors::Wrap(err, s.error_name)};
    }
  }
  return {d.step, {}};
}

// Steps that count themselves (the usage-events and service steps) take `step` on their own;
// the others are counted here.
template <Step F>
merrors::Error Counted(Data& d, bool dry, const Platform& p) {
  // Raised before the call, so that the messages of F already carry the new number.
  ++d.step;
  return F(d, dry, p);
}

merrors::Error Run(const std::string& file_name, std::istream& input, WriteSyncer& out, bool json,
                   bool dry_run, const Platform& p,
                   PassResult (*pass)(Data&, bool, const Platform&), std::string_view failed) {
  Data d;
  d.out = &out;
  d.jsonOutput = json;
  // Starts as a failure merely to have a value; both branches below assign it.
  merrors::Result<Data> read = merrors::Fail(merrors::Error());
  if (file_name.empty() || file_name == "-") {
    read = ReadData(input);
  } else {
    std::ifstream in(file_name, std::ios::binary);
    if (!in) return merrors::SysError("open", file_name, errno);
    read = ReadData(in);
  }
  // A record that cannot be opened or read is returned to the caller as it is. Nothing is printed,
  // as there is no step to attach it to yet.
  if (!read) return read.error();
  Data record = std::move(*read);
  record.out = d.out;
  record.jsonOutput = d.jsonOutput;
  record.step = 0;
  // A total of 0 silences the output, so the counting pass below leaves no trace in it.
  record.steps = 0;
  // Dry even when a real run was requested, so the steps return before they change the system. It
  // also finds errors that show without changes, such as a cache path that must not be removed,
  // before the real pass has done anything.
  PassResult counted = pass(record, true, p);
  // The last step number of the count is the total: a record with just a storage directory ends at
  // 7, and the real pass prints "Step 2/7".
  record.steps = counted.step;
  if (counted.err) {
    // Staying at 0 would swallow the error line as well; -1 lets it through without pretending
    // that a total is known.
    record.steps = -1;
    record.sendError(counted.err.Text());
    return merrors::New(std::string(failed));
  }
  // The counting pass went through the same record, so its run state has to be cleared. Without
  // this the numbering would go on past the total, and a left-over `serviceStarted` or
  // `manualStart` could make Completed act on the count's findings.
  record.step = 0;
  record.outputStep = 0;
  record.serviceStarted = false;
  record.manualStart.clear();
  PassResult real = pass(record, dry_run, p);
  if (real.err) {
    record.sendError(real.err.Text());
    // The detailed error went to the progress output above; the caller gets the general text
    // alone.
    return merrors::New(std::string(failed));
  }
  return {};
}

}  // namespace

merrors::Result<std::string> Absolute(std::string_view path) {
  if (mfilepath::IsAbs(path)) return mfilepath::Clean(path);
  char buf[PATH_MAX];
  // Needed for relative paths only, so an absolute path works even when the working directory has
  // been deleted.
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return merrors::Fail(merrors::SysError("getwd", "", errno));
  }
  return mfilepath::JoinPath(buf, path);
}

std::string HumanBytes(uint64_t n) { return mfmt::HumanSize(static_cast<double>(n), "", ""); }

merrors::Result<uint64_t> StatvfsDiskFree(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    return merrors::Fail(merrors::SysError("statvfs", path, errno));
  }
  // Uses the blocks open to unprivileged users, in units of the fragment size: 1000000 blocks of
  // 4096 bytes give 4096000000. The cast comes first, so the product is computed in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Built at the first call and shared from then on. The reference is mutable: a change through it
// is seen by later callers, so code that wants its own replacements takes a copy.
Platform& DefaultPlatform() {
  static Platform p = [] {
    Platform d;
    d.connect_service_manager = servicemanager::SystemdServiceManager::connector();
    d.systemd_running = servicemanager::SystemdRunning;
    d.am_admin = AmAdmin;
    d.disk_free = StatvfsDiskFree;
    d.create_system_user = UseraddSystemUser;
    // The generator's "written ..." lines are not passed on: the step's own messages say it.
    d.write_certificate = [](std::string_view hosts, const std::string& cert,
                             const std::string& key) {
      return mnet::WriteAgentCertificate(hosts, cert, key);
    };
    d.register_tandrel = [](const std::string& persist, const std::string& token) {
      return RegisterTandrel(persist, token, 120, 5, false, false, false, false);
    };
    d.plexon_url = std::string(plexoncli::kIngestionURL);
    d.clock = &mconc::RealClock();
    return d;
  }();
  return p;
}

PassResult install(Data& d, bool dry_run, const Platform& p) {
  // The order carries dependencies. An earlier service is dealt with before the executable is
  // replaced, the storage step comes before the steps that edit its configuration, and the service
  // is created after those edits. The final clean step then stores the uninstall record. The
  // completion event takes no step number and prints nothing.
  static constexpr StepDef kSteps[] = {
      {Launched, Always, "plexonInstallerLaunched error"},
      {ClearForReinstall, Always, "createServiceClearForReinstall error"},
      {Counted<installExecutable>, [](const Data& x) { return !x.ExecutableDirectory.empty(); },
       "installExecutable error"},
      {Counted<prepStorageDirectory>, Always, "prepStorageDirectory error"},
      {Counted<prepCacheDirectory>, CacheDirSet, "prepCacheDirectory error"},
      {Counted<kelpv2>, [](const Data& x) { return x.KELPV2Enabled; }, "kelpv2 error"},
      {Counted<tandrel>, [](const Data& x) { return !x.TandrelRegistrationToken.empty(); },
       "tandrel error"},
      {Counted<tls>, [](const Data& x) { return !x.TLSCertPEM.empty() && !x.TLSKeyPEM.empty(); },
       "tls error"},
      {Counted<dashboardAccount>,
       [](const Data& x) { return !x.DashboardLogin.empty() && !x.DashboardPassword.empty(); },
       "dashboardAccount error"},
      {createService, Always, "createService error"},
      {Counted<clean>, Always, "clean error"},
      {plexonInstallerCompletion, Always, "plexonInstallerCompletion error"},
  };
  // The opening message is step 1 itself, so the first table row that counts becomes step 2.
  d.step = 1;
  d.sendUpdate(dry_run ? "Beginning DRY RUN installation." : "Beginning installation.");
  PassResult r = RunSteps(d, dry_run, p, kSteps);
  if (r.err) return r;
  // Reached only when each step succeeded; the number returned below includes the closing step
  // that it adds.
  Completed(d, dry_run, p);
  return {d.step, {}};
}

PassResult uninstall(Data& d, bool dry_run, const Platform& p) {
  // The service is handled first, so that it is not left running on directories that the next rows
  // remove. The storage directory goes only when the record asks for it, and the usage event comes
  // last, after the removals.
  static constexpr StepDef kSteps[] = {
      {ServiceUninstall, Always, "createService error"},
      {Counted<prepCacheDirectoryUninstall>, CacheDirSet, "prepCacheDirectory error"},
      {Counted<prepStorageDirectoryUninstall>,
       [](const Data& x) { return x.RemoveStorageDirectoryOnUninstall; },
       "prepStorageDirectory error"},
      {Counted<installExecutableUninstall>,
       [](const Data& x) { return !x.ExecutableDirectory.empty(); }, "installExecutable error"},
      {Uninstalled, Always, "plexonInstallerUninstalled error"},
  };
  d.step = 1;
  d.sendUpdate(dry_run ? "Beginning DRY RUN un-installation." : "Beginning un-installation.");
  PassResult r = RunSteps(d, dry_run, p, kSteps);
  if (r.err) return r;
  // The closing message is a step of its own here too, counted in both passes so that the last
  // line reads n/n.
  ++d.step;
  d.sendUpdate(dry_run ? "Un-installation DRY RUN complete." : "Un-installation complete.");
  return {d.step, {}};
}

// Install and Uninstall differ just in the pass they hand to Run and in the general error text;
// reading, counting and reporting are shared.
merrors::Error Install(const std::string& file_name, std::istream& input, WriteSyncer& out,
                       bool json, bool dry_run, const Platform& platform) {
  return Run(file_name, input, out, json, dry_run, platform, install, "installation failed");
}

merrors::Error Uninstall(const std::string& file_name, std::istream& input, WriteSyncer& out,
                         bool json, bool dry_run, const Platform& platform) {
  return Run(file_name, input, out, json, dry_run, platform, uninstall, "un-installation failed");
}

}  // namespace vellicor::clinstaller
