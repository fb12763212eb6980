/*
 * Checks the accounts file, the password functions and the agent tokens through their public
 * interface, using real files in temporary directories and real bcrypt runs. An Error is true when
 * something failed, so ASSERT_FALSE on Write or SetPassword means success, while a Result is true
 * when it holds a value. The file tests compare exact bytes and then list the directory, which
 * would show a leftover temporary file.
 */
#include "internal/localaccounts/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/auth/jwt.h"
#include "internal/auth/test_keys.h"

namespace vellicor::localaccounts {
namespace {

using auth::testing::TempDir;

// Opened in binary mode so that the comparison sees the exact bytes of the file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hidden files are listed too, so a temporary file with its leading dot would show up. Sorted
// because directory_iterator gives no fixed order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AccountsTest, MissingFileIsAnEmptySetAndWritesAnEmptyObject) {
  TempDir dir;
  const std::string path = dir.path() + "/accounts.cfg";
  auto set = ReadAccounts(path);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE(set->empty());
  ASSERT_FALSE(set->Write(path));
  EXPECT_EQ(ReadFile(path), "{}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file has the mode the temporary file was created with, so its hashes are readable by the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"accounts.cfg"});
}

TEST(AccountsTest, GoldenFileOfTwoAccounts) {
  TempDir dir;
  const std::string path = dir.path() + "/pellimar-vellicor-dashboard.json";
  Accounts set;
  // Added out of order: the file lists logins in byte order.
  Account& z = set.Set("zed", "$2a$04$hash>z");
  // `z` is still used here and `a` is added after it; map references survive insertions.
  z.Rank = 255;
  Account& a = set.GetOrAdd("a<&>b");
  a.Admin = true;
  a.Rank = 3;
  a.PasswordBcrypt = "x";
  ASSERT_FALSE(set.Write(path));
  // Pins the escaping of <, & and > in the login, both as key and as member, and the base64 of the
  // hash: the single byte "x" becomes "eA==".
  const std::string golden =
      R"({"a\u003c\u0026\u003eb":{"Login":"a\u003c\u0026\u003eb","PasswordBcrypt":"eA==",)"
      R"("Admin":true,"Rank":3},"zed":{"Login":"zed","PasswordBcrypt":"JDJhJDA0JGhhc2g+eg==",)"
      R"("Admin":false,"Rank":255}})"
      "\n";
  EXPECT_EQ(ReadFile(path), golden);
  auto back = ReadAccounts(path);
  ASSERT_TRUE(back) << back.error().Text();
  // Compares whole accounts, so a member lost on the way out or back would fail here.
  EXPECT_EQ(*back, set);
}

TEST(AccountsTest, HashBytesRoundTripExactly) {
  TempDir dir;
  const std::string path = dir.path() + "/a.json";
  std::string bytes;
  // Each byte value once, NUL and bytes above 127 included; written as plain JSON text these would
  // not survive.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  Accounts set;
  set.Set("u", bytes);
  ASSERT_FALSE(set.Write(path));
  auto back = ReadAccounts(path);
  ASSERT_TRUE(back);
  ASSERT_NE(back->Find("u"), nullptr);
  EXPECT_EQ(back->Find("u")->PasswordBcrypt, bytes);
}

TEST(AccountsTest, SetGetOrAddAndRemove) {
  Accounts set;
  const Account& added = set.Set("new", "h");
  EXPECT_EQ(added, (Account{.Login = "new", .PasswordBcrypt = "h", .Admin = false, .Rank = 0}));
  // A second GetOrAdd returns the stored account, so the change of Rank must be visible through
  // Find.
  set.GetOrAdd("new").Rank = 9;
  EXPECT_EQ(set.Find("new")->PasswordBcrypt, "h") << "GetOrAdd keeps an existing account";
  EXPECT_EQ(set.Find("new")->Rank, 9);
  // Removing an absent login must leave the set alone.
  set.Remove("absent");
  set.Remove("new");
  EXPECT_TRUE(set.empty());
}

TEST(AccountsTest, ReadingTable) {
  // Each case is one file text; `ok` says whether reading gives a set at all. The first failing
  // member spoils the whole file, so the failing cases have no account to compare.
  struct Case {
    std::string name, text;
    bool ok;
    Account want;  // of login "u" when ok and the text has it
  } cases[] = {
      {"empty object", "{}\n", true, {}},
      {"null", "null", true, {}},
      {"missing members are zero", R"({"u":{"Rank":4}})", true, {.Rank = 4}},
      {"member names in any case, unknown ones ignored",
       R"({"u":{"login":"u","passwordbcrypt":"eA==","ADMIN":true,"rank":2,"x":1}})",
       true,
       {.Login = "u", .PasswordBcrypt = "x", .Admin = true, .Rank = 2}},
      {"a second value after the first is not read",
       R"({"u":{"Rank":1}} garbage)",
       true,
       {.Rank = 1}},
      {"not JSON", "{", false, {}},
      {"empty file", "", false, {}},
      {"not an object", "[1]", false, {}},
      {"rank out of range", R"({"u":{"Rank":256}})", false, {}},
      {"rank not whole", R"({"u":{"Rank":1.5}})", false, {}},
      {"rank a text", R"({"u":{"Rank":"1"}})", false, {}},
      {"hash not base64", R"({"u":{"PasswordBcrypt":"!!"}})", false, {}},
      {"admin a number", R"({"u":{"Admin":1}})", false, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Each round writes the same name again, so a case sees only its own text.
    const std::string path = dir.Write("in.json", c.text);
    auto got = ReadAccounts(path);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Text());
    // The texts "{}" and "null" read well but hold no login "u", which leaves nothing more to
    // compare.
    if (!c.ok || !got->Find("u")) continue;
    EXPECT_EQ(*got->Find("u"), c.want) << c.name;
  }
}

TEST(AccountsTest, UnreadableFileIsAnError) {
  TempDir dir;
  auto got = ReadAccounts(dir.path());  // a directory: opens, cannot be read as a file
  // Only a missing file counts as an empty set; a failing read must not, or a later Write could
  // replace accounts that were not seen.
  EXPECT_FALSE(got);
}

TEST(AccountsTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  Accounts set;
  set.Set("u", "h");
  // The target is a directory: the rename over it fails after the temporary file was written.
  const std::string target = dir.path() + "/accounts.cfg";
  std::filesystem::create_directory(target);
  // The file inside shows afterwards that the directory was left untouched.
  dir.Write("accounts.cfg/keep", "old");
  EXPECT_TRUE(set.Write(target));
  EXPECT_EQ(ReadFile(target + "/keep"), "old");
  // The temporary file had been written beside the target by then, so this shows that its removal
  // works.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"accounts.cfg"});

  // A directory that does not exist: nothing can be created.
  EXPECT_TRUE(set.Write(dir.path() + "/no/such/accounts.cfg"));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"accounts.cfg"});
}

TEST(AccountsTest, WriteReplacesTheWholeFile) {
  TempDir dir;
  // Longer than the new text, so remains of the old content would be seen.
  const std::string path = dir.Write("a.json", std::string(4096, 'x'));
  Accounts set;
  ASSERT_FALSE(set.Write(path));
  EXPECT_EQ(ReadFile(path), "{}\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(PasswordTest, SetAndCheck) {
  Account a{.Login = "u"};
  ASSERT_FALSE(a.SetPassword("s3cret:with%colon"));
  EXPECT_TRUE(a.PasswordBcrypt.starts_with("$2a$04$")) << a.PasswordBcrypt;
  // Seven characters of prefix and cost, 22 of salt and 31 of hash make 60.
  EXPECT_EQ(a.PasswordBcrypt.size(), 60u);
  EXPECT_FALSE(a.CheckPassword("s3cret:with%colon"));
  // The last one has the right 17 characters, then a NUL and an "x", 19 in all. Cut at the NUL it
  // would match, so it must be refused before hashing.
  for (std::string_view wrong :
       {std::string_view(""), std::string_view("s3cret:with%colo"),
        std::string_view("S3cret:with%colon"), std::string_view("s3cret:with%colon\0x", 19)}) {
    EXPECT_TRUE(a.CheckPassword(wrong)) << wrong;
  }
  // Only the first 72 bytes count.
  const std::string long_pw(72, 'p');
  // The hash covers the 72 letters and not "tail", so another ending passes, while 71 letters
  // differ within the part that counts.
  ASSERT_FALSE(a.SetPassword(long_pw + "tail"));
  EXPECT_FALSE(a.CheckPassword(long_pw + "other"));
  EXPECT_TRUE(a.CheckPassword(long_pw.substr(0, 71)));
}

// The check of a login without an account does the hashing of a real check and never passes.
TEST(PasswordTest, CheckOfNoAccountCostsOneComparisonAndAlwaysFails) {
  Account a{.Login = "u"};
  ASSERT_FALSE(a.SetPassword("pw"));
  // `comparisons` is the expected growth of the counter. The hash "$2a$99$x" names a cost outside
  // 4 to 31, so the work is done at kBcryptCost and still counts one.
  struct Case {
    std::string name;
    std::string password, like;
    uint64_t comparisons;
  } cases[] = {
      {"like an account's hash", "pw", a.PasswordBcrypt, 1},
      {"without a hash to be like", "pw", "", 1},
      {"like a hash of cost 05", "U*U",
       "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", 1},
      {"like a malformed hash", "pw", "$2a$99$x", 1},
      {"a NUL ends it as CheckPassword's", std::string("p\0w", 3), a.PasswordBcrypt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter belongs to the process and other tests raise it, so only differences are
    // compared.
    const uint64_t before = PasswordComparisons();
    EXPECT_TRUE(CheckPasswordOfNoAccount(c.password, c.like));
    EXPECT_EQ(PasswordComparisons() - before, c.comparisons);
  }
  const uint64_t before = PasswordComparisons();
  EXPECT_FALSE(a.CheckPassword("pw"));
  EXPECT_TRUE(a.CheckPassword(std::string("p\0w", 3)));
  // Two checks but one comparison: the password with a NUL is refused before BcryptHash is
  // reached.
  EXPECT_EQ(PasswordComparisons() - before, 1u) << "a real check counts the same way";
}

TEST(PasswordTest, FailedSetKeepsTheHash) {
  // Not a full bcrypt hash, which does not matter here: SetPassword does not look at the old
  // value.
  Account a{.PasswordBcrypt = "$2a$04$keep"};
  EXPECT_TRUE(a.SetPassword(std::string_view("a\0b", 3)));
  EXPECT_EQ(a.PasswordBcrypt, "$2a$04$keep");
}

TEST(PasswordTest, HashesOfOtherCostsAndMalformedHashes) {
  // The cost comes from the stored text, so hashes of cost 5 and 10 verify although new ones are
  // made with kBcryptCost. The malformed ones must give an error even where password and hash are
  // the same text, as with "plain".
  struct Case {
    std::string name, hash, password;
    bool ok;
  } cases[] = {
      {"published vector, cost 05", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
       "U*U", true},
      {"published vector, empty password",
       "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", "", true},
      {"cost 10", "$2a$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3Xu", "correct horse",
       true},
      {"cost 10, wrong password", "$2a$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3Xu",
       "correct horsf", false},
      {"empty hash", "", "", false},
      {"not bcrypt", "plain", "plain", false},
      {"truncated", "$2a$10$abcdefghijklmnopqrstuu23JPZ", "correct horse", false},
  };
  for (const Case& c : cases) {
    Account a{.PasswordBcrypt = c.hash};
    EXPECT_EQ(!a.CheckPassword(c.password), c.ok) << c.name;
  }
}

TEST(NewJWTTest, AgentTokenClaimsAndKeys) {
  const int64_t exp = 1893456000;  // 2030-01-01T00:00:00Z
  // Admin is true on purpose: the token must say false all the same.
  Account admin{.Login = "ops", .PasswordBcrypt = "h", .Admin = true, .Rank = 7};
  for (auto kind : {mnet::KeyKind::kRsa2048, mnet::KeyKind::kEcdsaP256}) {
    TempDir dir;
    const auto pair = auth::testing::NewPair(kind);
    auto priv = auth::LoadKeyPEM(dir.Write("key.pem", pair.key_pem));
    auto pub = auth::LoadCertPEMPublicKey(dir.Write("cert.pem", pair.cert_pem));
    ASSERT_TRUE(priv && pub);
    // The nanoseconds are one short of a full second, so rounding up would show as 1893456001.
    auto token = admin.NewJWT(*priv, mtime::Time::FromUnix(exp, 999999999));
    ASSERT_TRUE(token) << token.error().Text();
    auto claims = auth::VerifyJWT(*token, *pub);
    ASSERT_TRUE(claims) << claims.error().Text();
    // dump() sorts the names, so this line proves the values but not the order in which they were
    // signed.
    EXPECT_EQ(claims->dump(), R"({"admin":false,"exp":1893456000,"login":"ops","rank":7})");
    // The claims travel in their fixed order.
    const std::string payload = token->substr(token->find('.') + 1);
    // The payload is the part between the two dots, compared as raw base64url so that a changed
    // member order fails.
    EXPECT_EQ(payload.substr(0, payload.find('.')),
              "eyJleHAiOjE4OTM0NTYwMDAsImxvZ2luIjoib3BzIiwiYWRtaW4iOmZhbHNlLCJyYW5rIjo3fQ");
  }
}

TEST(NewJWTTest, UnusableKeysAreRefusedByTypeName) {
  TempDir dir;
  const auto pair = auth::testing::NewPair(mnet::KeyKind::kRsa2048);
  auto pub = auth::LoadCertPEMPublicKey(dir.Write("cert.pem", pair.cert_pem));
  ASSERT_TRUE(pub);
  Account a{.Login = "u"};
  // A public key cannot sign and an empty key holds nothing; the error names the type of each.
  struct Case {
    auth::Key key;
    std::string error;
  } cases[] = {
      {*pub, "unable to generate NewJWT from *rsa.PublicKey"},
      {auth::Key(), "unable to generate NewJWT from <nil>"},
  };
  for (const Case& c : cases) {
    auto token = a.NewJWT(c.key, mtime::Time::FromUnix(1, 0));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace vellicor::localaccounts
