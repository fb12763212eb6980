/*
 * Holds the parameters of an installation, moves them to and from a JSON file, and prints the
 * progress of the work. One table ties each JSON key to a member of Data, and both FileText and
 * ReadData walk it, so writing and reading agree on names and types. Defaults are built once and
 * serve as the sample file, while Stored gives a copy stripped of its password and most of its
 * token. Progress, warnings and errors go to the sink in `out`, as plain lines or as one JSON
 * object per line, and are dropped when there are no steps or no sink.
 */
#include "internal/clinstaller/data.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <variant>

#include "internal/config/atomic_file.h"
#include "pkg/mjson/writer.h"
#include "product/product.h"

namespace vellicor::clinstaller {

// The default of AsUser and the name quoted in its Doc text both come from here, so the two cannot
// drift apart.
std::string DedicatedUser() { return std::string(product::ProductSlug()); }

namespace {

using Field = std::variant<std::string Data::*, bool Data::*>;
// Ties a JSON key to the member it fills; the alternative held by the variant decides whether the
// value is a boolean or a text. A member without a row in the table below is neither written nor
// read. The array's size must match its rows: too many do not compile, and too few leave trailing
// entries with an empty name and a null member pointer.
struct Key {
  std::string_view name;
  Field field;
};

// Every key of the file, in the file's order.
constexpr std::array<Key, 33> kKeys = {{
    {"Doc", &Data::Doc},
    {"UsageStatistics", &Data::UsageStatistics},
    {"UsageStatisticsDoc", &Data::UsageStatisticsDoc},
    {"OverwriteExistingConfiguration", &Data::OverwriteExistingConfiguration},
    {"OverwriteExistingConfigurationDoc", &Data::OverwriteExistingConfigurationDoc},
    {"AsUser", &Data::AsUser},
    {"AsUserDoc", &Data::AsUserDoc},
    {"Debug", &Data::Debug},
    {"DebugDoc", &Data::DebugDoc},
    {"AutomaticUpdates", &Data::AutomaticUpdates},
    {"AutomaticUpdatesDoc", &Data::AutomaticUpdatesDoc},
    {"KELPV2Enabled", &Data::KELPV2Enabled},
    {"KELPV2EnabledDoc", &Data::KELPV2EnabledDoc},
    {"TandrelRegistrationToken", &Data::TandrelRegistrationToken},
    {"TandrelRegistrationTokenDoc", &Data::TandrelRegistrationTokenDoc},
    {"ExecutableDirectory", &Data::ExecutableDirectory},
    {"ExecutableDirectoryDoc", &Data::ExecutableDirectoryDoc},
    {"StorageDirectory", &Data::StorageDirectory},
    {"StorageDirectoryDoc", &Data::StorageDirectoryDoc},
    {"CacheDirectory", &Data::CacheDirectory},
    {"CacheDirectoryDoc", &Data::CacheDirectoryDoc},
    {"DashboardLogin", &Data::DashboardLogin},
    {"DashboardLoginDoc", &Data::DashboardLoginDoc},
    {"DashboardPassword", &Data::DashboardPassword},
    {"DashboardPasswordDoc", &Data::DashboardPasswordDoc},
    {"TLSCertPEM", &Data::TLSCertPEM},
    {"TLSCertPEMDoc", &Data::TLSCertPEMDoc},
    {"TLSKeyPEM", &Data::TLSKeyPEM},
    {"TLSKeyPEMDoc", &Data::TLSKeyPEMDoc},
    {"TLSHost", &Data::TLSHost},
    {"TLSHostDoc", &Data::TLSHostDoc},
    {"RemoveStorageDirectoryOnUninstall", &Data::RemoveStorageDirectoryOnUninstall},
    {"RemoveStorageDirectoryOnUninstallDoc", &Data::RemoveStorageDirectoryOnUninstallDoc},
}};

// Members that get no value here keep the one that Data's own definition gives them.
Data MakeDefaultData() {
  Data d;
  d.Doc =
      "This file is JSON encoded. Since JSON does not support comments, they are faked by having "
      "these Doc fields throughout. This file defines the parameters for an installation "
      "performed by the built-in orvix-vellicor installation routines.";
  d.UsageStatistics = true;
  d.UsageStatisticsDoc =
      "If set true, send usage statistics to Orvix to help us improve our products.";
  d.OverwriteExistingConfigurationDoc =
      "If set true, the installer will overwrite any existing vellicor configuration. If false, "
      "the installer will just install missing files, upgrade executables, etc. and will leave "
      "configuration files like the orvix-vellicro.cfg file alone.";
  d.AsUser = DedicatedUser();
  d.AsUserDoc =
      "For Linux, set to the OS user account you'd like the Vellicor to run as. The installer "
      "creates the system user \"" +
      DedicatedUser() +
      "\" when it is missing; any other user must exist already. If left an empty string, the "
      "Vellicor runs as root.";
  d.DebugDoc =
      "If set true, enables debug mode in the installed Vellicor at the outset; can then be "
      "turned off if desired.";
  d.AutomaticUpdates = true;
  d.AutomaticUpdatesDoc =
      "If set true, the Vellicor will be configured to automatically update itself when new "
      "versions are released.";
  d.KELPV2EnabledDoc =
      "If set true, caching will be enabled for the Kelpway Database V2. For the vellicor, this "
      "is a protobuf-based protocol used with Orvix Editor versions greater than or equal to "
      "2019.3.";
  d.TandrelRegistrationTokenDoc =
      "If set to a non-empty string, caching will be enabled for the Orvix Quillshare source "
      "code management system. This token is given by the Orvix Dashboard when you have Crewdeck "
      "Plus and are using Quillshare with a project.";
  d.ExecutableDirectoryDoc =
      "The directory where the orvix-vellicor should be installed. If left an empty string, this "
      "step will be skipped.";
  d.StorageDirectoryDoc =
      "The directory where the configuration, logs, persisted metrics, and other small "
      "bookkeeping files will be kept.";
  d.CacheDirectoryDoc =
      "The directory where the cached items and a tracking database will be kept. Defaults to "
      "StorageDirectory if an empty string.";
  d.DashboardLoginDoc =
      "The primary login for the built-in dashboard. Leave empty if you do not wish to enable the "
      "built-in dashboard.";
  d.DashboardPasswordDoc =
      "If DashboardLogin is set, this will be the password for the account. This IS plaintext "
      "here, and is just for convenience sake. It would be more secure to call '" +
      std::string(product::ProductSlug()) + " dashboard password' yourself after installation.";
  d.TLSCertPEMDoc =
      "Set to the path to your cert.pem for your TLS certificate, if any. You may alternatively "
      "set this to 'self-signed' and the installer will generate a self-signed certificate for "
      "you (requires TLSKeyPEM to also be set to 'self-signed').";
  d.TLSKeyPEMDoc =
      "Set to the path to your key.pem for your TLS certificate, if any. You may alternatively "
      "set this to 'self-signed' and the installer will generate a self-signed certificate for "
      "you (requires TLSCertPEM to also be set to 'self-signed').";
  d.TLSHostDoc =
      "This sets the host name the service should advertise, which should match the host name in "
      "any TLSCertPEM and TLSKeyPEM files. Leaving this blank will try to auto-detect the host "
      "name if needed.";
  d.RemoveStorageDirectoryOnUninstallDoc =
      "If set true, remove all items in storage directory during uninstallation.";
  return d;
}

const char* TypeName(const nlohmann::json& v) { return v.type_name(); }

}  // namespace

// Reports either the full length or an error, never a partial count.
merrors::Result<size_t> FdWriteSyncer::Write(std::string_view bytes) {
  if (auto err = config::internal::WriteAll(fd_, "/dev/stdout", bytes)) return merrors::Fail(err);
  return bytes.size();
}

merrors::Error FdWriteSyncer::Sync() {
  // A terminal or pipe cannot be synced; only a file's failure would matter, and it is ignored.
  ::fsync(fd_);
  return {};
}

// Each call is kept as an entry of its own, so the separate writes stay distinguishable; text()
// joins them in order.
merrors::Result<size_t> StringWriteSyncer::Write(std::string_view bytes) {
  writes_.emplace_back(bytes);
  return bytes.size();
}

merrors::Error StringWriteSyncer::Sync() {
  ++syncs_;
  return {};
}

std::string StringWriteSyncer::text() const {
  std::string all;
  for (const auto& w : writes_) all += w;
  return all;
}

const Data& DefaultData() {
  // Built at the first call, which the language makes thread-safe, and shared from then on; a
  // caller that wants to change something has to copy it.
  static const Data d = MakeDefaultData();
  return d;
}

// Writes every key in the table's order, empty texts and false flags included. The password and
// the token appear as they stand, so a record that must not carry them has to go through Stored
// first.
std::string Data::FileText() const {
  mjson::Writer w;
  w.BeginObject();
  for (const Key& k : kKeys) {
    w.Key(k.name);
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          // The lambda is instantiated for both member types, so the choice must be made at
          // compile time: a plain `if` would also have to compile the text branch for a bool.
          if constexpr (std::is_same_v<M, bool Data::*>) {
            w.Bool(this->*member);
          } else {
            w.String(this->*member);
          }
        },
        k.field);
  }
  w.EndObject();
  return mjson::Indent(w.Take(), "", "    ") + "\n";
}

merrors::Error Data::WriteTo(const std::string& file_name) const {
  struct stat st;
  // Whatever stat finds at the path, a directory too, ends the call before anything is opened.
  if (::stat(file_name.c_str(), &st) == 0) return merrors::Errorf("already exists: {}", file_name);
  // Only ENOENT says that the name is free; another failure, such as a directory that may not be
  // searched, leaves that open and is returned.
  if (errno != ENOENT) return merrors::SysError("stat", file_name, errno);
  int fd = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::SysError("open", file_name, errno);
  auto err = config::internal::WriteAll(fd, file_name, FileText());
  // Closed before the write's result is looked at, so that the descriptor is released on both
  // paths. A failed write is reported in preference to a failed close, which matters too because
  // some file systems report write errors only then.
  int rc = ::close(fd);
  if (err) return err;
  if (rc != 0) return merrors::SysError("close", file_name, errno);
  return {};
}

// Works on a copy, so the installation can go on using the full values in this object. The
// password is emptied and the token is cut down to its environment word: "staging-abc" becomes
// "staging".
Data Data::Stored() const {
  Data d = *this;
  d.DashboardPassword.clear();
  d.TandrelRegistrationToken = EnvironmentWord(TandrelRegistrationToken);
  return d;
}

merrors::Error Sample(const std::string& file_name) { return DefaultData().WriteTo(file_name); }

// Looks at the start of the token only and minds case. Any other token yields an empty text, so
// nothing of it is passed on.
std::string EnvironmentWord(std::string_view token) {
  if (token.starts_with("development")) return "development";
  if (token.starts_with("staging")) return "staging";
  return "";
}

merrors::Result<Data> ReadData(std::istream& in) {
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    // The stream ended with nothing parsed into `j`, as with empty input; callers can tell this
    // from malformed JSON, which returns the parser's message.
    if (in.eof() && j.is_null()) return merrors::Fail(merrors::ErrEOF);
    return merrors::Fail(merrors::New(e.what()));
  }
  if (!j.is_object()) {
    return merrors::Fail(
        merrors::Errorf("cannot read an install record from a JSON {}", j.type_name()));
  }
  // Starts from a plain Data, not from DefaultData(): a key absent from the file does not pick up
  // the installer's defaults, such as AutomaticUpdates being true.
  Data d;
  // The object is walked in byte order of its keys, not in file order. With both "Debug" and
  // "debug" present, the lowercase one comes later and its value stays.
  for (const auto& [name, value] : j.items()) {
    const Key* key = nullptr;
    for (const Key& k : kKeys) {
      if (k.name == name) {
        key = &k;
        break;
      }
    }
    if (key == nullptr) {
      for (const Key& k : kKeys) {
        // strncasecmp compares only as many characters as the file's name has, so without the
        // length test the name "d" would match "Doc".
        if (k.name.size() == name.size() &&
            ::strncasecmp(k.name.data(), name.data(), name.size()) == 0) {
          key = &k;
          break;
        }
      }
    }
    // Unknown names are skipped rather than refused, and a null leaves the member at its initial
    // value.
    if (key == nullptr || value.is_null()) continue;
    merrors::Error err;
    // A `return` inside the lambda leaves only the lambda, so a mismatch travels out through
    // `err`, which is checked after the visit.
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, bool Data::*>) {
            if (value.is_boolean()) {
              d.*member = value.get<bool>();
              return;
            }
            // Values are not converted: "Debug": 1 fails with "cannot read a JSON number into
            // Debug, a boolean", and so would the text "true".
            err = merrors::Errorf("cannot read a JSON {} into {}, a boolean", TypeName(value),
                                  key->name);
          } else {
            if (value.is_string()) {
              d.*member = value.get<std::string>();
              return;
            }
            err = merrors::Errorf("cannot read a JSON {} into {}, a text", TypeName(value),
                                  key->name);
          }
        },
        key->field);
    // The first mismatch ends the read, and the partly filled record is discarded.
    if (err) return merrors::Fail(err);
  }
  return d;
}

// --- progress output ---

void Data::sendUpdateJSONOverlaid(const nlohmann::json& extra, std::string_view text) {
  // Zero steps or a missing sink turns progress off. The results of the writes below are dropped
  // on purpose, so a sink that fails does not stop the caller.
  if (steps == 0 || out == nullptr) return;
  if (!jsonOutput) {
    std::string prefix = "Step " + std::to_string(step) + "/" + std::to_string(steps) + ": ";
    // Only the first line of a step shows its number. Later ones get as many blanks, ten for "Step
    // 2/5: ", so that their texts line up; outputStep remembers which step was last shown.
    if (step == outputStep) {
      prefix.assign(prefix.size(), ' ');
    } else {
      outputStep = step;
    }
    (void)out->Write(prefix + std::string(text));
  } else {
    // A std::map-backed object: its keys come out in byte order.
    nlohmann::json o = nlohmann::json::object();
    o["Update"] = std::string(text);
    o["Step"] = step;
    o["Steps"] = steps;
    // Copied last, so an entry of `extra` named Update, Step or Steps replaces the value set
    // above. Plain text output ignores `extra`.
    if (extra.is_object()) {
      for (const auto& [k, v] : extra.items()) o[k] = v;
    }
    mjson::Writer w;
    w.Value(o);
    (void)out->Write(w.Take());
  }
  (void)out->Write("\n");
  (void)out->Sync();
}

void Data::sendUpdate(std::string_view text) {
  sendUpdateJSONOverlaid(nlohmann::json::object(), text);
}

namespace {

// Prints "Warning: disk full" as text or {"Warning": "disk full"} as JSON. It carries no step
// number and leaves outputStep alone, so an update that follows within the same step is still
// indented.
void SendLabelled(Data& d, std::string_view label, std::string_view key, std::string_view text) {
  if (d.steps == 0 || d.out == nullptr) return;
  if (!d.jsonOutput) {
    (void)d.out->Write(std::string(label) + std::string(text));
  } else {
    mjson::Writer w;
    w.BeginObject().Key(key).String(text).EndObject();
    (void)d.out->Write(w.Take());
  }
  (void)d.out->Write("\n");
  (void)d.out->Sync();
}

}  // namespace

void Data::sendWarning(std::string_view text) { SendLabelled(*this, "Warning: ", "Warning", text); }

void Data::sendError(std::string_view text) { SendLabelled(*this, "Error: ", "Error", text); }

}  // namespace vellicor::clinstaller
