// The install and uninstall steps that register, start, stop and remove the agent's service.
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "fmt/format.h"
#include "internal/clinstaller/install.h"
#include "internal/servicemanager/systemd.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

// POSIX leaves this declaration to the program. It hands the installer's own environment on to the
// useradd child.
extern char** environ;

namespace vellicor::clinstaller {

namespace {

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The product name is copied on the first call, so later calls return the same string and the
// reference stays valid until the program exits.
const std::string& Name() {
  static const std::string n(product::ProductName());
  return n;
}

// The service manager the messages name: the one this build registers with.
#ifdef _WIN32
constexpr std::string_view kManager = "Windows";
#else
constexpr std::string_view kManager = "systemd";
#endif

// `word` as one word of a POSIX shell command line: unchanged when it holds only characters that
// no shell treats specially, else in single quotes.
std::string ShellWord(const std::string& word) {
  // An empty word must not count as plain: unquoted it would vanish from the command line, so it
  // becomes a pair of single quotes.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+.,/:@%") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds an
  // escaped quote and opens the string again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Remembers how to start the agent when the install ends without a service definition.
void NoDefinition(Data& d, const std::string& program, const std::string& storage) {
  d.manualStart = ShellWord(program) + " run --persist " + ShellWord(storage);
}

// The directories the service writes: the storage directory, and the cache directory when it is
// one of its own.
std::vector<std::string> WritableDirs(const Data& d, const std::string& storage) {
  std::vector<std::string> dirs = {storage};
  // The first comparison takes the names as written; the second catches two spellings of one
  // directory, such as a relative and an absolute path. A cache directory that cannot be made
  // absolute is left out. The same list drives the change of owner and the writable_dirs of the
  // unit, so the two agree.
  if (!d.CacheDirectory.empty() && d.CacheDirectory != d.StorageDirectory) {
    if (auto cache = Absolute(d.CacheDirectory); cache && *cache != storage) {
      dirs.push_back(*cache);
    }
  }
  return dirs;
}

struct Account {
  uid_t uid;
  gid_t gid;
};

merrors::Result<Account> LookUpUser(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns its error code instead of setting errno, and reports an unknown name as 0
  // with found left null, so the two cases get separate errors. The strings in pw point into buf;
  // only the numeric ids are copied out.
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return merrors::Fail(merrors::SysError("getpwnam", name, rc));
  if (found == nullptr) {
    return merrors::Fail(
        merrors::Errorf("AsUser names no user of this machine: {}", mfmt::Quote(name)));
  }
  return Account{pw.pw_uid, pw.pw_gid};
}

// A has_user hook in the Platform replaces the real lookup. Without the hook, a lookup that fails
// counts the same as a user that does not exist.
bool HasUser(const Platform& p, const std::string& name) {
  if (p.has_user) return p.has_user(name);
  auto account = LookUpUser(name);
  return account.has_value();
}

// Refuses a record whose AsUser the machine does not have, unless it is the agent's own user,
// which the install creates; a real run creates it here. Running as root is allowed; the dry run
// warns of it.
merrors::Error CheckUser(Data& d, bool dry_run, const Platform& p) {
  if (d.AsUser.empty()) {
    if (dry_run) {
      d.sendWarning(fmt::format(
          "AsUser is empty, so the service would run as root; set AsUser to {} for an account of "
          "its own.",
          mfmt::Quote(DedicatedUser())));
    }
    return {};
  }
  if (HasUser(p, d.AsUser)) return {};
  if (d.AsUser != DedicatedUser()) {
    return merrors::Errorf("AsUser names no user of this machine: {}", mfmt::Quote(d.AsUser));
  }
  if (dry_run) {
    d.sendUpdate(fmt::format("The system user {} would be created.", mfmt::Quote(d.AsUser)));
    return {};
  }
  d.sendUpdate(fmt::format("Creating the system user {}.", mfmt::Quote(d.AsUser)));
  if (!p.create_system_user) return merrors::New("no way to create a system user here");
  // This only creates the account; createService fetches its ids afterwards with LookUpUser.
  return p.create_system_user(d.AsUser);
}

// Gives `dir` and everything below it to the account (links themselves, not what they name).
merrors::Error ChownTree(const std::string& dir, Account a) {
  // The top directory is handled here because the iterator yields only what lies below it. By
  // default the iterator does not descend into linked directories, so the walk stays inside the
  // tree. The first failure ends it, and entries already visited keep their new owner.
  if (::lchown(dir.c_str(), a.uid, a.gid) != 0) return merrors::SysError("chown", dir, errno);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (::lchown(path.c_str(), a.uid, a.gid) != 0) return merrors::SysError("chown", path, errno);
  }
  // The loop stops on an iteration error as well as at the end of the tree; ec tells the two
  // apart.
  if (ec) return merrors::Errorf("chown {}: {}", dir, ec.message());
  return {};
}

// What a dry run can say of the service: the unit file it would write, the directories it would
// give to the record's user, and that the machine has no systemd when a real run would find
// none.
void DescribeService(Data& d, const Platform& p, const std::string& exe_name) {
  // Prefers the record's directory over the running executable, as createService does, but does
  // not check that the file exists, since a dry run describes a copy that may not be installed
  // yet.
  std::string program;
  if (!d.ExecutableDirectory.empty()) {
    if (auto dir = Absolute(d.ExecutableDirectory)) program = mfilepath::JoinPath(*dir, exe_name);
  }
  if (program.empty()) {
    if (auto self = Absolute(p.executable)) program = *self;
  }
  auto storage = Absolute(d.StorageDirectory);
  // createService returns this failure as an error; here the description just ends.
  if (!storage) return;
  servicemanager::ServiceConfig config{Name(), program, ServiceArgs(*storage)};
  config.user = d.AsUser;
  config.writable_dirs = WritableDirs(d, *storage);
  if (!d.AsUser.empty()) {
    std::string dirs;
    for (const auto& dir : config.writable_dirs) dirs += (dirs.empty() ? "" : ", ") + dir;
    d.sendUpdate(fmt::format("The service would run as user {}, who would be given: {}",
                             mfmt::Quote(d.AsUser), dirs));
  }
  d.sendUpdate(fmt::format("The unit file {} would hold:",
                           servicemanager::UnitFilePath(servicemanager::SystemdOptions{}, Name())));
  const std::string text = servicemanager::UnitFileText(config);
  // Sends the unit text line by line. For "a\nb" the first pass sends "a" and moves to 2; the
  // second finds no newline, sends the rest, "b", and ends the loop. A final newline adds no blank
  // line.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    d.sendUpdate("    " + text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // Without a systemd_running hook the question stays open and nothing is reported.
  if (p.systemd_running && !p.systemd_running()) {
    d.sendUpdate(
        "systemd is not running on this machine, so a real installation would not have a "
        "systemd service definition.");
  }
}

}  // namespace

// The effective user id counts, so a process started through sudo qualifies.
bool AmAdmin() { return ::geteuid() == 0; }

// Under systemd the service's standard output is the journal: without the option the supervisor
// and the agent process would write only their files.
std::vector<std::string> ServiceArgs(const std::string& storage) {
  return {"run", "--persist", storage, "--log-stdout-also"};
}

// Runs useradd directly, without a shell, so the name stays one argument whatever it contains. The
// user group it asks for becomes the account's primary group, which LookUpUser later returns as
// gid.
merrors::Error UseraddSystemUser(const std::string& name) {
  std::vector<std::string> args = {"useradd",          "--system",          "--user-group",
                                   "--no-create-home", "--home-dir",        "/nonexistent",
                                   "--shell",          "/usr/sbin/nologin", name};
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn; the
  // null pointer after them ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error code itself, so rc is reported and not errno.
  if (const int rc = ::posix_spawnp(&pid, "useradd", nullptr, nullptr, argv.data(), environ)) {
    return merrors::SysError("posix_spawn", "useradd", rc);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return merrors::SysError("waitpid", "useradd", errno);
  }
  // WEXITSTATUS has a meaning only after a normal exit. Death by a signal is reported the way
  // shells do, as 128 plus the signal number: SIGKILL, 9, gives 137.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return merrors::Errorf("useradd {} failed with exit status {}", name,
                           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return {};
}

// Polls until the service is stopped or five seconds have passed. Running out of time returns
// success, so the caller cannot take an empty error as proof of a stop; only a failed Query is an
// error. When just the sleeps advance the clock, it asks at 0.5 to 4.5 seconds, nine times, and
// gives up at 5.
merrors::Error waitServiceStop(servicemanager::Service& service, const Platform& p) {
  const auto deadline = p.clock->Now() + std::chrono::seconds(5);
  for (;;) {
    if (p.sleep) {
      p.sleep(std::chrono::milliseconds(500));
    } else {
      p.clock->Sleep(std::chrono::milliseconds(500));
    }
    if (p.clock->Now() >= deadline) return {};
    auto state = service.Query();
    if (!state) return state.error();
    if (*state == servicemanager::ServiceState::kStopped) return {};
  }
}

// Failures up to the change of owner are returned as errors. From the connection to the service
// manager on, they are only reported through sendUpdate and the result is success, so an
// installation can finish without a service.
merrors::Error createService(Data& d, bool dry_run, const Platform& p) {
  ++d.step;
  d.sendUpdate(fmt::format("Creating {} service.", kManager));
  const std::string exe_name(product::ProductSlug());
  if (dry_run) {
    // The counting pass prints nothing anyway.
    if (d.steps == 0) return {};
    // The user is checked in the dry run too, so an AsUser that a real run would refuse fails here
    // as well.
    if (merrors::Error err = CheckUser(d, true, p)) return err;
    DescribeService(d, p, exe_name);
    return {};
  }

  std::string program;
  // Only a directory the record names can hold the installed copy; without one the running
  // executable is registered.
  if (!d.ExecutableDirectory.empty()) {
    if (auto dir = Absolute(d.ExecutableDirectory)) {
      std::string candidate = mfilepath::JoinPath(*dir, exe_name);
      if (IsFile(candidate)) program = candidate;
    }
  }
  // Also reached when the record names a directory that does not hold the program. This path is
  // the last choice, so here a missing file is an error.
  if (program.empty()) {
    auto self = Absolute(p.executable);
    if (!self) return merrors::Wrapf(self.error(), "could not determine location of {}", exe_name);
    struct stat st;
    if (::stat(self->c_str(), &st) != 0) {
      return merrors::Wrapf(merrors::SysError("stat", *self, errno),
                            "could not determine location of {}", exe_name);
    }
    program = *self;
  }
  auto storage = Absolute(d.StorageDirectory);
  if (!storage) return storage.error();
  struct stat st;
  // Checked before CheckUser, so that a missing storage directory fails before a system user has
  // been created.
  if (::stat(storage->c_str(), &st) != 0) return merrors::SysError("stat", *storage, errno);
  const std::vector<std::string> writable = WritableDirs(d, *storage);
  if (merrors::Error err = CheckUser(d, false, p)) return err;
  // The agent as that user must write what the install made as root.
  if (!d.AsUser.empty()) {
    // Must follow CheckUser, which may have only just created the account.
    auto account = LookUpUser(d.AsUser);
    if (!account) return account.error();
    for (const std::string& dir : writable) {
      d.sendUpdate(fmt::format("Giving {} to user {}.", dir, mfmt::Quote(d.AsUser)));
      if (auto err = ChownTree(dir, *account)) return err;
    }
  }

  auto m = p.connect_service_manager();
  if (!m) {
    d.sendUpdate(fmt::format(
        "Unable to connect to {0} service management, so this installation will not have a {0} "
        "service definition: {1}",
        kManager, m.error().Text()));
    NoDefinition(d, program, *storage);
    return {};
  }
  auto& manager = **m;
  const std::string q = mfmt::Quote(Name());
  if (auto old = manager.Open(Name())) {
    // Without the overwrite flag the existing service is left untouched and the step still
    // succeeds. With it, the results of the removal are ignored; if Create then fails, that is
    // reported below.
    if (!d.OverwriteExistingConfiguration) {
      (void)(*old)->Close();
      (void)manager.Disconnect();
      d.sendUpdate(fmt::format(
          "A {} service already exists, so this installation will not have a {} service "
          "definition.",
          q, kManager));
      return {};
    }
    (void)(*old)->Delete();
    (void)manager.RemoveLogSource(Name());
    (void)(*old)->Close();
    d.sendUpdate(fmt::format(
        "A {} service already exists, but it will be replaced as OverwriteExistingConfiguration is "
        "set.",
        q));
  }
  // Filled the same way as in DescribeService. A field set in only one of the two would make the
  // dry run show a different unit from the one installed.
  servicemanager::ServiceConfig config{Name(), program, ServiceArgs(*storage)};
  config.user = d.AsUser;
  config.writable_dirs = writable;
  auto created = manager.Create(config);
  if (!created) {
    (void)manager.Disconnect();
    d.sendUpdate(fmt::format(
        "Could not create a new {} service, so this installation will not have a {} service "
        "definition: {}",
        q, kManager, created.error().Text()));
    NoDefinition(d, program, *storage);
    return {};
  }
  auto& service = **created;
  (void)manager.RemoveLogSource(Name());
  // A service without its log source is not kept: the new definition is deleted again and the user
  // gets the manual start command instead.
  if (auto err = manager.RegisterLogSource(Name())) {
    (void)service.Delete();
    (void)service.Close();
    (void)manager.Disconnect();
    d.sendUpdate(fmt::format(
        "Could not establish a new {} service, so this installation will not have a {} service "
        "definition: {}",
        q, kManager, err.Text()));
    NoDefinition(d, program, *storage);
    return {};
  }
  auto started = service.Start();
  (void)service.Close();
  (void)manager.Disconnect();
  // A set value here is an error, not a sign that the service runs. The definition stays
  // registered, so no manual start command is recorded, and serviceStarted is not set.
  if (started) {
    d.sendUpdate(fmt::format(
        "Could not start the new {} service, but this may just be a temporary error: {}", q,
        started.Text()));
    return {};
  }
  d.serviceStarted = true;
  return {};
}

// Stops, then deletes, the service. With for_reinstall set, a manager that cannot be reached or a
// service that cannot be opened passes silently, since there may be nothing to remove; failures
// after that are reported and handled alike in both modes.
merrors::Error createServiceUninstallHelper(Data& d, bool dry_run, bool for_reinstall,
                                            const Platform& p) {
  ++d.step;
  d.sendUpdate(for_reinstall ? fmt::format("Removing any previous {} vellicor service.", kManager)
                             : fmt::format("Removing {} service.", kManager));
  // The step has been counted and announced by now, so a dry run keeps the same numbering as a
  // real one.
  if (dry_run) return {};
  auto m = p.connect_service_manager();
  if (!m) {
    if (!for_reinstall) {
      d.sendUpdate(fmt::format(
          "Unable to connect to {0} service management, so this installation will not have a {0} "
          "service definition: {1}",
          kManager, m.error().Text()));
    }
    return {};
  }
  auto& manager = **m;
  auto opened = manager.Open(Name());
  if (!opened) {
    if (!for_reinstall) {
      d.sendUpdate(
          fmt::format("Unable to open {} service {}: {}", kManager, Name(), opened.error().Text()));
    }
    (void)manager.Disconnect();
    return {};
  }
  auto& service = **opened;
  // A service that cannot be stopped is not deleted; the error ends the step, even before a
  // reinstall.
  if (auto err = service.Stop()) {
    d.sendUpdate(fmt::format("Unable to stop {} service {}: {}", kManager, Name(), err.Text()));
    return err;
  }
  // Not knowing the state does not prevent the deletion: the failure is reported and the removal
  // goes on.
  if (auto err = waitServiceStop(service, p)) {
    d.sendUpdate("Unable to verify that service has stopped: " + err.Text());
  }
  if (auto err = service.Delete()) {
    d.sendUpdate(
        fmt::format("Unable to mark {} service {} for deletion: {}", kManager, Name(), err.Text()));
    return err;
  }
  if (auto err = manager.RemoveLogSource(Name())) {
    d.sendUpdate(
        fmt::format("Unable to remove deletes all registry elements installed {} service {}: {}",
                    kManager, Name(), err.Text()));
    return err;
  }
  // Comes after Stop, the state queries and Delete, because they all work through this handle.
  if (auto err = service.Close()) {
    d.sendUpdate(fmt::format("Unable to relinquish access to {} service {}: {}", kManager, Name(),
                             err.Text()));
    return err;
  }
  (void)manager.Disconnect();
  return {};
}

}  // namespace vellicor::clinstaller
