// The commands that read, change and explain the settings file without running the agent, and
// the support report.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "internal/config/config.h"
#include "internal/config/help.h"
#include "pkg/mbase64/base64.h"
#include "pkg/merrors/error.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mio/io.h"
#include "product/product.h"

namespace vellicor::cmd {

namespace {

using cli::OptionDecl;
using cli::OptionKind;

// Standard output as a writer; every write is flushed so that its failure is seen.
class StdoutWriter : public mio::Writer {
 public:
  merrors::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // A short count and a failed flush are treated alike, so the caller gets either the full size
    // or an error, never a partial count.
    if (std::fwrite(buf.data(), 1, buf.size(), stdout) != buf.size() || std::fflush(stdout) != 0) {
      return merrors::Fail(merrors::SysError("write", "/dev/stdout", errno));
    }
    return buf.size();
  }
};

// Does not return when the write fails: errexit prints the error and ends the process with status
// 1, so callers go on as if the text was written.
void WriteOut(std::string_view text) {
  StdoutWriter out;
  auto n = out.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!n) errexit(n.error());
}

// Joins the words from index `from` to the end. With words {"AgentName", "my", "studio"}, from 1
// and a space, the result is "my studio"; a `from` at or past the end gives an empty string.
std::string JoinWords(const std::vector<std::string>& words, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += sep;
    out += words[i];
  }
  return out;
}

// An empty value is written as one zero byte, so that the encoded text is never empty.
std::string Base64Value(const std::string& value) {
  return mbase64::EncodeStd(value.empty() ? std::string(1, '\0') : value);
}

// The settings file of the persist directory, with the bin, log and runtime directories made.
merrors::Result<config::Config> Load(const cli::Command& c) {
  return config::GetConfigAs(PersistOption(c), product::DefaultFileName(), /*dry_run=*/false);
}

// Callers get a loaded record or do not get control back. The prefix lets a command put its own
// words before the error, and an empty prefix leaves the error untouched.
config::Config LoadOrExit(const cli::Command& c, std::string_view error_prefix) {
  auto cfg = Load(c);
  if (!cfg) {
    // The prefixed error keeps the first one as its cause, so the added text does not replace it.
    errexit(error_prefix.empty()
                ? cfg.error()
                : merrors::WithCause(std::string(error_prefix) + cfg.error().Text(), cfg.error()));
  }
  // Reached only with a value, since errexit has ended the process for a failed load.
  return std::move(*cfg);
}

// The record the get commands read: the file's, or the built-in defaults when the persist
// directory is missing and `--ignore-missing` is given.
config::Config LoadForGet(const cli::Command& c) {
  auto cfg = Load(c);
  if (cfg) return std::move(*cfg);
  // Only a "does not exist" error is forgiven. Every other load error still ends the command, even
  // with --ignore-missing, so a real problem is not hidden behind default values.
  if (c.Bool("--ignore-missing") && merrors::Is(cfg.error(), merrors::ErrNotExist)) {
    return config::DefaultConfig().Clone();
  }
  errexit(merrors::WithCause("GetConfig error: " + cfg.error().Text(), cfg.error()));
  // Here for the compiler: errexit comes back only for an empty error, and the error is set on
  // this path.
  return {};
}

// The value of a setting for the older get command, which knows only the settings themselves.
merrors::Result<std::string> getConfigValue(const config::Config& cfg, std::string_view name) {
  // The name must be in the settings list before the record is asked for it. Any other name fails
  // here, which is also how "persist" gets to the fallback in Values if no setting is called that.
  for (const config::Setting& s : config::Settings()) {
    if (s.name == name) return cfg.StringValueOfField(name);
  }
  return merrors::Fail(merrors::New("config value is invalid"));
}

using Lookup = merrors::Result<std::string> (*)(const config::Config&, std::string_view);

// Wraps the member function in a plain function, so that it fits the Lookup pointer type and can
// be passed to Values beside getConfigValue.
merrors::Result<std::string> StringValueOfField(const config::Config& cfg, std::string_view name) {
  return cfg.StringValueOfField(name);
}

// The value of every argument, in order, each base64-encoded when `base64_option` is on. The name
// "persist", when no field has it, gives the --persist value as it was typed. Every value is found
// before any is written, so one bad name prints nothing.
std::vector<std::string> Values(const cli::Command& c, const config::Config& cfg, Lookup lookup,
                                std::string_view base64_option) {
  std::vector<std::string> values;
  for (const std::string& name : c.Args) {
    // The lookup comes first, so a real field named "persist" would win over the special case
    // below.
    auto value = lookup(cfg, name);
    std::string text;
    if (value) {
      text = std::move(*value);
    } else if (name == "persist") {
      text = c.Text("--persist");
    } else {
      // Ends the process in the middle of the loop, which is harmless to the output because the
      // callers write only after Values has returned.
      errexit(value.error());
    }
    // The option's name is a parameter because the two commands spell it differently: --base64 for
    // config get, --encodeBase64 for tool config-get.
    if (c.Bool(base64_option)) text = Base64Value(text);
    values.push_back(std::move(text));
  }
  return values;
}

int ConfigGet(cli::Command& c) {
  if (c.Args.empty()) return 1;
  // With --default the settings file is not loaded at all, so a missing or broken one cannot fail
  // the command.
  const config::Config cfg = c.Bool("--default") ? config::DefaultConfig().Clone() : LoadForGet(c);
  std::vector<std::string> entries = Values(c, cfg, StringValueOfField, "--base64");
  if (c.Bool("--names")) {
    // Values returns one entry per argument in the same order, so index i pairs a name with its
    // value. The name is added after any encoding and stays readable: CacheMaxPending with the
    // value -1 becomes "CacheMaxPending -1".
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = c.Args[i] + " " + entries[i];
  }
  // On unless the user turns it off, because the flag is registered with "true" as its default.
  // Values a and b come out as "a\nb\n" here, and as "a b" with no final newline in the other
  // branch.
  if (c.Bool("--new-lines")) {
    WriteOut(JoinWords(entries, 0, "\n") + "\n");
  } else {
    WriteOut(JoinWords(entries, 0, " "));
  }
  return 0;
}

int ToolConfigGet(cli::Command& c) {
  if (c.Args.empty()) return 1;
  config::Config cfg;
  if (c.Bool("--default")) {
    cfg = config::DefaultConfig().Clone();
    // The defaults are normalized here but not in ConfigGet, so the two commands can give
    // different text for the same name under --default.
    cfg.Normalize();
  } else {
    cfg = LoadForGet(c);
  }
  // Always one line without a newline at its end. A value that holds spaces cannot be told from
  // several values unless --encodeBase64 is given.
  WriteOut(JoinWords(Values(c, cfg, getConfigValue, "--encodeBase64"), 0, " "));
  return 0;
}

// Assigns `value` to the setting `name` and saves; nothing is saved when the value is refused.
int SetAndSave(const cli::Command& c, const std::string& name, const std::string& value) {
  config::Config cfg = LoadOrExit(c, "");
  // errexit returns at once when there is no error, so the save below is reached only after the
  // value was accepted.
  errexit(cfg.CLISet(name, value));
  // Saves to the path the loaded record carries, not to one worked out again from the options.
  errexit(cfg.SaveAs(cfg.Path()));
  return 0;
}

int ConfigSet(cli::Command& c) {
  if (c.Args.size() < 2) return 1;
  // The words after the name form one value, so a text with spaces needs no quotes: the arguments
  // AgentName, my, studio set AgentName to "my studio". Runs of spaces between unquoted words
  // shrink to one, since the shell has already split them.
  return SetAndSave(c, c.Args[0], JoinWords(c.Args, 1, " "));
}

int ToolConfigSet(cli::Command& c) {
  // Stricter than ConfigSet: exactly one value word is taken, so a value with spaces must be
  // quoted by the caller.
  if (c.Args.size() != 2) return 1;
  return SetAndSave(c, c.Args[0], c.Args[1]);
}

int ConfigHelp(cli::Command& c) {
  // The record is dropped, but the call still matters: a settings file that cannot be loaded ends
  // the command here, before any help is written.
  LoadOrExit(c, "");
  StdoutWriter out;
  // Passes the field names on as typed; a failure, such as a failed write to standard output, ends
  // the process with status 1.
  errexit(config::Help(out, c.Args));
  return 0;
}

int ToolConfigHelp(cli::Command& c) {
  // Takes no field names, unlike ConfigHelp, and calls Help without a list.
  if (!c.Args.empty()) return 1;
  LoadOrExit(c, "");
  StdoutWriter out;
  errexit(config::Help(out));
  return 0;
}

int ToolDiagEnable(cli::Command& c) {
  if (c.Args.empty()) return 1;
  config::Config cfg = LoadOrExit(c, "GetConfig error: ");
  // Anything but a word for true opts out; no text is refused.
  cfg.PLEXONOptIn = cli::ParseBool(c.Args[0]).value_or(false);
  // The save error is reworded but kept as the cause.
  if (merrors::Error err = cfg.SaveAs(cfg.Path())) {
    errexit(merrors::WithCause("Failed to save config file: " + err.Text(), err));
  }
  // Printed only after the save went through, since a failed one has already ended the process.
  WriteOut("Config updated.\n");
  return 0;
}

int SupportReport(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  // A dry run, unlike Load, because the directory may turn out not to be an installation and
  // should not be given new directories by a mere report.
  auto cfg = config::GetConfigAs(PersistOption(c), product::DefaultFileName(), /*dry_run=*/true);
  if (!cfg) errexit(cfg.error());
  // Refuses before the report is started, so a wrong --persist leaves no archive behind.
  if (cfg->IsNew()) {
    errexit(
        merrors::Errorf("the persist directory of {} does not seem to be an vellicor "
                        "installation [missing orvix-vellicor.cfg]",
                        mfmt::Quote(c.Text("--persist"))));
  }
  errexit(cfg->SupportReport(c.Args[0]));
  return 0;
}

const char* const kConfigGetHelp = R"(
{{.Command}} <config_value_name> [config_value_name] ...

Outputs the value for each config_value_name, retrieved from the
orvix-vellicor.cfg file stored in the --persist directory, or the current
working directory by default.

You may also use the --default option to output the default value for a
configuration item, ignoring any existing config file.

There is one special case name, "persist", that is not stored on the
orvix-vellicor.cfg file but is available to output the directory where the
orvix-vellicor.cfg is (or would be) located.
)";

// The paragraph on minus signs describes what NumbersAreArgs does for this command. That flag is
// set in RegisterConfigCommands, so the text and the flag have to change together.
const char* const kConfigSetHelp = R"(
{{.Command}} <name> <value>

Updates the value of a configuration item to the value given.  
For example: {{.Command}} CacheNoAccessTimes true  

A value that starts with a minus sign and a digit, such as a negative number
or duration, is taken as the value:

    {{.Command}} CacheMaxPending -1

Any other value that starts with a minus sign needs the Unix standard
double-dash syntax to tell the command line parser you will have no further
options:

    {{.Command}} AgentName -- -studio-
)";

const char* const kConfigHelpHelp = R"(
{{.Command}} [field-name] ...

Returns detailed information about the configuration fields named, or all
fields if none were named.
)";

const char* const kToolConfigGetHelp = R"(
{{.Command}} <config_value_name> [<config_value_name>...]

Returns the value(s) for configuration(s) <config_value_name> provided in the config file.  
If <persist> path is not provided, it will find configuration file in the current directory.  
If the config file does not exist or <default> flag is provided, the default configuration will be used.  
)";

const char* const kToolConfigSetHelp = R"(
{{.Command}} <name> <value>

Updates the value of a configuration item to the value given.  
For example: config-set CacheNoAccessTimes true  
)";

const char* const kToolConfigHelpHelp = R"(
{{.Command}}

Returns detailed information about the configuration fields.
)";

const char* const kToolDiagEnableHelp = R"(
{{.Command}} tool diag-enable <T/F>

Opt in/out of sending diagnostics to Orvix
)";

const char* const kSupportReportHelp = R"(
{{.Command}} <filename.zip>

Gather information for a report to Orvix Support.

This will create the <filename.zip> as a zip archive file to send to Orvix
Support. This file will contain:

* The orvix-vellicor.cfg with sensitive fields redacted.
* The last ten megabytes of the orvix-vellicor.log and orvix-vellicor.run.log files.
* The orvix-vellicor.metrics file (contains a snapshot of the http /metrics endpoint).
)";

}  // namespace

// Adds the visible config group, its older hidden counterparts under tool, and support-report
// directly under the root. The option names given here must match, letter for letter, the ones the
// handlers ask for with c.Bool.
void RegisterConfigCommands(cli::Command& root) {
  cli::Command& group = Group(root, "config");
  group.Add(NewCommand(
      "get", "Get configuration values.", kConfigGetHelp, ConfigGet,
      With(PersistOptions(),
           {Flag("--default",
                 "Output default values instead of what is stored in the configuration file."),
            Flag("--base64", "Base64 encode each value."),
            Flag("--ignore-missing",
                 "Ignore a missing orvix-vellicor.cfg file or persist directory."),
            Flag("--new-lines",
                 "Output a new line after each value; use --no-new-lines to suppress.", "true"),
            Flag("--names", "Output each field name as well as its value.")})));
  // NumbersAreArgs is set on the command that Add hands back. It lets "CacheMaxPending -1" reach
  // ConfigSet as two arguments instead of -1 being read as an option.
  group
      .Add(NewCommand("set", "Set configuration values.", kConfigSetHelp, ConfigSet,
                      PersistOptions()))
      .NumbersAreArgs = true;
  group.Add(NewCommand("help", "Output detailed information about config fields.", kConfigHelpHelp,
                       ConfigHelp, PersistOptions()));

  cli::Command& tool = Group(root, "tool");
  tool.Add(
      NewCommand("config-get",
                 "Get the configuration value from provided config file or the default one.",
                 kToolConfigGetHelp, ToolConfigGet,
                 With(PersistOptions(),
                      {Flag("--default", "Use default values for configuration instead."),
                       Flag("--encodeBase64", "Enable base64 encoding for values."),
                       Flag("--ignore-missing",
                            "Ignore any errors about a missing config or persist directory.")})),
      /*hidden=*/true);
  // Needs NumbersAreArgs for the same reason as config set: without it a negative value would not
  // arrive as the second argument ToolConfigSet insists on.
  tool.Add(NewCommand("config-set", "Set a configuration value.", kToolConfigSetHelp, ToolConfigSet,
                      PersistOptions()),
           /*hidden=*/true)
      .NumbersAreArgs = true;
  tool.Add(NewCommand("config-help", "Output detailed information about the config fields.",
                      kToolConfigHelpHelp, ToolConfigHelp, PersistOptions()),
           /*hidden=*/true);
  tool.Add(NewCommand("diag-enable", "Enable or disable sending diagnostics to Orvix.",
                      kToolDiagEnableHelp, ToolDiagEnable, PersistOptions()),
           /*hidden=*/true);

  root.Add(NewCommand("support-report", "Gather information for a report to Orvix Support.",
                      kSupportReportHelp, SupportReport, PersistOptions()));
}

}  // namespace vellicor::cmd
