// Header: the multi-value header set of a request or a reply.
//
// Names are kept in canonical form (first letter and every letter after "-" upper case, the rest
// lower case), made so once, when a name first enters the header; every look-up matches the name
// it is given ignoring ASCII case, so "content-type" and "Content-Type" are one entry. Iteration
// runs in ascending byte order of the names, which is also the order in which a reply's header
// is written. Values keep their order of insertion.
//
// The entries lie in one vector, kept in that order: a request's or a reply's dozen fields cost
// one allocation for the set and none for a look-up. Clear keeps that room for the next message.
//
// A Header is a plain value: not safe for concurrent mutation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellicor::mhttp {

class Header {
 public:
  // A name in canonical form and its values.
  using Entry = std::pair<std::string, std::vector<std::string>>;
  using Entries = std::vector<Entry>;

  Header() = default;

  // The first value of `name`, "" when it has none.
  std::string_view Get(std::string_view name) const;
  // All values of `name`; nullptr when the name is absent. Valid until the header next changes.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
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
  // Leaves the header empty, keeping its room.
  void Clear() { entries_.clear(); }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const Header& a, const Header& b) { return a.entries_ == b.entries_; }

 private:
  const Entry* Find(std::string_view name) const;
  Entry* Find(std::string_view name) {
    return const_cast<Entry*>(static_cast<const Header*>(this)->Find(name));
  }
  // Inserts `name` (absent) in its place. The values are made before the entries move, so a value
  // taken from this header stays valid.
  void Insert(std::string_view name, std::vector<std::string> values);

  Entries entries_;
};

// The canonical form of a header name: its first letter and every letter after a "-" upper case,
// all other ASCII letters lower case ("x-request-id" is "X-Request-Id").
std::string CanonicalKey(std::string_view name);

}  // namespace vellicor::mhttp
