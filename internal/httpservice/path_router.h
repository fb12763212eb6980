// PathRouter: the HTTP service's route table.
//
// Routes are registered per method for path patterns made of "/"-separated segments: a literal
// segment, a named parameter ":name" that takes one non-empty segment, or, as the last segment, a
// catch-all "*name" that takes the rest of the path with its leading "/" ("/dashboard/*filepath"
// gives "/a/b" for "/dashboard/a/b" and "/" for "/dashboard/"). Where several patterns could take
// a path, a literal segment wins over a parameter and a parameter over a catch-all.
//
// Paths are matched percent-decoded. A request that matches no route of its method is, in order:
//   - redirected (301 for GET, 307 otherwise; never for CONNECT or "/") to the same path with a
//     trailing slash added or removed, or else to the cleaned path that a route matches without
//     regard to letter case, when such a route of its method exists. The location is absolute:
//     the base URL of `location_base` followed by the corrected path and the original query;
//   - for OPTIONS with routes of other methods on the path: "Allow" (those methods and OPTIONS,
//     sorted, joined by ", ") and then `global_options`;
//   - where `handle_method_not_allowed` is on, for a path with routes of other methods: 405 with
//     the same "Allow";
//   - handed to `not_found`, or answered 404.
//
// Thread-safety: routes and options are set before the first request; ServeHTTP may then run on
// any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"

namespace vellicor::httpservice {

struct Param {
  std::string key;
  std::string value;
};

// The path parameters of a matched route, in pattern order.
class Params {
 public:
  // The value of the parameter `name`, "" when there is none.
  std::string_view ByName(std::string_view name) const;
  const std::vector<Param>& list() const { return list_; }
  std::vector<Param>& list() { return list_; }

 private:
  std::vector<Param> list_;
};

using Handle = std::function<void(mhttp::ResponseWriter&, mhttp::Request&, const Params&)>;

class PathRouter : public mhttp::Handler {
 public:
  PathRouter();
  ~PathRouter() override;

  // Adds a route. Fails on a pattern that does not begin with "/", an empty parameter name, a
  // catch-all that is not last, or a route already registered for the same method and pattern
  // shape.
  merrors::Error Handle(std::string_view method, std::string_view pattern, httpservice::Handle h);

  void ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request& r) override;

  // The methods other than `method` (and OPTIONS) whose routes match `path`, with OPTIONS,
  // sorted and joined by ", "; "" when there are none. The path "*" counts every method.
  std::string Allowed(std::string_view path, std::string_view method) const;

  bool redirect_trailing_slash = true;
  bool redirect_fixed_path = true;
  bool handle_method_not_allowed = true;
  bool handle_options = true;
  httpservice::Handle global_options;
  httpservice::Handle not_found;
  // "scheme://host" of a request, the base of redirect locations; unset: relative locations.
  std::function<std::string(const mhttp::Request&)> location_base;

  struct Node;

 private:
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

// The path with "." and ".." segments resolved, repeated slashes folded, a leading "/" and the
// trailing slash kept ("" becomes "/").
std::string CleanPath(std::string_view path);

// Percent-decodes a path; nullopt-like empty result with `ok` false on a malformed escape.
std::string UnescapePath(std::string_view path, bool* ok);
// Escapes a decoded path for a URL (bytes outside the path's unreserved set as %XX).
std::string EscapePath(std::string_view path);

}  // namespace vellicor::httpservice
