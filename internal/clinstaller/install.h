// Install and uninstall runs: a fixed sequence of steps driven by an install record, first
// counted in a silent dry pass, then run for real (or as a dry run that only says what it would
// do). Steps report through the record's progress output only.
//
// What a run needs of the machine comes through Platform, so that tests replace the service
// manager, the free-space figure, the certificate writer, the enrolment and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clinstaller/data.h"
#include "internal/servicemanager/manager.h"
#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"

namespace vellicor::clinstaller {

struct Platform {
  // The local service manager.
  servicemanager::Connector connect_service_manager;
  // Whether systemd runs on the machine, so that a real install can register the service; a dry
  // run says when it cannot.
  std::function<bool()> systemd_running;
  // Administrator rights (root).
  std::function<bool()> am_admin;
  // Free bytes of the volume that holds a path.
  std::function<merrors::Result<uint64_t>(const std::string& path)> disk_free;
  // Writes a self-signed certificate and key for the comma-separated hosts.
  std::function<merrors::Error(std::string_view hosts, const std::string& cert_path,
                               const std::string& key_path)>
      write_certificate;
  // Whether the machine has the user `name`; empty: the password database says.
  std::function<bool(const std::string& name)> has_user;
  // Creates the system user `name` with a group of its own, no home and no login shell.
  std::function<merrors::Error(const std::string& name)> create_system_user;
  // Enrols the agent of a persist directory for Quillshare caching with a registration token.
  std::function<merrors::Error(const std::string& persist_dir, const std::string& token)>
      register_tandrel;
  // Argument zero of the process: the running executable.
  std::string executable;
  // The analytics ingestion service's base URL and the time allowed to find the local address.
  std::string plexon_url;
  mconc::Duration our_ip_timeout = std::chrono::seconds(60);
  // Time of the run: the moved-aside configuration's name, the waits.
  mconc::Clock* clock = nullptr;
  // Sleeps `d` of the clock's time; empty: clock->Sleep.
  std::function<void(mconc::Duration d)> sleep;
};

// The machine as it is: systemd, geteuid, statvfs, the password database and useradd, the
// agent's certificate generator, the built-in ingestion address and the real clock. The commands
// fill `executable`.
Platform& DefaultPlatform();

// Runs useradd for a system user `name` with its own group, no home and no login shell.
merrors::Error UseraddSystemUser(const std::string& name);

// Free bytes from statvfs (blocks available to unprivileged users).
merrors::Result<uint64_t> StatvfsDiskFree(const std::string& path);

// Fewer free bytes than this give a warning when the cache directory is prepared.
inline constexpr uint64_t kMinDiskFree = 10737418240;

// Short form of a byte count ("5G", "9.5G", "0.98G", "500M").
std::string HumanBytes(uint64_t n);

// One complete run from the record in `file_name` ("" or "-": `input`). A record that cannot be
// opened or read is returned unchanged, nothing printed; a failed pass prints its error and
// returns "installation failed" ("un-installation failed").
merrors::Error Install(const std::string& file_name, std::istream& input, WriteSyncer& out,
                       bool json, bool dry_run, const Platform& platform = DefaultPlatform());
merrors::Error Uninstall(const std::string& file_name, std::istream& input, WriteSyncer& out,
                         bool json, bool dry_run, const Platform& platform = DefaultPlatform());

// One pass over the sequences; the step reached and the first failure.
struct PassResult {
  int step = 0;
  merrors::Error err;
};
PassResult install(Data& d, bool dry_run, const Platform& p);
PassResult uninstall(Data& d, bool dry_run, const Platform& p);

// The supervisor's arguments in the service's unit: `run` on the storage directory, its lines and
// the agent process's written to standard output (the journal under systemd) as well as to their
// log files.
std::vector<std::string> ServiceArgs(const std::string& storage);

// The service steps.
merrors::Error createService(Data& d, bool dry_run, const Platform& p);
merrors::Error createServiceUninstallHelper(Data& d, bool dry_run, bool for_reinstall,
                                            const Platform& p);
// Polls the service every 500 ms for at most 5 s; a failed query is returned, a service still
// running after 5 s is not an error.
merrors::Error waitServiceStop(servicemanager::Service& service, const Platform& p);
bool AmAdmin();

// The usage events.
merrors::Error plexonInstallerHelper(Data& d, bool dry_run, bool uninstalled, const Platform& p);
merrors::Error plexonInstallerCompletion(Data& d, bool dry_run, const Platform& p);
// The events' environment for an environment word: unittest, staging or production.
std::string EventEnvironment(std::string_view token);

// `path` made absolute against the working directory and cleaned; "" gives the working
// directory.
merrors::Result<std::string> Absolute(std::string_view path);

}  // namespace vellicor::clinstaller
