/*
 * Keeps one tree of path segments per HTTP method and dispatches requests through it. Handle grows
 * a tree from a pattern; Lookup and Match walk it, backing out of branches that lead nowhere.
 * ServeHTTP decodes the path and tries an exact match, then the redirects, then the answers built
 * from Allowed, and last the not-found answer. The redirect attempts repeat the same walk on a
 * changed path, so a redirect is sent only when a route of the request's method takes the new
 * path.
 */
#include "internal/httpservice/path_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/mstrings/html.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::httpservice {

// If a pattern uses a name twice, the first value wins. The view points into this object and must
// not outlive it.
std::string_view Params::ByName(std::string_view name) const {
  for (const Param& p : list_) {
    if (p.key == name) return p.value;
  }
  return {};
}

struct PathRouter::Node {
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  bool has_catch_all = false;
  std::string catch_all_name;
  httpservice::Handle catch_all;
  bool has_handle = false;
  httpservice::Handle handle;
};

namespace {

using Node = PathRouter::Node;

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The path begins with "/".
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Room for the routes' longest paths at once, instead of growing through 1, 2 and 4.
  out.reserve(8);
  // Callers have checked the leading "/"; remove_prefix on an empty view would be undefined.
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Finds the handler for segs[i..] below `n`. With `fold`, literal segments also match without
// regard to case. `fixed`, when given, gets the matched path as the routes spell it.
const httpservice::Handle* Match(const Node* n, const std::vector<std::string_view>& segs, size_t i,
                                 bool fold, Params* params, std::string* fixed) {
  if (i == segs.size()) return n->has_handle ? &n->handle : nullptr;
  const std::string_view seg = segs[i];
  const size_t fixed_len = fixed ? fixed->size() : 0;
  const size_t params_len = params->list().size();
  auto append = [fixed](std::string_view text) {
    if (fixed) fixed->append("/").append(text);
  };
  // Drops what a failed branch added. With routes /p/static/raw and /p/:id/x, the path /p/static/x
  // first goes into "static", finds no "x" there, and must lose that text before :id takes the
  // segment.
  auto undo = [&] {
    if (fixed) fixed->resize(fixed_len);
    params->list().resize(params_len);
  };
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    append(it->first);
    if (auto* h = Match(it->second.get(), segs, i + 1, fold, params, fixed)) return h;
    undo();
  }
  if (fold) {
    for (const auto& [text, child] : n->statics) {
      // The exact spelling was already tried above, so that child is not walked a second time.
      if (text == seg || !mstrings::EqualFold(text, seg)) continue;
      append(text);
      if (auto* h = Match(child.get(), segs, i + 1, fold, params, fixed)) return h;
      undo();
    }
  }
  if (n->param && !seg.empty()) {
    params->list().push_back({n->param_name, std::string(seg)});
    append(seg);
    if (auto* h = Match(n->param.get(), segs, i + 1, fold, params, fixed)) return h;
    undo();
  }
  // A catch-all cannot fail, so it comes last and needs no undo. Empty segments are kept: {"a",
  // ""} gives "/a/".
  if (n->has_catch_all) {
    std::string rest;
    for (size_t j = i; j < segs.size(); ++j) rest.append("/").append(segs[j]);
    // Has to come before the move below, which leaves rest unspecified.
    if (fixed) fixed->append(rest);
    params->list().push_back({n->catch_all_name, std::move(rest)});
    return &n->catch_all;
  }
  return nullptr;
}

// `fixed` may be null where the spelling of the match is not wanted.
const httpservice::Handle* Lookup(const Node* root, std::string_view path, bool fold,
                                  Params* params, std::string* fixed) {
  // Also turns away the "*" of an OPTIONS request, which Allowed treats separately.
  if (path.empty() || path.front() != '/') return nullptr;
  // The longest routes have three parameters; their list grows once.
  params->list().reserve(4);
  return Match(root, Segments(path), 0, fold, params, fixed);
}

// "/" becomes "", which Lookup refuses, so toggling the root never finds a route.
std::string ToggleSlash(std::string_view path) {
  if (path.ends_with('/')) return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

void PlainError(mhttp::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.WriteString(fmt::format("{}\n", text));
}

}  // namespace

// Defined here because destroying a unique_ptr<Node> needs the complete Node, which the header
// only declares.
PathRouter::PathRouter() = default;
PathRouter::~PathRouter() = default;

// Walks down from the method's root, creates the nodes that are missing and puts h where the
// pattern ends. Patterns with a parameter in the same place share one child, so its name must
// agree: after "/a/:id", "/a/:id/x" continues from that child and "/a/:other" is refused.
merrors::Error PathRouter::Handle(std::string_view method, std::string_view pattern,
                                  httpservice::Handle h) {
  if (pattern.empty() || pattern.front() != '/') {
    return merrors::Errorf("path must begin with '/' in path {:?}", std::string(pattern));
  }
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  const std::vector<std::string_view> segs = Segments(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string_view seg = segs[i];
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      const std::string name(seg.substr(1));
      if (name.empty()) {
        return merrors::Errorf("parameters must have a name in path {:?}", std::string(pattern));
      }
      if (seg.front() == '*') {
        if (i + 1 != segs.size()) {
          return merrors::Errorf("catch-all must be the last segment in path {:?}",
                                 std::string(pattern));
        }
        // There is one catch-all slot per node, so a second one is refused even under another
        // name.
        if (n->has_catch_all) {
          return merrors::Errorf("a route is already registered for path {:?}",
                                 std::string(pattern));
        }
        n->has_catch_all = true;
        n->catch_all_name = name;
        n->catch_all = std::move(h);
        return {};
      }
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        return merrors::Errorf("parameter {:?} conflicts with {:?} in path {:?}", name,
                               n->param_name, std::string(pattern));
      }
      n = n->param.get();
      continue;
    }
    // The empty segment after a trailing slash is stored as a literal too, which keeps "/a" and
    // "/a/" separate routes.
    auto& child = n->statics[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  if (n->has_handle) {
    return merrors::Errorf("a route is already registered for path {:?}", std::string(pattern));
  }
  n->has_handle = true;
  n->handle = std::move(h);
  return {};
}

std::string PathRouter::Allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> methods;
  for (const auto& [m, root] : trees_) {
    // OPTIONS is added once below; listing it here as well would repeat it.
    if (m == method || m == "OPTIONS") continue;
    Params params;
    if (path == "*" || Lookup(root.get(), path, false, &params, nullptr)) methods.push_back(m);
  }
  if (methods.empty()) return {};
  methods.push_back("OPTIONS");
  // The map yields its keys sorted, but OPTIONS was put at the end: GET, POST, OPTIONS has to
  // become GET, OPTIONS, POST.
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const std::string& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void PathRouter::ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request& r) {
  // Most paths hold no escape: those are routed where they lie, without a copy.
  std::string_view path = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
  // Declared out here because path may view it until the function returns.
  std::string unescaped;
  if (path.find('%') != std::string_view::npos) {
    bool ok = true;
    // The whole path is decoded before it is split, so an escaped slash separates segments. With a
    // malformed escape the raw text is routed as it stands.
    unescaped = UnescapePath(path, &ok);
    path = ok ? std::string_view(unescaped) : std::string_view(r.path);
  }

  if (auto it = trees_.find(r.method); it != trees_.end()) {
    Params params;
    if (const auto* h = Lookup(it->second.get(), path, false, &params, nullptr)) {
      (*h)(w, r, params);
      return;
    }
    std::string fixed;
    if (r.method != "CONNECT" && path != "/" && !path.empty() && path.front() == '/') {
      auto redirect = [&](std::string_view to) {
        // A 307 makes the client repeat its method and body, which a 301 does not guarantee for a
        // POST.
        const int code = r.method == "GET" ? 301 : 307;
        std::string location = location_base ? location_base(r) : std::string();
        // The path was decoded for matching, so it is escaped again here: "/a b" goes out as
        // "/a%20b".
        location += EscapePath(to);
        if (!r.raw_query.empty()) location += "?" + r.raw_query;
        w.Header().Set("Location", location);
        if (r.method == "GET") {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          w.WriteHeader(code);
          w.WriteString(fmt::format("<a href=\"{}\">{}</a>.\n\n", mstrings::HTMLEscape(location),
                                    mhttp::StatusText(code)));
        } else {
          w.WriteHeader(code);
        }
      };
      if (redirect_trailing_slash) {
        const std::string toggled = ToggleSlash(path);
        params = {};
        if (Lookup(it->second.get(), toggled, false, &params, nullptr)) {
          redirect(toggled);
          return;
        }
      }
      if (redirect_fixed_path) {
        const std::string cleaned = CleanPath(path);
        // The second candidate serves paths wrong in both case and slash: "/API/CONFIG/" matches
        // nothing even when folded, but "/API/CONFIG" gives "/api/config".
        for (const std::string& candidate : {cleaned, ToggleSlash(cleaned)}) {
          params = {};
          fixed.clear();
          if (Lookup(it->second.get(), candidate, true, &params, &fixed)) {
            redirect(fixed);
            return;
          }
        }
      }
    }
  }

  // With handle_options off, OPTIONS is handled like any other method and can end in the 405
  // branch.
  if (r.method == "OPTIONS" && handle_options) {
    if (std::string allow = Allowed(path, "OPTIONS"); !allow.empty()) {
      w.Header().Set("Allow", allow);
      if (global_options) global_options(w, r, Params());
      return;
    }
  } else if (handle_method_not_allowed) {
    if (std::string allow = Allowed(path, r.method); !allow.empty()) {
      w.Header().Set("Allow", allow);
      PlainError(w, 405, mhttp::StatusText(405));
      return;
    }
  }
  if (not_found) {
    not_found(w, r, Params());
    return;
  }
  PlainError(w, 404, "404 page not found");
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." above the root is dropped, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string cleaned;
  for (std::string_view seg : out) cleaned.append("/").append(seg);
  if (cleaned.empty()) return "/";
  // A final "." or ".." names a directory, so the slash is added: "/a/b/.." gives "/a/". Without
  // any slash, npos + 1 wraps to 0 and last is the whole path.
  const std::string_view last = path.substr(path.find_last_of('/') + 1);
  if (path.ends_with('/') || last == "." || last == "..") cleaned += "/";
  return cleaned;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A".
std::string UnescapePath(std::string_view path, bool* ok) {
  *ok = true;
  if (path.find('%') == std::string_view::npos) return std::string(path);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must lie inside the path; a "%4" at the end is malformed.
    int hi = i + 2 < path.size() ? hex(path[i + 1]) : -1;
    int lo = i + 2 < path.size() ? hex(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      *ok = false;
      return {};
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". "%", "?" and "#" are escaped, which keeps
// the result from starting a query or fragment.
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (char c : path) {
    // isalnum is undefined for negative values, which a plain char may hold for bytes above 0x7F.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace vellicor::httpservice
