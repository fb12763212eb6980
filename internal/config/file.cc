// The settings file: reading, writing and the persist-directory layout.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fmt/format.h"
#include "internal/config/atomic_file.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/config/settings_json.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mjson/writer.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::config {
namespace {

using mfmt::Quote;
using Json = nlohmann::ordered_json;

// ---- writing ----

bool IsEmpty(const Config& c, const Setting& s) {
  // Only text and booleans can count as empty. An integer of 0 or a zero duration is still
  // written, even where omit_empty is set.
  if (s.kind() == Kind::kText) return (c.*std::get<std::string Config::*>(s.field)).empty();
  if (s.kind() == Kind::kBool) return !(c.*std::get<bool Config::*>(s.field));
  return false;
}

std::string EncodeCompact(const Config& c, std::span<const std::string_view> omit) {
  mjson::Writer w;
  w.BeginObject();
  // Keys come out in the order of the settings table, so reordering the table changes the bytes of
  // every saved file.
  for (const Setting& s : Settings()) {
    if (s.omit_empty && IsEmpty(c, s)) continue;
    if (std::find(omit.begin(), omit.end(), s.name) != omit.end()) continue;
    w.Key(s.name);
    switch (s.kind()) {
      case Kind::kText:
        w.String(c.*std::get<std::string Config::*>(s.field));
        break;
      case Kind::kInteger:
        w.Int(c.*std::get<int64_t Config::*>(s.field));
        break;
      case Kind::kBool:
        w.Bool(c.*std::get<bool Config::*>(s.field));
        break;
      case Kind::kDuration:
      case Kind::kTimeOnly:
        // Durations and times are stored as readable text, for example "72h0m0s", and go through
        // the same ValueText that other callers use.
        w.String(ValueText(c, s));
        break;
    }
  }
  w.EndObject();
  return w.Take();
}

// One key per line indented by four blanks, ": " between key and value, and a blank line after
// the closing brace: the layout every earlier version of the file has.
std::string Encode(const Config& c) {
  return mjson::Indent(EncodeCompact(c, {}), "", "    ") + "\n\n";
}

// ---- reading ----

std::string_view JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

merrors::Error TypeError(const Json& v, const Setting& s, std::string_view type) {
  std::string what(JsonKind(v));
  // Only numbers have their value shown, as in "number 1.5"; for other kinds the message gives the
  // kind alone.
  if (v.is_number()) what += " " + v.dump();
  return merrors::Errorf("cannot unmarshal {} into setting {} of type {}", what, s.name, type);
}

merrors::Error DecodeSetting(Config& c, const Setting& s, const Json& v) {
  switch (s.kind()) {
    case Kind::kText:
      if (!v.is_string()) return TypeError(v, s, "text");
      c.*std::get<std::string Config::*>(s.field) = v.get<std::string>();
      return {};
    case Kind::kInteger:
      // The parser stores a non-negative integer as unsigned, so its range is checked before the
      // cast. 9223372036854775808 is one above INT64_MAX: it fails here, is kept out of the next
      // branch by its unsigned type, and ends as a type error.
      if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        c.*std::get<int64_t Config::*>(s.field) = static_cast<int64_t>(v.get<uint64_t>());
        return {};
      }
      // is_number_integer is also true for unsigned values, hence the second test; what passes is
      // a negative number, which already fits int64_t.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        c.*std::get<int64_t Config::*>(s.field) = v.get<int64_t>();
        return {};
      }
      // Text where a number must be is refused as config set refuses it; a number written as
      // text is still the wrong kind of value.
      if (v.is_string()) {
        if (auto n = internal::ParseInteger(v.get_ref<const std::string&>()); !n) return n.error();
      }
      return TypeError(v, s, "integer");
    case Kind::kBool:
      if (!v.is_boolean()) return TypeError(v, s, "boolean");
      c.*std::get<bool Config::*>(s.field) = v.get<bool>();
      return {};
    case Kind::kDuration: {
      auto d = Duration::FromJSON(v);
      if (!d) return d.error();
      c.*std::get<Duration Config::*>(s.field) = *d;
      return {};
    }
    case Kind::kTimeOnly: {
      auto t = TimeOnly::FromJSON(v);
      if (!t) return t.error();
      c.*std::get<TimeOnly Config::*>(s.field) = *t;
      return {};
    }
  }
  return {};
}

bool OnlyWhitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Reads the first JSON value of `content` into the record. Keys match setting names exactly, else
// without regard to case; unknown keys are ignored and null leaves a setting as it is. Returns
// the bare reason on failure.
merrors::Error Decode(Config& c, std::string_view content) {
  // The parser would report blank input as an error. Returning first makes an empty file mean that
  // no setting is changed.
  if (OnlyWhitespace(content)) return {};
  Json doc;
  try {
    std::istringstream in{std::string(content)};
    // Reading from a stream stops after the first value; what follows is not read.
    in >> doc;
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drops the library's prefix, such as "[json.exception.parse_error.101] ", up to and including
    // the blank after the bracket. A message without that shape is kept whole.
    if (size_t close = what.find("] "); what.starts_with("[json.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return merrors::New(std::string(what));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return merrors::Errorf("cannot unmarshal {} into the settings record", JsonKind(doc));
  }
  // The ordered JSON type keeps the file's key order, so when two spellings name one setting the
  // later one wins: "Debug": true followed by "debug": false leaves false.
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    const Setting* s = FindSetting(key);
    if (s == nullptr) continue;
    // Settings decoded before the failing one stay changed in the record. GetConfigAs discards the
    // record on error; a caller of DecodeSettings has to allow for a partly updated one.
    if (auto err = DecodeSetting(c, *s, value)) return err;
  }
  return {};
}

// ---- persist layout ----

bool Exists(const std::string& path, merrors::Error* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // False has two meanings: with `err` untouched the path is missing, with `err` set the question
  // could not be answered. Callers must look at `err` after a false result.
  if (errno != ENOENT) *err = merrors::SysError("stat", path, errno);
  return false;
}

// Looks for the marker files of an older flat layout; without them the configured directory, or
// the default subdirectory in place of ".", is the one to use, and it is made unless `dry_run`.
merrors::Result<std::string> CheckAndCreateDirectory(bool dry_run, const std::string& persist,
                                                     const std::string& configured,
                                                     std::string_view default_subdir,
                                                     std::span<const std::string> markers) {
  std::string dir = mfilepath::JoinPath(persist, configured);
  for (const std::string& marker : markers) {
    merrors::Error err;
    // A marker keeps the configured value as it is, and nothing is made because the directory
    // holding the marker exists. With "." the markers are looked for in the persist directory
    // itself.
    if (Exists(mfilepath::Join({dir, marker}), &err)) return configured;
    if (err) return merrors::Fail(err);
  }
  // Without a marker, "." or an empty setting becomes the default, for example "log", while
  // "custom/logs" is kept.
  std::string result =
      configured.empty() || configured == "." ? std::string(default_subdir) : configured;
  if (!dry_run) {
    if (auto err = internal::MkdirAll(mfilepath::JoinPath(persist, result), 0700))
      return merrors::Fail(err);
  }
  return result;
}

}  // namespace

std::string SettingsObjectJSON(const Config& c, std::span<const std::string_view> omit) {
  return EncodeCompact(c, omit);
}

merrors::Error DecodeSettings(Config& c, std::string_view json) { return Decode(c, json); }

std::string internal::SettingsJSON(const Config& c) {
  std::string json = Encode(c);
  // Encode ends in two newlines; removing one leaves the text ending with a single newline.
  json.pop_back();  // the file's closing blank line
  return json;
}

// Needs persist_path_ to be set. The chosen names are written back into the record, so a later
// Save stores "log" where the setting was ".". If one directory fails, those handled before it
// stay made and assigned.
merrors::Error Config::SetupFilesystem(bool dry_run) {
  const std::string slug(product::ProductSlug());
  struct Layout {
    std::string Config::*field;
    std::string_view subdir;
    std::vector<std::string> markers;
  };
  // Each directory is judged by its own markers, so a log file in the persist directory holds back
  // LogDir alone and the other two still get their subdirectories.
  const Layout layouts[] = {
      {&Config::BinaryDir, "bin", {slug, slug + "-next", slug + "-previous"}},
      {&Config::LogDir, "log", {slug + ".run.log", slug + ".log"}},
      {&Config::RuntimeDir, "runtime", {slug + ".pid", slug + "-wrun.pid", slug + ".metrics"}},
  };
  for (const Layout& l : layouts) {
    auto dir = CheckAndCreateDirectory(dry_run, persist_path_, this->*l.field, l.subdir, l.markers);
    if (!dir) return dir.error();
    this->*l.field = *dir;
  }
  return {};
}

// Builds a record in a fixed order: defaults, then either the file's settings or the environment
// set, then the directory layout, then Normalize. The settings file itself is not written here.
merrors::Result<Config> GetConfigAs(const std::string& persist_path, const std::string& file_name,
                                    bool dry_run) {
  // Starting from the defaults means that a setting the file leaves out, or gives as null, keeps
  // its default value.
  Config c = DefaultConfig();
  c.persist_path_ = persist_path;
  c.path_ = mfilepath::Join({persist_path, file_name});

  int fd = ::open(c.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    merrors::Error err = merrors::SysError("open", c.path_, errno);
    return merrors::Fail(merrors::Errorf("open error for {}: {}", Quote(c.path_), err.Text()));
  }
  if (fd < 0) {
    // ENOENT from open can mean a missing file or a missing persist directory. Only the first
    // makes a new record; the second is an error, and it carries its cause so that callers can
    // test for ErrNotExist.
    struct stat st;
    if (::stat(persist_path.c_str(), &st) != 0) {
      merrors::Error cause = merrors::SysError("stat", persist_path, errno);
      return merrors::Fail(merrors::WithCause(
          fmt::format("persist directory does not exist for {}: {}", Quote(c.path_), cause.Text()),
          cause));
    }
    c.is_new_ = true;
    if (auto env_err = c.UpdateEnvironment()) return merrors::Fail(env_err);
  } else {
    auto content = internal::ReadAll(fd, c.path_);
    // A read failure is reported under the same "json Decode error" heading as a parse failure,
    // with the read error as the reason.
    merrors::Error err = content ? Decode(c, *content) : content.error();
    if (err) {
      return merrors::Fail(
          merrors::Errorf("json Decode error for {}: {}", Quote(c.path_), err.Text()));
    }
  }

  // Runs after decoding because it needs the configured directory names, and so that a bad file
  // leads to no directories being made.
  if (auto err = c.SetupFilesystem(dry_run)) return merrors::Fail(err);
  c.Normalize();
  return c;
}

merrors::Error Config::Save() const { return SaveAs(path_); }

// Writes the whole text to a temporary file and puts it in place as the last step, so a failure
// before Commit leaves the existing settings file as it was.
merrors::Error Config::SaveAs(const std::string& path) const {
  if (path.empty()) return merrors::New("refusing to save to empty location");
  std::string dir = internal::Dir(path);
  if (auto err = internal::MkdirAll(dir, 0700)) return err;

  auto tmp = internal::TempFile::Create(path, 0600);
  if (!tmp) {
    const merrors::Error& err = tmp.error();
    // The choice rests on the error's text, in lower case, as in "permission denied"; rewording
    // that text would send the error to the general message below.
    if (err.Text().find("permission") != std::string::npos) {
      return merrors::WithCause(
          fmt::format("Permission denied while trying to create a temporary file in directory {}; "
                      "which would eventually be moved to {}: {}",
                      Quote(dir), Quote(path), err.Text()),
          err);
    }
    // Gives the symbolic name, such as ENOSPC, and null for a number it does not know, when
    // "system" is printed instead.
    const char* kind = ::strerrorname_np(merrors::ErrnoOf(err));
    return merrors::WithCause(
        fmt::format("unable to create a temporary file for {} ({} error): {}", Quote(path),
                    kind != nullptr ? kind : "system", err.Text()),
        err);
  }
  if (auto err = tmp->Write(Encode(*this))) {
    return merrors::Errorf("Write {} error: {}", Quote(path), err.Text());
  }
  // The data must reach the disk before the new file takes over the name; otherwise a crash could
  // leave the settings file with incomplete content.
  if (auto err = tmp->SyncAndClose()) {
    return merrors::Errorf("Close {} error: {}", Quote(path), err.Text());
  }
  // The file being replaced is kept as ".previous", written the same way, so that the settings
  // file itself is never missing. A failure here does not stop the save.
  if (auto old = internal::ReadFile(path)) {
    (void)internal::WriteFileAtomic(path + ".previous", *old, 0600);
  }
  // Until this call readers of `path` see the old settings, afterwards the new ones.
  return tmp->Commit();
}

// Points the record at a location without reading or checking it; a later Save writes there. A
// bare file name gives "." as the persist directory.
void Config::PretendPath(const std::string& path) {
  path_ = path;
  persist_path_ = internal::Dir(path);
}

std::string Config::JoinPath(std::string_view path) const {
  return mfilepath::JoinPath(persist_path_, path);
}

}  // namespace vellicor::config
