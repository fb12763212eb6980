/*
 * Acts as an object store reached through signed URLs, holding its objects in memory. Tests put
 * objects in directly or upload them, and SignedURL and Serve compute the same HMAC over method,
 * path and expiry, so a URL works for just the request it was made for. Serve takes a queued
 * script first, then checks the signature, the expiry and the method. Objects, scripts and records
 * share one mutex, which is let go before any network wait or write.
 */
#include "tests/fakes/object_storage.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <memory>

#include "pkg/mconc/select.h"

namespace vellicor::fakes {

namespace {

// Two digits a byte, high half first: 0x2f gives "2" and then "f".
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// A running digest of one kind.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  }
  void Write(std::string_view b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  // Finalizes the digest, so call it once and write nothing afterwards.
  std::string HexSum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return Hex(out, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// The value of `name` in a query "a=1&b=2", "" when absent.
std::string QueryValue(const std::string& query, std::string_view name) {
  // For "b" in "a=1&b=2" the first part is "a=1" and `at` moves to 4; the next part is "b=2" and
  // gives "2". After the last part `at` passes the size and the loop ends. The value is returned
  // as on the wire, with no unescaping.
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view part(query.data() + at, end - at);
    // The "=" must follow the name directly, or a longer name with the same start would match.
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return "";
}

constexpr size_t kPiece = 64 << 10;

}  // namespace

std::string FakeSHA256Hex(std::string_view bytes) {
  Digest d(EVP_sha256());
  d.Write(bytes);
  return d.HexSum();
}

std::string FakeMD5Hex(std::string_view bytes) {
  Digest d(EVP_md5());
  d.Write(bytes);
  return d.HexSum();
}

ObjectStorageFake::ObjectStorageFake(bool tls) {
  unsigned char key[32];
  RAND_bytes(key, sizeof key);
  key_.assign(reinterpret_cast<const char*>(key), sizeof key);
  // Started last, since connection threads read key_ without a lock.
  server_ = std::make_unique<BeastServer>([this](Exchange& x) { Serve(x); }, tls);
}

ObjectStorageFake::~ObjectStorageFake() {
  // Lets waiting requests go before the server's destructor joins their threads.
  released_.Set();
  server_.reset();
}

void ObjectStorageFake::PutObject(const std::string& path, std::string content) {
  Object o;
  o.size = static_cast<int64_t>(content.size());
  o.md5 = FakeMD5Hex(content);
  o.sha256 = FakeSHA256Hex(content);
  // Moved only after the size and both digests were taken from it.
  o.content = std::move(content);
  std::lock_guard lock(mu_);
  objects_[path] = std::move(o);
}

// Stores the size and digests but no bytes, so a large object costs little memory. Serve makes the
// bytes again from their offsets, and both loops must use GeneratedByte in the same way or the
// ETag would not fit the body.
void ObjectStorageFake::PutGenerated(const std::string& path, int64_t size) {
  Object o;
  o.size = size;
  o.generated = true;
  Digest md5(EVP_md5()), sha(EVP_sha256());
  std::string piece;
  for (int64_t at = 0; at < size;) {
    // A size of 100000 is made in pieces of 65536 and 34464 bytes.
    const int64_t n = std::min<int64_t>(kPiece, size - at);
    piece.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
      piece[static_cast<size_t>(i)] = static_cast<char>(GeneratedByte(at + i));
    md5.Write(piece);
    sha.Write(piece);
    at += n;
  }
  o.md5 = md5.HexSum();
  o.sha256 = sha.HexSum();
  std::lock_guard lock(mu_);
  objects_[path] = std::move(o);
}

std::optional<ObjectStorageFake::Object> ObjectStorageFake::Get(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

// The expiry is signed as text, exactly as it stands in the URL, so that Serve can check it
// without parsing it first.
std::string ObjectStorageFake::Signature(const std::string& method, const std::string& path,
                                         const std::string& expires) const {
  const std::string text = method + "\n" + path + "\n" + expires;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n);
  return Hex(out, n);
}

// `path` goes into the URL and the signature as given, so pass it already escaped: Serve signs the
// path it sees on the wire.
std::string ObjectStorageFake::SignedURL(const std::string& method, const std::string& path,
                                         int64_t expires) const {
  const std::string e = std::to_string(expires);
  return URL() + path + "?X-Expires=" + e + "&X-Signature=" + Signature(method, path, e);
}

void ObjectStorageFake::FailNext(int status, std::string body, int times, bool after_release) {
  std::lock_guard lock(mu_);
  scripts_.push_back({Action::kStatus, times, status, std::move(body), after_release});
}

void ObjectStorageFake::StallNext(int times) {
  std::lock_guard lock(mu_);
  scripts_.push_back({Action::kStall, times, 0, ""});
}

void ObjectStorageFake::Release() { released_.Set(); }

std::vector<Seen> ObjectStorageFake::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t ObjectStorageFake::count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void ObjectStorageFake::Serve(Exchange& x) {
  const Seen& r = x.request();
  const std::string path = x.path();
  const std::string query = x.query();
  // Reads the body (kept up to the limit) with its digests.
  Object put;
  Digest md5(EVP_md5()), sha(EVP_sha256());
  std::string kept;
  // Call at most once a request, as it finalizes both digests.
  auto read_body = [&] {
    const bool ok = x.ReadBody([&](std::string_view piece) {
      md5.Write(piece);
      sha.Write(piece);
      // A piece that does not fit is dropped while a smaller one after it may still be added, so
      // `kept` is whole only if the total stays within the limit; the size check below relies on
      // that.
      if (kept.size() + piece.size() <= static_cast<size_t>(kKeepLimit)) kept.append(piece);
    });
    put.size = r.body_bytes;
    put.md5 = md5.HexSum();
    put.sha256 = sha.HexSum();
    if (put.size <= kKeepLimit) put.content = kept;
    // record() copies this Seen, so the body has to be put there before it is called.
    const_cast<Seen&>(r).body = put.content;
    return ok;
  };
  auto record = [&] {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
  };

  std::optional<Script> script;
  {
    std::lock_guard lock(mu_);
    if (!scripts_.empty()) {
      script = scripts_.front();
      // A script with times 2 goes to 1 and stays, then to 0 and is removed. A count of 0 still
      // takes one request.
      if (--scripts_.front().times <= 0) scripts_.pop_front();
    }
  }
  if (script && script->action == Action::kStall) {
    // Recorded before the wait, so a test can see that the request arrived while it is stalled.
    record();
    mconc::Select(mconc::On(released_), mconc::On(server_->stopping()));
    x.Close();
    return;
  }
  if (script) {
    if (r.method == "PUT") read_body();
    record();
    if (script->after_release) {
      mconc::Select(mconc::On(released_), mconc::On(server_->stopping()));
    }
    x.Reply(script->status, {{"Content-Type", "application/xml"}}, script->body);
    return;
  }

  // Kept as text for the signature. Text that does not start with a number leaves `until` at 0,
  // which counts as expired.
  const std::string expires = QueryValue(query, "X-Expires");
  int64_t until = 0;
  std::from_chars(expires.data(), expires.data() + expires.size(), until);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Checked before the time, so a changed X-Expires shows up as a mismatch. HEAD needs a URL
  // signed for HEAD.
  if (QueryValue(query, "X-Signature") != Signature(r.method, path, expires)) {
    record();
    x.Reply(403, {{"Content-Type", "application/xml"}},
            "<Error><Code>SignatureDoesNotMatch</Code></Error>");
    return;
  }
  // A URL is still good in the very second it names.
  if (until < now) {
    record();
    x.Reply(403, {{"Content-Type", "application/xml"}},
            "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>");
    return;
  }

  if (r.method == "PUT") {
    const bool ok = read_body();
    record();
    // An upload that broke off stores nothing and gets no reply.
    if (!ok) return;
    const std::string etag = "\"" + put.md5 + "\"";
    {
      std::lock_guard lock(mu_);
      // Stored before the reply, so a client that has its 200 finds the object; an older one at
      // the path is replaced.
      objects_[path] = put;
    }
    x.Reply(200, {{"ETag", etag}}, "");
    return;
  }
  record();
  if (r.method != "GET" && r.method != "HEAD") {
    x.Reply(405, {}, "");
    return;
  }
  // A copy, so the body is written without the lock and an upload meanwhile cannot change it.
  std::optional<Object> o = Get(path);
  if (!o) {
    x.Reply(404, {{"Content-Type", "application/xml"}}, "<Error><Code>NoSuchKey</Code></Error>");
    return;
  }
  const Headers h = {{"Content-Type", "application/octet-stream"}, {"ETag", "\"" + o->md5 + "\""}};
  // HEAD ends here, with the length and ETag of the object but no body.
  if (!x.WriteHead(200, h, o->size) || r.method == "HEAD") return;
  if (!o->generated) {
    x.WriteBody(o->content);
    return;
  }
  std::string piece;
  for (int64_t at = 0; at < o->size;) {
    const int64_t n = std::min<int64_t>(kPiece, o->size - at);
    piece.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
      piece[static_cast<size_t>(i)] = static_cast<char>(GeneratedByte(at + i));
    if (!x.WriteBody(piece)) return;
    at += n;
  }
}

}  // namespace vellicor::fakes
