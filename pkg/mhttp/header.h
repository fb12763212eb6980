// Header: the multi-value header set of a request or a reply.
//
// Names are kept in canonical form (first letter and every letter after "-" upper case, the rest
// lower case); every operation canonicalises the name it is given, so "content-type" and
// "Content-Type" are one entry. Iteration runs in ascending byte order of the names, which is
// also the order in which a reply's header is written. Values keep their order of insertion.
//
// A Header is a plain value: not safe for concurrent mutation.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::mhttp {

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Header() = default;

  // The first value of `name`, "" when it has none.
  std::string_view Get(std::string_view name) const;
  // All values of `name`; nullptr when the name is absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // True when a value of `name`, read as a comma-separated list, holds `token` (ASCII case
  // ignored): HasToken("Connection", "close").
  bool HasToken(std::string_view name, std::string_view token) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Replaces every value of `name` by `values` (an empty list keeps the name with no value).
  void SetValues(std::string_view name, std::vector<std::string> values);
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { map_.clear(); }

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

  friend bool operator==(const Header& a, const Header& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

// The canonical form of a header name: its first letter and every letter after a "-" upper case,
// all other ASCII letters lower case ("x-request-id" is "X-Request-Id").
std::string CanonicalKey(std::string_view name);

}  // namespace vellicor::mhttp
