// The dashboard's accounts and address: dashboard list|password|remove|url and the older hidden
// tool adminpw and tool dashboard.
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/account_commands.h"
#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "internal/config/config.h"
#include "pkg/mctx/context.h"
#include "pkg/mhttp/client.h"
#include "pkg/mjson/writer.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::cmd {

namespace {

using cli::OptionDecl;
using cli::OptionKind;

// Each probe of `dashboard url` gives up after this long; the default client sets no limit.
constexpr mctx::Duration kProbeTimeout = std::chrono::seconds(5);

// Every account command here takes its path from this function, so that list, password, remove and
// adminpw work on the same file.
std::string DashboardFile(const cli::Command& c) {
  return mfilepath::JoinPath(PersistOption(c), product::DefaultDashboardAccountFileName());
}

// Sets the password of `name`'s dashboard account, adding the account when there is none.
int SetDashboardPassword(cli::Command& c, std::string_view empty_message) {
  if (c.Args.size() != 1) return 1;
  const std::string& name = c.Args[0];
  // An empty name, as from an unset shell variable in quotes, gets its own message and status 2,
  // apart from the status 1 for a wrong number of arguments.
  if (name.empty()) {
    PrintErr(empty_message);
    return 2;
  }
  std::string password = c.Text("--password");
  // An empty --password counts as not given and leads to the prompt. The prompt refuses an empty
  // entry and ends the process when the two entries differ, so no empty password gets past this
  // point.
  if (password.empty()) {
    password = promptPassword(/*twice=*/true, "give it with the --password option instead");
  }
  const std::string path = DashboardFile(c);
  // The accounts are read after the prompt, not before, so the time a user takes to type does not
  // widen the gap between reading the file and writing it back.
  localaccounts::Accounts accounts = ReadAccountsOrExit(path);
  SetPasswordAndWrite(accounts, path, name, password);
  return 0;
}

int DashboardList(cli::Command& c) {
  if (!c.Args.empty()) return 1;
  const localaccounts::Accounts accounts = ReadAccountsOrExit(DashboardFile(c));
  std::string out;
  for (const auto& [login, account] : accounts.all()) {
    // The separator goes before each login but the first, and the last newline is added at the
    // print. Logins a and b give "a\nb\n"; with no accounts a single newline is printed.
    if (!out.empty()) out += "\n";
    out += login;
  }
  PrintOut(out + "\n");
  return 0;
}

int DashboardPassword(cli::Command& c) {
  return SetDashboardPassword(c, "Account value is empty. Please provide one\n");
}

// Does the same as DashboardPassword; only the message for an empty name differs.
int AdminPassword(cli::Command& c) {
  return SetDashboardPassword(c, "login is empty. Please provide one\n");
}

int DashboardRemove(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  if (c.Args[0].empty()) {
    PrintErr("Account value is empty. Please provide one\n");
    return 2;
  }
  const std::string path = DashboardFile(c);
  localaccounts::Accounts accounts = ReadAccountsOrExit(path);
  // Nothing here checks that the account exists. The file is written back either way, and the
  // command returns 0 as long as that write succeeds.
  accounts.Remove(c.Args[0]);
  errexit(accounts.Write(path));
  return 0;
}

int ToolDashboard(cli::Command& c) {
  if (!c.Args.empty()) return 1;
  auto cfg = config::GetConfigAs(PersistOption(c), product::DefaultFileName(), /*dry_run=*/false);
  if (!cfg) errexit(cfg.error());
  // Prints the first calculated URL without trying it, unlike DashboardURL. front() relies on the
  // list holding at least one entry.
  PrintOut(cfg->DashboardURLs(0).front() + "\n");
  return 0;
}

// True when something answers at `url`: any HTTP reply, or a refusal of its certificate (a
// dashboard with a self-signed certificate is still there).
bool Reachable(mhttp::Client& client, const std::string& url) {
  auto req = mhttp::NewRequest("GET", url, nullptr);
  if (!req) return false;
  // The limit is made anew for each call, so every URL gets its full five seconds; three silent
  // URLs can hold the command for about fifteen.
  auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), kProbeTimeout);
  req->ctx = ctx;
  auto resp = client.Do(std::move(*req));
  bool reachable = true;
  // The status code is not looked at: a 404 or a 500 also proves that a server is there. The body
  // is closed unread.
  if (resp) {
    if (resp->body) resp->body->Close();
  } else {
    // The refusal is recognized by the word "certificate" in the error text, so this depends on
    // how the HTTP client words its errors. Timeouts and refused connections lack the word and
    // count as unreachable.
    reachable = resp.error().Text().find("certificate") != std::string::npos;
  }
  cancel();
  return reachable;
}

int DashboardURL(cli::Command& c) {
  if (!c.Args.empty()) return 1;
  auto cfg = config::GetConfigAs(PersistOption(c), product::DefaultFileName(), /*dry_run=*/true);
  if (!cfg) errexit(cfg.error());
  const std::vector<std::string> urls = cfg->DashboardURLs(0);
  auto client = DefaultHttpClient();
  // The list's size stands for "none answered". The loop stops at the first URL that does: if only
  // the second of three answers, found goes from 3 to 1 and the third is not tried.
  size_t found = urls.size();
  for (size_t i = 0; i < urls.size() && found == urls.size(); ++i) {
    if (Reachable(*client, urls[i])) found = i;
  }
  std::string text, message;
  std::vector<std::string> listed;
  // The first URL is the preferred one, so when it answers there is nothing to explain and message
  // stays empty.
  if (found == 0) {
    text = urls[0] + "\n";
    listed = {urls[0]};
  } else if (found < urls.size()) {
    // A later URL answered. The user is told the normal address too, and an https URL adds a hint
    // about the certificate, because Reachable also accepts addresses whose certificate was
    // refused.
    const std::string& url = urls[found];
    message = fmt::format(
        "The URL would normally be {} but that doesn't seem to be resolving right now; usually "
        "this is just a DNS propagation delay and should resolve itself after a few minutes.\nThe "
        "following URL may be used{} {}",
        urls[0],
        url.starts_with("https")
            ? ", but you may have to temporarily grant a certificate exception:"
            : ":",
        url);
    text = message + "\n";
    listed = {url};
  } else {
    // The plain text carries the URLs itself, while the JSON message leaves them to the URLs
    // array.
    text = "Could not connect, but the possible dashboard URLs were calculated as:\n";
    for (const auto& u : urls) text += u + "\n";
    message = "Could not connect, but here are the calculated possible dashboard URLs.";
    listed = urls;
  }
  // Both forms return 0 even when nothing answered, so a script has to read the output to learn
  // that.
  if (!c.Bool("--json")) {
    PrintOut(text);
    return 0;
  }
  mjson::Writer w;
  w.BeginObject();
  // The key is left out, not written empty, when the first URL answered.
  if (!message.empty()) w.Key("Message").String(message);
  w.Key("URLs").BeginArray();
  for (const auto& u : listed) w.String(u);
  w.EndArray().EndObject();
  PrintOut(w.Take() + "\n");
  return 0;
}

// Shared by dashboard password and tool adminpw, since both end in SetDashboardPassword, which
// reads the option by this name.
const OptionDecl kPasswordOption{{"--password"},
                                 OptionKind::kText,
                                 "Uses the string as the password rather than prompting for it.",
                                 {}};

}  // namespace

// Fills the visible dashboard group, then adds two hidden commands to the tool group, which
// RegisterConfigCommands uses as well; command names in that group must therefore differ across
// both functions.
void RegisterDashboardCommands(cli::Command& root) {
  cli::Command& dashboard = Group(root, "dashboard");
  dashboard.Help = ClientHelp("<subcommand> [args]...",
                              "The dashboard subcommand contains tools related to the built-in "
                              "dashboard\nwebsite for the vellicor.");
  dashboard.Add(NewCommand("list", "List dashboard accounts.",
                           ClientHelp("", "Lists stored dashboard accounts."), DashboardList,
                           PersistOptions()));
  dashboard.Add(NewCommand(
      "password", "Set the password for a dashboard account.",
      ClientHelp("<account>",
                 "Sets the password for a dashboard account, creating the account if it does "
                 "not\nalready exist.\n\nThis will prompt for the password, hiding the input.  \n"
                 "You may also use the --password option to include the password on the "
                 "command\nline, though this is less secure (shows in process list, command line "
                 "history,\netc.)"),
      DashboardPassword, With(PersistOptions(), {kPasswordOption})));
  dashboard.Add(NewCommand("remove", "Remove a dashboard account.",
                           ClientHelp("<account>", "Removes the dashboard account, if it exists."),
                           DashboardRemove, PersistOptions()));
  dashboard.Add(
      NewCommand("url", "Get the url for the built-in dashboard.",
                 ClientHelp("", "Returns the URL for the built-in dashboard."), DashboardURL,
                 With(PersistOptions(),
                      {Flag("--json", "Output details as JSON objects rather than plain text.")})));

  cli::Command& tool = Group(root, "tool");
  tool.Add(NewCommand("dashboard", "Get the url for the built-in dashboard.",
                      ClientHelp("", "Returns the URL for the built-in dashboard."), ToolDashboard,
                      PersistOptions()),
           /*hidden=*/true);
  // Must carry kPasswordOption like dashboard password does, because the shared handler asks for
  // --password whichever command was called.
  tool.Add(NewCommand("adminpw", "Set webui admin password.",
                      ClientHelp("<username>",
                                 "Prompt for the Web UI admin password given the "
                                 "username."),
                      AdminPassword, With(PersistOptions(), {kPasswordOption})),
           /*hidden=*/true);
}

}  // namespace vellicor::cmd
