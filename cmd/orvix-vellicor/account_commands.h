// What the dashboard and local-account commands share: reading and changing an accounts file,
// every failure fatal, the file replaced only by Write's final rename.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/localaccounts/accounts.h"

namespace vellicor::cmd {

// The accounts stored at `path` (none when the file is missing); any other failure, a file that
// is not JSON included, goes to errexit.
localaccounts::Accounts ReadAccountsOrExit(const std::string& path);

// Sets the password of `login` in `accounts` (adding the account when there is none), then
// `change` on the account, and writes the set to `path`. Failures go to errexit and leave the
// file as it was.
void SetPasswordAndWrite(localaccounts::Accounts& accounts, const std::string& path,
                         std::string_view login, std::string_view password,
                         const std::function<void(localaccounts::Account&)>& change = {});

// errexit with "no such account %q" when `accounts` has no `login`.
void MustHave(const localaccounts::Accounts& accounts, std::string_view login);

}  // namespace vellicor::cmd
