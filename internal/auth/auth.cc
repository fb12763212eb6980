/*
 * Turns an Authorization header into an AuthResult, which carries the caller's identity and
 * expiry, or an error. The scheme word picks the path: signed tokens are verified locally with the
 * public key, with VerifiedTokens sparing repeated work, while bearer credentials are checked by a
 * request to CoreURL. ParseReqAuthInfo wraps this and keeps the outcome in the request's context,
 * so one request is judged once. Info may be partly filled when an error is set, so callers must
 * look at the error first.
 */
#include "internal/auth/auth.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/auth/jwt.h"
#include "internal/auth/verified_tokens.h"
#include "internal/config/config.h"
#include "pkg/mconc/clock.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mfmt/value.h"
#include "pkg/mhttp/client.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::auth {

namespace {

// The key of the per-request cached outcome; its address is the key, its text names it.
constexpr char kCachedAuthResult[] = "cachedAuthResult";

// The layouts a textual "exp" is tried against, in order, as messages name them.
const std::vector<std::string>& ExpLayouts() {
  // Used only in the error text. ParseLayout covers the four in two calls, one for "Z" and one for
  // offsets, as it takes a fraction or none.
  static const std::vector<std::string> layouts = {
      "YYYY-MM-DDThh:mm:ssZ", "YYYY-MM-DDThh:mm:ss+hh:mm", "YYYY-MM-DDThh:mm:ss.fffffffffZ",
      "YYYY-MM-DDThh:mm:ss.fffffffff+hh:mm"};
  return layouts;
}

// Reads exactly `n` digits at `pos`.
std::optional<int> Digits(std::string_view s, size_t& pos, size_t n) {
  // On failure pos stays where it was; it moves only after all n digits are read.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Date and time in RFC 3339 form with "Z" (`utc`) or a numeric offset. Fractional seconds of any
// length are accepted after the seconds, which makes the nine-digit layouts special cases.
std::optional<mtime::Time> ParseLayout(std::string_view s, bool utc) {
  size_t pos = 0;
  mtime::Civil c;
  auto year = Digits(s, pos, 4);
  if (!year || !Expect(s, pos, '-')) return std::nullopt;
  auto month = Digits(s, pos, 2);
  if (!month || !Expect(s, pos, '-')) return std::nullopt;
  auto day = Digits(s, pos, 2);
  if (!day || !Expect(s, pos, 'T')) return std::nullopt;
  auto hour = Digits(s, pos, 2);
  if (!hour || !Expect(s, pos, ':')) return std::nullopt;
  auto minute = Digits(s, pos, 2);
  if (!minute || !Expect(s, pos, ':')) return std::nullopt;
  auto second = Digits(s, pos, 2);
  if (!second) return std::nullopt;
  // The order matters: a bad month stops the condition before DaysIn would index its table with
  // it. 2023-02-29 fails here, as does a second of 60.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysIn(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  c.year = *year;
  c.month = *month;
  c.day = *day;
  c.hour = *hour;
  c.minute = *minute;
  c.second = *second;
  // A separator counts only with a digit after it; otherwise pos stays on it and the zone check
  // fails.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    ++pos;
    int ns = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped without rounding, which also keeps ns within an
      // int. ".25" gives 25 after two digits, then seven multiplications by 10 make 250000000.
      if (digits < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    while (digits++ < 9) ns *= 10;
    c.nanosecond = ns;
  }
  int offset = 0;
  if (utc) {
    if (!Expect(s, pos, 'Z')) return std::nullopt;
  } else {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = Digits(s, pos, 2);
    if (!oh || !Expect(s, pos, ':')) return std::nullopt;
    auto om = Digits(s, pos, 2);
    if (!om || *oh > 24 || *om > 59) return std::nullopt;
    // Seconds east of UTC: "+05:30" gives 19800, "-08:00" gives -28800.
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (pos != s.size()) return std::nullopt;
  return mtime::Time::FromCivil(c, offset);
}

// A missing claim becomes empty text and a non-string one its printed form, so neither fails the
// token.
std::string ClaimText(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return mfmt::V(*it);
}

// An optional sign and decimal digits that fit in 64 bits; anything else names the text.
merrors::Result<int64_t> Atoi(std::string_view s) {
  auto v = mstrings::ParseInt<int64_t>(s);
  if (!v) {
    return merrors::Fail(merrors::Errorf("{} {}", mfmt::Quote(s),
                                         v.error() == mstrings::ParseError::kRange
                                             ? "is outside the 64-bit integer range"
                                             : "is not a decimal integer"));
  }
  return *v;
}

// Claims are read only after VerifyJWT has accepted the credential with public_key. A missing rank
// is allowed and leaves the field at its default, whereas a missing exp is an error. The expiry is
// handed back in info for the caller.
AuthResult VerifyToken(std::string_view credential, const Key& public_key) {
  AuthResult r;
  auto claims = VerifyJWT(credential, public_key);
  if (!claims) {
    r.error = merrors::Errorf("auth could not parse jwt: {}", claims.error().Text());
    return r;
  }
  r.info.AgentID = ClaimText(*claims, "name");
  r.info.OrgID = ClaimText(*claims, "org_id");
  r.info.ProjectID = ClaimText(*claims, "project_id");
  r.info.UserID = ClaimText(*claims, "user_id");

  if (auto rank = claims->find("rank"); rank != claims->end()) {
    if (!rank->is_number()) {
      r.error = merrors::Errorf("unknown \"rank\" type: {}", mfmt::TypeName(*rank));
      return r;
    }
    // A rank outside the byte range would wrap into a different rank; it is refused instead.
    double whole = std::trunc(rank->get<double>());
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // fraction is cut first: 255.9 becomes 255 and passes, 256 does not.
    if (!(whole >= 0 && whole <= 255)) {
      r.error = merrors::Errorf("\"rank\" out of range 0 to 255: {}", mfmt::V(*rank));
      return r;
    }
    r.info.Rank = static_cast<uint8_t>(whole);
  }

  auto exp = claims->find("exp");
  if (exp != claims->end() && exp->is_number()) {
    double v = exp->get<double>();
    // Using floor rather than truncation keeps the nanoseconds from going negative: 1.5 gives 1 s
    // and 500000000 ns, -1.5 gives -2 s and 500000000 ns.
    double sec = std::floor(v);
    auto nsec = static_cast<int64_t>(std::llround((v - sec) * 1e9));
    r.info.Expires = mtime::Time::FromUnix(static_cast<int64_t>(sec), nsec);
  } else if (exp != claims->end() && exp->is_string()) {
    const std::string text = exp->get<std::string>();
    std::optional<mtime::Time> t = ParseLayout(text, true);
    if (!t) t = ParseLayout(text, false);
    if (!t) {
      r.error =
          merrors::Errorf("auth could not parse time \"exp\":{} after trying multiple formats {}",
                          mfmt::Quote(text), mfmt::SharpV(ExpLayouts()));
      return r;
    }
    r.info.Expires = *t;
  } else {
    r.error = merrors::Errorf("unknown \"exp\" type: {}",
                              exp == claims->end() ? std::string("<nil>") : mfmt::TypeName(*exp));
  }
  return r;
}

AuthResult ParseToken(std::string_view credential, const Key& public_key, VerifiedTokens* tokens) {
  if (tokens == nullptr) return VerifyToken(credential, public_key);
  if (std::optional<Info> known = tokens->Find(credential, public_key)) {
    return {.info = std::move(*known)};
  }
  AuthResult r = VerifyToken(credential, public_key);
  // Only successes are stored, so a rejected credential is verified again each time. The key is
  // passed with it, since a result holds only for the key that verified it.
  if (!r.error) tokens->Remember(credential, public_key, r.info);
  return r;
}

// Asks the service at CoreURL about the credential: a 2xx reply accepts it, and a header gives its
// remaining life. Only OrgID, taken from the settings and not from the reply, and Expires are set
// in info.
AuthResult ParseBearer(std::string_view credential, const config::Config& settings,
                       mhttp::Client* client, mconc::Clock& clock) {
  AuthResult r;
  if (client == nullptr) {
    r.error = merrors::New("cannot validate \"Bearer\" tokens");
    return r;
  }
  auto parsed = boost::urls::parse_uri_reference(settings.CoreURL);
  if (!parsed) {
    r.error = merrors::Wrap(merrors::New(parsed.error().message()), "invalid CoreURL");
    return r;
  }
  boost::urls::url u(*parsed);
  // With a base path of "/base" and OrgID "o1" the path becomes "/base/api/orgs/o1".
  std::string path = mfilepath::Join({u.path(), "api/orgs", settings.OrgID});
  // A URL with a host needs an absolute path, but a CoreURL without a path joins to "api/orgs/o1".
  if (u.has_authority() && !path.starts_with('/')) path.insert(0, "/");
  u.set_path(path);
  const std::string address(u.buffer());
  const std::string quoted = mfmt::Quote(address);

  auto req = mhttp::NewRequest("GET", address, nullptr);
  if (!req) {
    r.error = merrors::Wrapf(req.error(),
                             "bearer validation failed just preparing for a request to {}", quoted);
    return r;
  }
  req->header.Set("Authorization", "Bearer " + std::string(credential));
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    r.error = merrors::Wrapf(resp.error(), "bearer validation failed with {}", quoted);
    return r;
  }
  // Status and headers are all that is needed, so the body is closed unread, before the returns
  // below.
  if (resp->body) resp->body->Close();
  if (resp->status_code < 200 || resp->status_code > 299) {
    r.error = merrors::Errorf("bearer validation failed status check with {}: {}", quoted,
                              mfmt::Quote(resp->status));
    return r;
  }
  // A 2xx reply is not enough: without a readable lifetime there is no expiry to set, so the
  // credential is refused.
  auto seconds = Atoi(resp->header.Get("sc-token-expires-in"));
  if (!seconds) {
    r.error = merrors::Wrapf(seconds.error(),
                             "bearer validation failed parsing sc-token-expires-in header with {}",
                             quoted);
    return r;
  }
  r.info.OrgID = settings.OrgID;
  // The header is relative, so the lifetime counts from the clock's time after the reply: 3600
  // means one hour from then.
  r.info.Expires = mtime::Time::FromTimePoint(clock.Now() + std::chrono::seconds(*seconds));
  return r;
}

}  // namespace

AuthResult ParseAuthInfo(std::string_view authorization, const Key& public_key,
                         const config::Config& settings, mhttp::Client* client,
                         VerifiedTokens* tokens, mconc::Clock& clock) {
  // Splits at the first blank only; extra blanks before the credential are trimmed below. A
  // leading blank leaves an empty scheme, which ends as an unknown type.
  size_t blank = authorization.find(' ');
  if (blank == std::string_view::npos) {
    AuthResult r;
    r.error = merrors::Errorf("unknown auth format: {}", mfmt::Quote(authorization));
    return r;
  }
  // Compared ignoring case where it stands: every request names its scheme, and the longest
  // would not fit a short string's own room.
  const std::string_view given = mstrings::TrimSpace(authorization.substr(0, blank));
  const std::string_view credential = mstrings::TrimSpace(authorization.substr(blank + 1));
  // The editor's own spelling is tried first, byte for byte, before a comparison that folds case.
  if (given == "OrvixProtectedBearer" || mstrings::EqualFold(given, "token") ||
      mstrings::EqualFold(given, "orvixprotectedbearer")) {
    return ParseToken(credential, public_key, tokens);
  }
  if (mstrings::EqualFold(given, "bearer")) return ParseBearer(credential, settings, client, clock);
  AuthResult r;
  const std::string scheme = mstrings::ToLower(given);
  if (scheme == "orvixinvitetoken") {
    r.error = merrors::Errorf("cannot validate {} tokens", mfmt::Quote(scheme));
  } else {
    r.error = merrors::Errorf("unknown auth type: {}", mfmt::Quote(scheme));
  }
  return r;
}

AuthResult ParseReqAuthInfo(mhttp::Request& req, const Key& public_key,
                            const config::Config& settings, mhttp::Client* client,
                            VerifiedTokens* tokens, mconc::Clock& clock) {
  // Errors are cached as well as successes, so a later call with the same request gets the first
  // outcome, whatever its other arguments.
  if (const auto* cached = req.ctx.Value<AuthResult>(kCachedAuthResult)) return *cached;
  AuthResult r =
      ParseAuthInfo(req.header.Get("Authorization"), public_key, settings, client, tokens, clock);
  // The new context replaces the request's own, which is why req is taken by non-const reference.
  req.ctx = mctx::WithValue(req.ctx, kCachedAuthResult, r);
  return r;
}

}  // namespace vellicor::auth
