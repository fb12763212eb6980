// Local accounts: logins kept by the agent itself, each with a bcrypt password hash, an admin
// flag and a rank, and the files that hold them (the dashboard accounts file and, in test
// builds, accounts.cfg; callers choose the file).
//
// File form: one compact JSON object by login, logins in ascending byte order, each value
// {"Login":..,"PasswordBcrypt":<standard base64 of the hash text>,"Admin":..,"Rank":..}, then a
// newline. `Write` replaces the file in one rename of a fully written and flushed hidden
// temporary file beside it, so readers see the old or the whole new file, also after a power cut.
//
// An Accounts set is a plain value, not guarded: each caller reads its own copy, changes it and
// writes it back; of two writers of one file the later rename wins whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/auth/keys.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace vellicor::localaccounts {

using merrors::Error;
using merrors::Result;

// bcrypt cost of new hashes; hashes of any cost verify.
inline constexpr int kBcryptCost = 4;

// A rank as given by a person: a whole number from 0 to 255, refused otherwise (never wrapped to
// eight bits) with "rank <n> is out of range: a rank is a whole number from 0 to 255".
Result<uint8_t> RankOf(int64_t rank);

struct Account {
  std::string Login;
  std::string PasswordBcrypt;  // the bcrypt hash text ("$2a$04$..."), kept as bytes
  bool Admin = false;
  uint8_t Rank = 0;

  // Replaces the hash with a fresh one of `password` (cost kBcryptCost; bytes past the 72nd do
  // not count). On error the hash stays as it was.
  Error SetPassword(std::string_view password);
  // Nil when `password` matches the hash; an error for a mismatch or a malformed hash.
  Error CheckPassword(std::string_view password) const;
  // An agent token: {"exp":<expires, whole seconds>,"login":Login,"admin":false,"rank":Rank},
  // RS256 with an RSA private key, ES256 with a P-256 one. Any other key, none included, gives
  // "unable to generate NewJWT from %T" with the key's type name.
  Result<std::string> NewJWT(const auth::Key& private_key, const mtime::Time& expires) const;

  bool operator==(const Account&) const = default;
};

// The work of CheckPassword for a login that has no account: one bcrypt run of `password`
// against a fixed hash of the cost that `like` (a stored hash) names, kBcryptCost when it names
// none. Always an error. Checking an unknown login so costs what checking a known one does, and
// the time of a refusal does not tell which logins exist.
Error CheckPasswordOfNoAccount(std::string_view password, std::string_view like = {});

// The bcrypt comparisons that CheckPassword and CheckPasswordOfNoAccount have made in this
// process.
uint64_t PasswordComparisons();

class Accounts {
 public:
  using Map = std::map<std::string, Account, std::less<>>;

  // The account of `login`, added with only Login set when there is none.
  Account& GetOrAdd(std::string_view login);
  // GetOrAdd, then stores `password_bcrypt` as the hash.
  Account& Set(std::string_view login, std::string password_bcrypt);
  // Deletes the account; a missing login is no error.
  void Remove(std::string_view login);
  // The account of `login`, or null.
  const Account* Find(std::string_view login) const;

  // Stores the set at `path` (see the file comment). A failed Write leaves the old file as it
  // was and no temporary file behind.
  Error Write(const std::string& path) const;

  const Map& all() const { return accounts_; }
  size_t size() const { return accounts_.size(); }
  bool empty() const { return accounts_.empty(); }
  bool operator==(const Accounts&) const = default;

 private:
  Map accounts_;
};

// The set stored at `path`. A missing file is an empty set and no error; a file that cannot be
// opened or decoded gives that error and no set. Members missing from an account take their
// zero values; member names match in any letter case.
Result<Accounts> ReadAccounts(const std::string& path);

// The file text of `accounts`, as Write stores it.
std::string Encode(const Accounts& accounts);

}  // namespace vellicor::localaccounts
