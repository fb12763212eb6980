// The install and uninstall record, its file forms and the progress output of the installer.
//
// A record is read from an install file (usually written from the sample), drives one install or
// uninstall run and is stored as "uninstall.json" in the agent's runtime directory for the
// uninstaller. Besides the settings and their documentation texts it carries the run state of
// one pass (step numbers, the progress sink, output mode), which never reaches a file.
//
// Progress lines go to a WriteSyncer, as text ("Step 3/7: ...") or as one compact JSON object per
// line. While `steps` is 0 (the silent counting pass) nothing at all is written. Sink errors are
// ignored: output never fails a step.
//
// A record is a plain value used by one thread; Clone copies everything, run state included.
#pragma once

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::clinstaller {

// Where progress goes. Errors of both calls are ignored by the record.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual merrors::Result<size_t> Write(std::string_view bytes) = 0;
  virtual merrors::Error Sync() = 0;
};

// A WriteSyncer over a file descriptor (standard output for the commands).
class FdWriteSyncer : public WriteSyncer {
 public:
  explicit FdWriteSyncer(int fd) : fd_(fd) {}
  merrors::Result<size_t> Write(std::string_view bytes) override;
  merrors::Error Sync() override;

 private:
  int fd_;
};

// A WriteSyncer that keeps what it is given, each write separately (for tests and callers that
// collect the output).
class StringWriteSyncer : public WriteSyncer {
 public:
  merrors::Result<size_t> Write(std::string_view bytes) override;
  merrors::Error Sync() override;
  std::string text() const;
  const std::vector<std::string>& writes() const { return writes_; }
  int syncs() const { return syncs_; }

 private:
  std::vector<std::string> writes_;
  int syncs_ = 0;
};

struct Data {
  // The settings, each followed by its documentation text, in the file's order.
  std::string Doc;
  bool UsageStatistics = false;
  std::string UsageStatisticsDoc;
  bool OverwriteExistingConfiguration = false;
  std::string OverwriteExistingConfigurationDoc;
  std::string AsUser;
  std::string AsUserDoc;
  bool Debug = false;
  std::string DebugDoc;
  bool AutomaticUpdates = false;
  std::string AutomaticUpdatesDoc;
  bool KELPV2Enabled = false;
  std::string KELPV2EnabledDoc;
  std::string TandrelRegistrationToken;
  std::string TandrelRegistrationTokenDoc;
  std::string ExecutableDirectory;
  std::string ExecutableDirectoryDoc;
  std::string StorageDirectory;
  std::string StorageDirectoryDoc;
  std::string CacheDirectory;
  std::string CacheDirectoryDoc;
  std::string DashboardLogin;
  std::string DashboardLoginDoc;
  std::string DashboardPassword;
  std::string DashboardPasswordDoc;
  std::string TLSCertPEM;
  std::string TLSCertPEMDoc;
  std::string TLSKeyPEM;
  std::string TLSKeyPEMDoc;
  std::string TLSHost;
  std::string TLSHostDoc;
  bool RemoveStorageDirectoryOnUninstall = false;
  std::string RemoveStorageDirectoryOnUninstallDoc;

  // --- run state of one pass; never read from or written to a file ---

  int step = 0;
  // 0 while counting (nothing printed), -1 after the count failed, else the total.
  int steps = 0;
  WriteSyncer* out = nullptr;
  int outputStep = 0;
  bool jsonOutput = false;
  bool serviceStarted = false;
  // Set when the install leaves no service definition to start the agent: the command line that
  // starts it by hand, which the last step prints.
  std::string manualStart;

  // Writes the record to `file_name`, which must not exist yet ("already exists: %s"): JSON with
  // the keys in order, four blanks per level, <, > and & escaped, a final newline. Mode 0666.
  merrors::Error WriteTo(const std::string& file_name) const;
  Data Clone() const { return *this; }
  // The copy kept as "uninstall.json": no dashboard password, and of the registration token only
  // its environment word.
  Data Stored() const;
  // The file text of the record (what WriteTo writes).
  std::string FileText() const;

  // One progress message of the current step; text output prefixes "Step n/m: " on the step's
  // first message and lines later ones up under it.
  void sendUpdate(std::string_view text);
  // The same; in JSON output `extra` is laid over {"Step","Steps","Update"}.
  void sendUpdateJSONOverlaid(const nlohmann::json& extra, std::string_view text);
  void sendWarning(std::string_view text);
  void sendError(std::string_view text);
};

// The sample record that `install --sample` writes.
const Data& DefaultData();

// The account the sample runs the service as: a system user of the agent's own, which the
// install creates when the machine does not have it yet.
std::string DedicatedUser();

// WriteTo of the sample.
merrors::Error Sample(const std::string& file_name);

// "development" or "staging" when the token begins with that word, else empty.
std::string EnvironmentWord(std::string_view token);

// Reads the first JSON value of `in` onto an empty record: keys match the settings in any letter
// case, missing keys leave their settings false or empty, unknown keys are ignored.
merrors::Result<Data> ReadData(std::istream& in);

}  // namespace vellicor::clinstaller
