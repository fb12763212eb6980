/*
 * Keeps a set of logins in memory, turns it into a JSON file and back, and makes bcrypt hashes and
 * signed tokens for single accounts. ReadAccounts loads the text and hands each member to
 * DecodeAccount; callers change the set through GetOrAdd, Set or Remove, and Write sends it
 * through Encode and TempFile to the target path. Password checks, for known and unknown logins
 * alike, hash through BcryptHash, which also feeds a process-wide counter. Apart from that counter
 * the functions share no changing state.
 */
#include "internal/localaccounts/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "internal/auth/jwt.h"
#include "internal/localaccounts/claims.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mjson/writer.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::localaccounts {

namespace {

// crypt_r keeps its whole state in this record (tens of KiB), so it lives on the heap.
std::unique_ptr<crypt_data> NewCryptData() {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data;
}

// The base64 text of a byte member (PasswordBcrypt): the standard alphabet, padded, line breaks
// passed over.
constexpr mbase64::DecodeOptions kHashText{.skip_line_breaks = true, .padding_required = true};

// crypt() stops at the first NUL; a password holding one would be checked as its prefix.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Relaxed order is enough for this counter, as no other data is published through it.
std::atomic<uint64_t> comparisons{0};

// The hash of `password` (its first 72 bytes: bcrypt reads no more) with the cost and salt of
// `setting`; none when crypt refuses the setting. Counted as one comparison.
std::optional<std::string> BcryptHash(std::string_view password, const char* setting) {
  // Counted before crypt runs, so a setting that crypt refuses still adds one.
  comparisons.fetch_add(1, std::memory_order_relaxed);
  const std::string key(password.substr(0, 72));
  auto data = NewCryptData();
  const char* hash = crypt_r(key.c_str(), setting, data.get());
  // A refusal shows as null or as a text starting with '*', and neither may pass for a hash.
  if (hash == nullptr || hash[0] == '*') return std::nullopt;
  // `hash` points into `data`, which is freed on return, so the text is copied out.
  return std::string(hash);
}

// The cost that the bcrypt hash text `hash` names ("$2a$10$..."), kBcryptCost when it names none.
int CostOf(std::string_view hash) {
  // The length test comes first because it makes the reads up to index 6 valid: "$2a$10$" has just
  // the seven characters needed, with '$' at 3 and 6.
  if (hash.size() < 7 || !hash.starts_with("$2") || hash[3] != '$' || hash[6] != '$') {
    return kBcryptCost;
  }
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return kBcryptCost;
  }
  // "10" gives 1 * 10 + 0 = 10. Two digits can also spell 99 or 03, outside bcrypt's range of 4 to
  // 31, and those fall back to kBcryptCost.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  return cost >= 4 && cost <= 31 ? cost : kBcryptCost;
}

Error TypeError(std::string_view login, std::string_view member, std::string_view want) {
  return merrors::Errorf("cannot decode account {}: {} is not {}", mfmt::Quote(login), member,
                         want);
}

// Starts from a zero account and fills in the members it meets, passing over null values and
// unknown names. The walk is in byte order of the names, so when one object holds both "Rank" and
// "rank", the latter is applied last and wins.
Result<Account> DecodeAccount(std::string_view login, const nlohmann::json& j) {
  Account a;
  if (j.is_null()) return a;
  if (!j.is_object()) return merrors::Fail(TypeError(login, "the account", "an object"));
  for (const auto& [name, v] : j.items()) {
    if (mstrings::EqualFold(name, "Login")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return merrors::Fail(TypeError(login, "Login", "a string"));
      a.Login = v.get<std::string>();
    } else if (mstrings::EqualFold(name, "PasswordBcrypt")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return merrors::Fail(TypeError(login, "PasswordBcrypt", "a string"));
      auto hash = mbase64::Decode(v.get<std::string>(), kHashText);
      if (!hash) {
        return merrors::Fail(merrors::Wrapf(
            hash.error(), "cannot decode account {}: PasswordBcrypt", mfmt::Quote(login)));
      }
      a.PasswordBcrypt = std::move(*hash);
    } else if (mstrings::EqualFold(name, "Admin")) {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return merrors::Fail(TypeError(login, "Admin", "a boolean"));
      a.Admin = v.get<bool>();
    } else if (mstrings::EqualFold(name, "Rank")) {
      if (v.is_null()) continue;
      // A float counts as whole when it has no fraction: 4.0 passes, while 1.5 truncates to 1 and
      // fails.
      const bool whole = v.is_number_integer() ||
                         (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>());
      // get<double> throws on a value that is no number, so such a value gets -1 instead and is
      // refused below.
      const double d = v.is_number() ? v.get<double>() : -1;
      if (!whole || d < 0 || d > 255) {
        return merrors::Fail(TypeError(login, "Rank", "a whole number from 0 to 255"));
      }
      // Reached only with 0 to 255; converting a double outside that range to uint8_t would be
      // undefined.
      a.Rank = static_cast<uint8_t>(d);
    }
  }
  return a;
}

// Removes the temporary file on every path but the successful rename.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    // path_ is set only between a successful Create and a successful RenameTo, so nothing but this
    // object's own leftover is unlinked.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Puts the file into the target's own directory, since rename cannot cross file systems. For the
  // base "a.json" the name is ".a.json." and 16 hex digits, two for each random byte.
  Error Create(const std::string& dir, const std::string& base) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return merrors::New("no random bytes for a name");
    std::string suffix;
    for (unsigned char c : random) suffix += fmt::format("{:02x}", c);
    std::string path = dir + "/." + base + "." + suffix;
    // O_EXCL turns an existing file of that name into an error instead of writing over it. The
    // mode 0600 moves to the target with the rename.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return merrors::SysError("open", path, errno);
    // Stored only after the open worked; set earlier, a failed open would make the destructor
    // unlink a file that this object did not create.
    path_ = std::move(path);
    return {};
  }
  // write may take fewer bytes than offered, so the loop goes on with the rest; a call interrupted
  // by a signal is repeated.
  Error WriteAll(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return merrors::SysError("write", path_, errno);
      text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Flushes the bytes to the disk, then closes.
  Error SyncAndClose() {
    if (::fsync(fd_) != 0) return merrors::SysError("sync", path_, errno);
    const int fd = fd_;
    // Given up before the close, so the destructor does not close the same number again when close
    // reports an error; another thread may own that number by then.
    fd_ = -1;
    if (::close(fd) != 0) return merrors::SysError("close", path_, errno);
    return {};
  }
  Error RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return merrors::SysError("rename " + path_, target, errno);
    }
    // The temporary name is gone after the rename, and clearing it leaves the destructor nothing
    // to unlink.
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Makes a finished rename in `dir` durable.
Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return merrors::SysError("open", dir, errno);
  Error err;
  // The error takes errno before the close below, which may change it.
  if (::fsync(fd) != 0) err = merrors::SysError("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

// Tests the full 64-bit value before narrowing; cast directly, 256 would become 0 and -1 would
// become 255.
Result<uint8_t> RankOf(int64_t rank) {
  if (rank < 0 || rank > 255) {
    return merrors::Fail(
        merrors::Errorf("rank {} is out of range: a rank is a whole number from 0 to 255", rank));
  }
  return static_cast<uint8_t>(rank);
}

Error Account::SetPassword(std::string_view password) {
  if (HasNul(password)) return merrors::New("bcrypt: password contains a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt itself, so the same password gives
  // a different hash each time.
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return merrors::SysError("bcrypt salt", "", errno);
  }
  // bcrypt reads at most 72 bytes of the key; cutting it here keeps longer passwords working.
  const std::string key(password.substr(0, 72));
  auto data = NewCryptData();
  const char* hash = crypt_r(key.c_str(), salt, data.get());
  if (hash == nullptr || hash[0] == '*') return merrors::SysError("bcrypt", "", errno);
  // Assigned only after the hashing worked, which is how a failed call keeps the old hash.
  PasswordBcrypt = hash;
  return {};
}

// Hashes `password` with the stored text as the setting, as that text carries the cost and the
// salt, and compares the two whole texts.
Error Account::CheckPassword(std::string_view password) const {
  static const Error kMismatch =
      merrors::New("bcrypt: the password does not match the stored hash");
  // crypt picks the scheme by prefix, so without this test a hash of another scheme could verify.
  // A NUL would cut the text short in c_str().
  if (!PasswordBcrypt.starts_with("$2") || HasNul(PasswordBcrypt)) {
    return merrors::New("bcrypt: the stored hash is no bcrypt hash");
  }
  if (HasNul(password)) return kMismatch;
  const std::optional<std::string> hash = BcryptHash(password, PasswordBcrypt.c_str());
  if (!hash) return merrors::New("bcrypt: malformed hash");
  const std::string_view got(*hash);
  // The sizes must agree first, since CRYPTO_memcmp reads got.size() bytes of both. Its running
  // time does not depend on where they differ.
  if (got.size() != PasswordBcrypt.size() ||
      CRYPTO_memcmp(got.data(), PasswordBcrypt.data(), got.size()) != 0) {
    return kMismatch;
  }
  return {};
}

Error CheckPasswordOfNoAccount(std::string_view password, std::string_view like) {
  static const Error kNoAccount = merrors::New("no such account");
  // As CheckPassword does: a NUL ends the check before any hashing.
  if (HasNul(password)) return kNoAccount;
  // A fixed salt: the work, not the outcome, is what matters here.
  static constexpr unsigned char kSalt[16] = {'n', 'o', ' ', 's', 'u', 'c', 'h', ' ',
                                              'a', 'c', 'c', 'o', 'u', 'n', 't', '.'};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The cost taken from `like` sets the amount of work: "$2a$10$..." gives a setting of cost 10,
  // an empty text one of kBcryptCost.
  if (crypt_gensalt_rn("$2a$", CostOf(like), reinterpret_cast<const char*>(kSalt), sizeof kSalt,
                       setting, sizeof setting) != nullptr) {
    (void)BcryptHash(password, setting);
  }
  return kNoAccount;
}

uint64_t PasswordComparisons() { return comparisons.load(std::memory_order_relaxed); }

Result<std::string> Account::NewJWT(const auth::Key& private_key,
                                    const mtime::Time& expires) const {
  if (!private_key.IsPrivate() || auth::AlgorithmFor(private_key).empty()) {
    return merrors::Fail(
        merrors::Errorf("unable to generate NewJWT from {}", private_key.TypeName()));
  }
  // Admin is deliberately absent from the copied fields: the token of an admin account says false
  // as well.
  Claims c;
  c.ExpiresAt = expires.Unix();
  c.Login = Login;
  c.Rank = Rank;
  return auth::SignJWT(c.JSON(), private_key);
}

// The reference stays valid while other logins are added or removed, because map nodes do not
// move; removing this login ends it.
Account& Accounts::GetOrAdd(std::string_view login) {
  auto it = accounts_.find(login);
  if (it == accounts_.end()) {
    it = accounts_.emplace(std::string(login), Account{}).first;
    it->second.Login = std::string(login);
  }
  return it->second;
}

Account& Accounts::Set(std::string_view login, std::string password_bcrypt) {
  Account& a = GetOrAdd(login);
  a.PasswordBcrypt = std::move(password_bcrypt);
  return a;
}

void Accounts::Remove(std::string_view login) {
  auto it = accounts_.find(login);
  if (it != accounts_.end()) accounts_.erase(it);
}

const Account* Accounts::Find(std::string_view login) const {
  auto it = accounts_.find(login);
  return it == accounts_.end() ? nullptr : &it->second;
}

// The hash goes out as base64 because it may hold bytes that are not valid JSON text.
std::string Encode(const Accounts& accounts) {
  mjson::Writer w;
  w.SortedObject(accounts.all(), [](mjson::Writer& w, const Account& a) {
    w.BeginObject()
        .Key("Login")
        .String(a.Login)
        .Key("PasswordBcrypt")
        .Bytes(a.PasswordBcrypt)
        .Key("Admin")
        .Bool(a.Admin)
        .Key("Rank")
        .Uint(a.Rank)
        .EndObject();
  });
  return w.Take() + "\n";
}

Error Accounts::Write(const std::string& path) const {
  const size_t slash = path.rfind('/');
  // "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  TempFile tmp;
  // The order carries the guarantee: the bytes are on disk before the rename makes them visible
  // under `path`. An early return runs TempFile's destructor, which removes what was written.
  if (Error err = tmp.Create(dir, base)) return err;
  if (Error err = tmp.WriteAll(Encode(*this))) return err;
  if (Error err = tmp.SyncAndClose()) return err;
  if (Error err = tmp.RenameTo(path)) return err;
  // The new file is in place; a failure to make the directory entry durable is still reported,
  // as the rename may not survive a power cut.
  return SyncDir(dir);
}

Result<Accounts> ReadAccounts(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Accounts{};
    return merrors::Fail(merrors::SysError("open", path, errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because the close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return merrors::Fail(merrors::SysError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // One JSON value is decoded; whatever follows it is not read.
  nlohmann::json j;
  try {
    // Extraction from a stream stops after the first value, where parsing the string directly
    // would refuse trailing text. An empty text throws and so becomes a decode error.
    std::istringstream in(text);
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return merrors::Fail(merrors::Errorf("unable to decode {}: {}", mfmt::Quote(path), e.what()));
  }
  Accounts out;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return merrors::Fail(
        merrors::Errorf("unable to decode {}: not a JSON object", mfmt::Quote(path)));
  }
  for (const auto& [login, v] : j.items()) {
    auto a = DecodeAccount(login, v);
    if (!a) return merrors::Fail(a.error());
    // Replaces the whole account, including the Login that GetOrAdd filled in: {"u":{"Rank":4}} is
    // stored under "u" with an empty Login.
    out.GetOrAdd(login) = std::move(*a);
  }
  return out;
}

}  // namespace vellicor::localaccounts
