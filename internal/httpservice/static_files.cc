/*
 * Serves files over HTTP from a dashboardembed::FileSystem. DashboardFiles builds the layered file
 * system once and passes requests to ServeFile, which answers redirects and open errors itself and
 * hands the open file on: a directory without an index page to DirList, a file to ServeContent.
 * ServeContent settles the content type, the date conditions and the ranges in that order before
 * it sends anything, since status and headers precede the body. Bodies of files go out through
 * CopyRange, from the descriptor where it can be used and through a buffer otherwise. Seconds cuts
 * modification times to whole seconds before they meet the dates that ParseHTTPDate reads.
 */
#include "internal/httpservice/static_files.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "internal/httpservice/layered_fs.h"
#include "pkg/mio/io.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mstrings/html.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::httpservice {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kIndexPage = "/index.html";

// path.Base of a slash-separated path: the last element, trailing slashes ignored.
std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The location is relative to the requested URL, so callers need not know the prefix of the route.
// With the query "x=1", "./" becomes "./?x=1".
void LocalRedirect(mhttp::ResponseWriter& w, const mhttp::Request& r, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// Drops a Content-Length that may have been set for another body, but leaves other headers alone;
// ServeContent relies on that when it sets Content-Range before a 416.
void Error(mhttp::ResponseWriter& w, std::string_view text, int code) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.WriteString(std::string(text) + "\n");
}

void OpenError(mhttp::ResponseWriter& w, const merrors::Error& err) {
  if (merrors::Is(err, merrors::ErrNotExist)) {
    Error(w, "404 page not found", 404);
  } else if (const int e = merrors::ErrnoOf(err); e == EACCES || e == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// Modification times compare at the one-second resolution of HTTP dates; the epoch counts as
// unknown.
std::optional<Clock::time_point> Seconds(Clock::time_point t) {
  // Without a usable time, callers leave out Last-Modified and answer neither 304 nor 412.
  if (t.time_since_epoch().count() <= 0) return std::nullopt;
  // A file changed at 10.7 s is announced as 10 s. Unfloored, 10.7 would look later than the 10 a
  // client sends back, and the file would be sent again.
  return std::chrono::floor<std::chrono::seconds>(t);
}

bool NotModifiedSince(const mhttp::Request& r, Clock::time_point mod_time) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  // HTTP gives If-None-Match precedence, so its presence turns the date check off.
  if (r.header.Has("If-None-Match")) return false;  // entity tags are not kept
  auto since = ParseHTTPDate(r.header.Get("If-Modified-Since"));
  auto mod = Seconds(mod_time);
  return since && mod && *mod <= *since;
}

// A 304 carries no body, so headers describing one are removed; ServeContent has already set
// Content-Type when it calls this.
void WriteNotModified(mhttp::ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(304);
}

// Escapes byte by byte: a space (0x20) becomes "%20" from its high and low four bits. "/" is kept,
// so a directory's trailing slash survives, while "?", "#" and "%" are escaped because they would
// change how the link is read.
std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // A first element with a colon would read as a scheme.
  if (out.substr(0, out.find('/')).find(':') != std::string::npos) out = "./" + out;
  return out;
}

void DirList(mhttp::ResponseWriter& w, const mhttp::Request& r, dashboardembed::File& dir) {
  auto entries = dir.ReadDir();
  if (!entries) {
    Error(w, "Error reading directory", 500);
    return;
  }
  // The body is built in full first because Content-Length has to go out ahead of it, for HEAD as
  // well.
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const dashboardembed::FileInfo& e : *entries) {
    const std::string name = e.name + (e.dir ? "/" : "");
    // The link is escaped twice, as a URL and then as HTML, because it sits in an attribute; the
    // visible name is only HTML-escaped.
    body += "<a href=\"" + mstrings::HTMLEscape(EscapePath(name)) + "\">" +
            mstrings::HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.WriteString(body);
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // HTTP names the last byte, not the count: start 15 and length 5 of 20 bytes give "bytes
  // 15-19/20".
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes only a complete, non-negative decimal number. from_chars stops at the first character it
// cannot use, so the end check rejects "5x"; it also reads a minus sign, so v < 0 rejects the "-3"
// left over from "5--3". Overflow is reported through ec.
std::optional<int64_t> ParseCount(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Both errors end in a 416, but only kNoOverlap makes the caller report the file size. kNone with
// an empty vector means the whole file.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// Appends the usable ranges to `out` in the order asked, neither sorted nor merged. A malformed
// piece fails the whole header, and `out` may then hold earlier ranges; a piece starting at or
// past the end is dropped and matters only when nothing else is kept.
RangeError ParseRanges(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const size_t comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma));
    // Empty list elements, as in "0-1,,4-5", are passed over.
    if (!ra.empty()) {
      const size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      const std::string_view first = Trim(ra.substr(0, dash));
      const std::string_view last = Trim(ra.substr(dash + 1));
      ByteRange br;
      if (first.empty()) {
        // "-n": the last n bytes.
        auto n = ParseCount(last);
        if (!n) return RangeError::kInvalid;
        // With size 20, "-5" starts at 15; "-100" is cut to 20 and starts at 0.
        br.start = size - std::min(*n, size);
        br.length = size - br.start;
        out.push_back(br);
      } else {
        auto a = ParseCount(first);
        if (!a) return RangeError::kInvalid;
        if (*a >= size) {
          no_overlap = true;
        } else {
          br.start = *a;
          if (last.empty()) {
            br.length = size - br.start;
          } else {
            auto b = ParseCount(last);
            if (!b || br.start > *b) return RangeError::kInvalid;
            // The last position is inclusive and may lie past the file: "18-100" of 20 bytes is
            // cut to 19, and 19 - 18 + 1 gives 2 bytes.
            br.length = std::min(*b, size - 1) - br.start + 1;
          }
          out.push_back(br);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return no_overlap && out.empty() ? RangeError::kNoOverlap : RangeError::kNone;
}

// `length` bytes of an open file from its position, as a reader whose bytes a reply may send
// straight from the descriptor: what its peer does not take at once then waits as a file range,
// not in memory.
class FileRange : public mio::Reader, public mio::SendableFile {
 public:
  FileRange(int fd, int64_t length) : fd_(fd), left_(length) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return merrors::Fail(merrors::ErrEOF);
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, buf.size()));
    ssize_t n;
    do {
      n = ::read(fd_, buf.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return merrors::Fail(merrors::SysError("read", "", errno));
    // The file ended before the range did; CopyRange notices through a written count below
    // `length`.
    if (n == 0) return merrors::Fail(merrors::ErrEOF);
    left_ -= n;
    return static_cast<size_t>(n);
  }
  int SendFd() override { return fd_; }
  int64_t SendRemaining() override { return left_; }
  void Sent(int64_t n) override { left_ -= n; }

 private:
  // Borrowed from the File given to CopyRange; this class does not close it.
  const int fd_;
  int64_t left_;
};

// Copies `length` bytes from `offset`; false when a read fails or the file ends early.
bool CopyRange(mhttp::ResponseWriter& w, dashboardembed::File& f, int64_t offset, int64_t length) {
  // lseek moves the position that FileRange reads from, so the ranges of one File have to be
  // copied one after another. A file without a descriptor, or one that cannot seek there, takes
  // the buffered path.
  if (const int fd = f.Fd(); fd >= 0 && ::lseek(fd, offset, SEEK_SET) == offset) {
    FileRange range(fd, length);
    const mhttp::CopyResult c = w.WriteFrom(range);
    return !c.read_error && !c.write_error && c.written == length;
  }
  std::vector<uint8_t> buf(32 * 1024);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, buf.size()));
    auto n = f.ReadAt(std::span<uint8_t>(buf.data(), want), offset);
    // Zero bytes while some are still wanted means the file ended early; without this check the
    // loop would not finish.
    if (!n || *n == 0) return false;
    if (!w.Write(std::span<const uint8_t>(buf.data(), *n))) return false;
    offset += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

// Looks at up to 512 bytes; a control character other than tab, line feed, carriage return, form
// feed or escape means binary. Bytes from 0x80 up pass, so UTF-8 counts as text, and so does an
// empty file.
std::string SniffType(dashboardembed::File& f) {
  uint8_t head[512];
  auto n = f.ReadAt(head, 0);
  if (!n) return "application/octet-stream";
  for (size_t i = 0; i < *n; ++i) {
    const uint8_t c = head[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// 60 random hex digits make it very unlikely that the boundary also occurs in the file, where it
// would end a part early. One generator per thread needs no lock.
std::string Boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b(60, '0');
  for (char& c : b) c = kHex[rng() & 15];
  return b;
}

void ServeContent(mhttp::ResponseWriter& w, const mhttp::Request& r, const std::string& name,
                  Clock::time_point mod_time, int64_t size, dashboardembed::File& f) {
  std::string ctype(ContentTypeByExtension(name));
  if (ctype.empty()) ctype = SniffType(f);
  w.Header().Set("Content-Type", ctype);

  const auto mod = Seconds(mod_time);
  // Fails only when the file is strictly newer than the date; the same second passes. With
  // If-Match present the date is ignored, as HTTP lets that header take precedence.
  if (auto since = ParseHTTPDate(r.header.Get("If-Unmodified-Since"));
      since && mod && !r.header.Has("If-Match") && *mod > *since) {
    w.WriteHeader(412);
    return;
  }
  // Decided before Range is read, so a client with a current copy gets 304 even when it asks for a
  // part.
  if (NotModifiedSince(r, mod_time)) {
    WriteNotModified(w);
    return;
  }
  std::string range(r.header.Get("Range"));
  if (!range.empty() && r.header.Has("If-Range")) {
    // A range of a file that changed since the client's copy would mix two versions.
    auto at = ParseHTTPDate(r.header.Get("If-Range"));
    // The dates have to be equal, not merely in order. An entity tag does not parse as a date, so
    // it also leads to the whole file.
    if (!at || !mod || *at != *mod) range.clear();
  }
  if (mod) w.Header().Set("Last-Modified", HTTPDate(*mod));
  w.Header().Set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  switch (ParseRanges(range, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      Error(w, "invalid range", 416);
      return;
  }
  int64_t total = 0;
  // Overlaps count twice: "0-19,0-19" of 20 bytes adds up to 40 and is answered with a plain 200.
  for (const ByteRange& br : ranges) total += br.length;
  // Ranges that add up to more than the file are cheaper sent as the whole file.
  if (total > size) ranges.clear();

  const bool head = r.method == "HEAD";
  if (ranges.empty()) {
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (!head) CopyRange(w, f, 0, size);
    return;
  }
  if (ranges.size() == 1) {
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
    w.Header().Set("Content-Length", std::to_string(ranges[0].length));
    w.WriteHeader(206);
    if (!head) CopyRange(w, f, ranges[0].start, ranges[0].length);
    return;
  }
  const std::string boundary = Boundary();
  std::vector<std::string> heads;
  int64_t length = 0;
  // The part heads are built before anything is sent because Content-Length has to include them.
  // The "\r\n" in front of later heads ends the data of the part before, so the first head has
  // none.
  for (size_t i = 0; i < ranges.size(); ++i) {
    heads.push_back(std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Range: " +
                    ranges[i].ContentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n");
    length += static_cast<int64_t>(heads.back().size()) + ranges[i].length;
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.WriteString(heads[i])) return;
    // After a short part, later ones would sit at the wrong place under the Content-Length already
    // sent, so the reply stops.
    if (!CopyRange(w, f, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.WriteString(tail);
}

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order matters.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory name, not to an extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string ext = mstrings::ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

std::string HTTPDate(Clock::time_point t) {
  const time_t secs = Clock::to_time_t(t);
  struct tm tm;
  ::gmtime_r(&secs, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string s(text);
  // The names of days and months are the English ones in every form, as strptime reads them in
  // the C locale the program runs in.
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each form, since a form that fails halfway may have filled in some fields.
    struct tm tm = {};
    const char* end = ::strptime(s.c_str(), form, &tm);
    // The form has to use up the whole text, so trailing characters are refused. timegm reads the
    // fields as UTC, where mktime would apply the local time zone.
    if (end != nullptr && *end == '\0') return Clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

// Keeps two forms of the path: `upath` still has the client's trailing slash, which decides the
// redirects, while `name` is the cleaned form that is opened.
void ServeFile(mhttp::ResponseWriter& w, const mhttp::Request& r,
               const dashboardembed::FileSystem& fs, std::string_view url_path) {
  std::string upath(url_path);
  if (upath.empty() || upath.front() != '/') upath.insert(0, "/");
  // Tested before anything is opened, so it redirects even where no index file exists.
  if (upath.ends_with(kIndexPage)) {
    LocalRedirect(w, r, "./");
    return;
  }
  const std::string name = mfilepath::Clean(upath);
  auto f = fs.Open(name);
  if (!f) {
    OpenError(w, f.error());
    return;
  }
  auto d = (*f)->Stat();
  if (!d) {
    OpenError(w, d.error());
    return;
  }
  if (d->dir && upath.back() != '/') {
    LocalRedirect(w, r, Base(upath) + "/");
    return;
  }
  if (!d->dir && upath.back() == '/') {
    // The trailing slash makes the file name count as a directory, so ".." steps out of it:
    // "/static/js/main.js/" leads to "../main.js".
    LocalRedirect(w, r, "../" + Base(upath));
    return;
  }
  if (d->dir) {
    // The root is already "/", which would otherwise give "//index.html".
    const std::string index = (name == "/" ? std::string() : name) + std::string(kIndexPage);
    if (auto ff = fs.Open(index)) {
      // `f` and `d` are replaced together, so name, size and time describe the file that is sent.
      // An index that cannot be opened, or is itself a directory, leaves the listing.
      if (auto dd = (*ff)->Stat(); dd && !dd->dir) {
        f = std::move(ff);
        d = std::move(dd);
      }
    }
  }
  if (d->dir) {
    if (NotModifiedSince(r, d->mod_time)) {
      WriteNotModified(w);
      return;
    }
    if (auto mod = Seconds(d->mod_time)) w.Header().Set("Last-Modified", HTTPDate(*mod));
    DirList(w, r, **f);
    return;
  }
  ServeContent(w, r, d->name, d->mod_time, d->size, **f);
}

Handle DashboardFiles(const std::string& persist_path) {
  // The handler shares ownership, so the file system lives as long as a copy of the handler does.
  auto fs = std::make_shared<const LayeredFileSystem>(mfilepath::Join({persist_path, "dashboard"}),
                                                      &dashboardembed::HTTP);
  return [fs](mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
    ServeFile(w, r, *fs, ps.ByName("filepath"));
  };
}

}  // namespace vellicor::httpservice
