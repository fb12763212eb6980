// The local accounts of test builds, kept in accounts.cfg in the working directory:
// tool local-account add|list|password|remove. Also the account-file steps the dashboard
// commands share.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/account_commands.h"
#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mfmt/utf8.h"
#include "product/product.h"

namespace vellicor::cmd {

localaccounts::Accounts ReadAccountsOrExit(const std::string& path) {
  auto accounts = localaccounts::ReadAccounts(path);
  if (!accounts) errexit(accounts.error());
  return std::move(*accounts);
}

// Shared by Add and Password. An error from SetPassword ends the program before Write, so the file
// keeps its old content. A login that is not there yet is created, which is why Password calls
// MustHave first: otherwise a mistyped login would become a new account.
void SetPasswordAndWrite(localaccounts::Accounts& accounts, const std::string& path,
                         std::string_view login, std::string_view password,
                         const std::function<void(localaccounts::Account&)>& change) {
  localaccounts::Account& account = accounts.GetOrAdd(login);
  errexit(account.SetPassword(password));
  // Password passes no change, so the account's Admin and Rank stay as they were; calling an empty
  // std::function would throw.
  if (change) change(account);
  errexit(accounts.Write(path));
}

// Ends the program with the quoted login in the message, so callers can go on as if the account
// exists.
void MustHave(const localaccounts::Accounts& accounts, std::string_view login) {
  if (accounts.Find(login) == nullptr) {
    errexit(merrors::Errorf("no such account {}", mfmt::Quote(login)));
  }
}

namespace {

constexpr const char* kAccountsFile = "accounts.cfg";

// Counts decoded characters instead of bytes, so "é" in UTF-8 is 1 and not 2. The loop ends only
// because each decode of a non-empty text takes at least one byte.
size_t Characters(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(mfmt::DecodeRune(s).size);
    ++n;
  }
  return n;
}

enum class Align { kLeft, kCentre, kRight };

// The rows as aligned columns: each as wide as its widest cell in characters, one blank between
// columns, no blanks at the end of a row.
std::string Table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<Align>& align) {
  // There is one width for each entry of align, so no row may have more cells than align has
  // entries.
  std::vector<size_t> width(align.size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], Characters(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // This cannot wrap below zero, as the width is the largest count found in the column.
      const size_t free = width[i] - Characters(row[i]);
      // In List, "true" in the 5 wide Admin column leaves free = 1, and 1 / 2 = 0 puts the odd
      // blank on the right. Rank "7" under the 4 wide header has free = 3, all of it on the left.
      const size_t left = align[i] == Align::kRight    ? free
                          : align[i] == Align::kCentre ? free / 2
                                                       : 0;
      if (i > 0) line += ' ';
      line += std::string(left, ' ') + row[i] + std::string(free - left, ' ');
    }
    // For "ab  " the last non-blank is at 1, so erasing starts at 2. A line of blanks alone gives
    // npos, and npos + 1 wraps to 0, which empties it.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

int Add(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  const bool admin = c.Bool("--admin");
  // Checked before the password is asked for, so a refused rank costs no typing.
  auto rank = localaccounts::RankOf(c.Int("--rank"));
  if (!rank) errexit(rank.error());
  // Read before the prompt as well, so a file that cannot be read is reported before anything is
  // typed.
  localaccounts::Accounts accounts = ReadAccountsOrExit(kAccountsFile);
  SetPasswordAndWrite(accounts, kAccountsFile, c.Args[0], promptPassword(/*twice=*/true),
                      [&](localaccounts::Account& a) {
                        // Both fields are set from the options on every add. Adding an existing
                        // login again without --admin therefore takes the privilege away, and
                        // without --rank puts the rank back to 0.
                        a.Admin = admin;
                        a.Rank = *rank;
                      });
  return 0;
}

int List(cli::Command& c) {
  if (!c.Args.empty()) return 1;
  const localaccounts::Accounts accounts = ReadAccountsOrExit(kAccountsFile);
  // The titles and dashes are ordinary rows to Table, so they count towards the widths: a column
  // is never narrower than its title.
  std::vector<std::vector<std::string>> rows = {{"Login", "Admin", "Rank"},
                                                {"-----", "-----", "----"}};
  for (const auto& [login, a] : accounts.all()) {
    rows.push_back({login, a.Admin ? "true" : "false", std::to_string(a.Rank)});
  }
  PrintOut(Table(rows, {Align::kLeft, Align::kCentre, Align::kRight}));
  return 0;
}

int Password(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  localaccounts::Accounts accounts = ReadAccountsOrExit(kAccountsFile);
  // Checked before the prompt, so an unknown login costs no typing.
  MustHave(accounts, c.Args[0]);
  SetPasswordAndWrite(accounts, kAccountsFile, c.Args[0], promptPassword(/*twice=*/true));
  return 0;
}

int Remove(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  localaccounts::Accounts accounts = ReadAccountsOrExit(kAccountsFile);
  // Makes an unknown login an error instead of a rewrite of the file that removes nothing.
  MustHave(accounts, c.Args[0]);
  accounts.Remove(c.Args[0]);
  errexit(accounts.Write(kAccountsFile));
  return 0;
}

}  // namespace

void RegisterLocalAccountCommands(cli::Command& root) {
  if (!product::TestBuild()) return;
  // The lookup with at does not create the entry, so the "local-account" command must already be
  // in the tool group when this runs in a test build.
  cli::Command& group = *Group(root, "tool").Subcommands.at("local-account");
  group.Help = ClientHelp(
      "<subcommand> [args]...",
      "THIS FEATURE IS FOR INTERNAL ORVIX TEST BUILDS.\n\nManage local accounts. Local accounts "
      "are accounts stored in accounts.cfg on\nthe local machine where the vellicor is running. "
      "These accounts can be used\nwith the KELPV2 (Kelp Database Version 2) protocol, also known "
      "as the\nVellicor Protobuf Protocol or Kelpway Protocol. These local accounts\ncan be useful "
      "when running the vellicor in \"disconnected mode\", meaning it\nis not managed upstream by "
      "Orvix.");
  group.Add(
      NewCommand("add", "Add an account.",
                 ClientHelp("<login>", "Add an account to the local accounts list."), Add,
                 {Flag("--admin", "Grant account admin privileges."),
                  {{"--rank"},
                   cli::OptionKind::kInt,
                   "Rank of account; determines who's values can overwrite other's values, etc.",
                   {"0"}}}));
  // List, Password and Remove declare no options of their own; they work on the same fixed file as
  // Add.
  group.Add(NewCommand("list", "List configured accounts.",
                       ClientHelp("", "List configured accounts."), List, {}));
  group.Add(NewCommand("password", "Update an account password.",
                       ClientHelp("<login>", "Update the password for a local account."), Password,
                       {}));
  group.Add(NewCommand("remove", "Remove an account.",
                       ClientHelp("<login>", "Remove an account from the local accounts list."),
                       Remove, {}));
}

}  // namespace vellicor::cmd
