#include "pkg/mhttp/header.h"

#include "product/product.h"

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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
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
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string CanonicalKey(std::string_view name) {
  if (IsCanonical(name)) return std::string(name);
  return product::CanonicalHeaderKey(name);
}

// Lookups avoid building a string when the caller's name is already canonical, which is the
// common case for names written in code.
Header::Map::const_iterator Find(const Header::Map& map, std::string_view name) {
  if (IsCanonical(name)) return map.find(name);
  return map.find(product::CanonicalHeaderKey(name));
}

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
  std::vector<std::string>& values = map_[CanonicalKey(name)];
  values.assign(1, std::string(value));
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
