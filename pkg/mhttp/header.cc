#include "pkg/mhttp/header.h"

#include <tuple>

#include "pkg/mstrings/strings.h"

namespace vellicor::mhttp {

namespace {

bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

bool Header::HasToken(std::string_view name, std::string_view token) const {
  const std::vector<std::string>* values = Values(name);
  if (values == nullptr) return false;
  for (std::string_view list : *values) {
    while (!list.empty()) {
      size_t comma = list.find(',');
      if (mstrings::EqualFold(mstrings::Trim(list.substr(0, comma), " \t"), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// Lookups avoid building a string when the caller's name is already canonical, which is the
// common case for names written in code.
template <class M>
auto Find(M& map, std::string_view name) {
  if (IsCanonical(name)) return map.find(name);
  return map.find(CanonicalKey(name));
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  auto it = Find(map_, name);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = Find(map_, name);
  return it == map_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view name) const { return Find(map_, name) != map_.end(); }

void Header::Set(std::string_view name, std::string_view value) {
  // A name that is there already keeps its entry, and one that holds just this value is left
  // as it is: replies are often marked twice on their way out. One search serves both the
  // look-up and the insertion, and the value is copied once, into its place.
  std::string canonical;
  if (!IsCanonical(name)) {
    canonical = CanonicalKey(name);
    name = canonical;
  }
  auto found = map_.lower_bound(name);
  if (found == map_.end() || found->first != name) {
    found = map_.emplace_hint(
        found, std::piecewise_construct,
        std::forward_as_tuple(canonical.empty() ? std::string(name) : std::move(canonical)),
        std::forward_as_tuple());
    found->second.emplace_back(value);
    return;
  }
  std::vector<std::string>& values = found->second;
  if (values.size() == 1 && values.front() == value) return;
  // `value` may lie in `values`: copied before they are replaced.
  std::string copy(value);
  values.assign(1, std::move(copy));
}

void Header::SetValues(std::string_view name, std::vector<std::string> values) {
  map_[CanonicalKey(name)] = std::move(values);
}

void Header::Add(std::string_view name, std::string_view value) {
  map_[CanonicalKey(name)].emplace_back(value);
}

void Header::Del(std::string_view name) {
  auto it = Find(map_, name);
  if (it != map_.end()) map_.erase(it);
}

}  // namespace vellicor::mhttp
