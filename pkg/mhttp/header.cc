#include "pkg/mhttp/header.h"

#include <algorithm>
#include <cstring>

#include "pkg/mstrings/strings.h"

namespace vellicor::mhttp {

namespace {

// Two names are one header name exactly when they are equal ignoring ASCII case: the canonical
// form changes only the case of letters, and where it puts upper case depends only on where the
// "-" are. So a look-up compares with the stored canonical names as it goes, and never builds
// the canonical form of the name it was given. Callers compare the names' marks (below) first.
bool SameName(std::string_view canonical, std::string_view name) {
  if (canonical.size() != name.size()) return false;
  // Names written in code are canonical already: most matches are equal bytes.
  if (std::memcmp(canonical.data(), name.data(), name.size()) == 0) return true;
  return mstrings::EqualFold(canonical, name);
}

// A name's length and its first byte with bit 0x20 set: names that are one ignoring ASCII case
// have the same mark, so a look-up compares strings only where the marks are equal. Most names
// of one length differ in their first letter, so the marks tell them apart (bytes that differ
// once bit 0x20 is set can never be letters of one name).
uint32_t Mark(std::string_view name) {
  if (name.empty()) return 0;
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(name.size(), 0xffffff));
  return length << 8 | static_cast<uint8_t>(name.front() | 0x20);
}

uint64_t Place(uint32_t mark, size_t index) {
  return uint64_t{mark} << 32 | static_cast<uint32_t>(index);
}

uint32_t MarkOf(uint64_t place) { return static_cast<uint32_t>(place >> 32); }

// The names' byte order, told by the first bytes where they differ, as most names do.
bool NameBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<uint8_t>(a.front()) < static_cast<uint8_t>(b.front());
  }
  return a < b;
}

// The room a header takes at its first entry: a small request's or reply's fields (a dozen), so
// that they take one allocation.
constexpr size_t kFirstRoom = 12;
// The entries a cleared header keeps for its next message, at most.
constexpr size_t kKeptRoom = 16;

std::vector<std::string> OneValue(std::string_view value) {
  std::vector<std::string> values;
  values.emplace_back(value);
  return values;
}

void CanonicalizeInPlace(std::string& name) {
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

}  // namespace

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  CanonicalizeInPlace(out);
  return out;
}

void Header::CopyLive(const Header& other) {
  entries_.assign(other.begin(), other.end());
  order_.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) order_[i] = Place(Mark(entries_[i].first), i);
  size_ = entries_.size();
}

Header& Header::operator=(const Header& other) {
  if (this != &other) CopyLive(other);
  return *this;
}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    order_ = std::move(other.order_);
    size_ = std::exchange(other.size_, 0);
    other.entries_.clear();
    other.order_.clear();
  }
  return *this;
}

void Header::Clear() {
  size_ = 0;
  // A message with many fields leaves no more room behind than a small one uses.
  if (entries_.size() > kKeptRoom) {
    entries_.resize(kKeptRoom);
    order_.resize(kKeptRoom);
    for (size_t i = 0; i < kKeptRoom; ++i) order_[i] = Place(Mark(entries_[i].first), i);
  }
}

size_t Header::Find(std::string_view name) const {
  const uint32_t mark = Mark(name);
  for (size_t at = 0; at < size_; ++at) {
    if (MarkOf(order_[at]) == mark && SameName(entries_[Index(order_[at])].first, name)) {
      return at;
    }
  }
  return size_;
}

void Header::Insert(std::string_view name, const std::string_view* value,
                    std::vector<std::string>* values) {
  const uint32_t mark = Mark(name);
  if (size_ < order_.size()) {
    // A spare entry: its strings' room takes the name and the value without allocating. The
    // exchanges of one connection mostly set the same names, so a spare that held this one keeps
    // its canonical form.
    const auto first_spare = order_.begin() + static_cast<std::ptrdiff_t>(size_);
    auto same = std::find_if(first_spare, order_.end(), [&](uint64_t place) {
      return MarkOf(place) == mark && SameName(entries_[Index(place)].first, name);
    });
    Entry& spare = entries_[Index(same != order_.end() ? *same : *first_spare)];
    if (same != order_.end()) {
      std::iter_swap(same, first_spare);
    } else {
      spare.first.assign(name);
      CanonicalizeInPlace(spare.first);
      *first_spare = Place(mark, Index(*first_spare));
    }
    if (value == nullptr) {
      spare.second = std::move(*values);
    } else if (spare.second.empty()) {
      spare.second.emplace_back(*value);
    } else {
      spare.second.resize(1);
      spare.second.front().assign(*value);
    }
  } else {
    Entry fresh(CanonicalKey(name), value == nullptr ? std::move(*values) : OneValue(*value));
    if (entries_.capacity() == 0) {
      entries_.reserve(kFirstRoom);
      order_.reserve(kFirstRoom);
    }
    entries_.push_back(std::move(fresh));
    order_.push_back(Place(mark, entries_.size() - 1));
  }
  // Into its place among the live entries, which keep their order.
  const auto live_end = order_.begin() + static_cast<std::ptrdiff_t>(size_);
  const uint64_t added = *live_end;
  const std::string& added_name = entries_[Index(added)].first;
  auto at = std::lower_bound(order_.begin(), live_end, added_name,
                             [this](uint64_t place, const std::string& n) {
                               return NameBefore(entries_[Index(place)].first, n);
                             });
  std::move_backward(at, live_end, live_end + 1);
  *at = added;
  ++size_;
}

std::string_view Header::Get(std::string_view name) const {
  const Entry* e = Live(Find(name));
  if (e == nullptr || e->second.empty()) return {};
  return e->second.front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  const Entry* e = Live(Find(name));
  return e == nullptr ? nullptr : &e->second;
}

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

void Header::Set(std::string_view name, std::string_view value) {
  // A name that is there already keeps its entry, and one that holds just this value is left
  // as it is: replies are often marked twice on their way out.
  Entry* e = Live(Find(name));
  if (e == nullptr) {
    Insert(name, &value, nullptr);
    return;
  }
  std::vector<std::string>& values = e->second;
  if (values.size() == 1 && values.front() == value) return;
  // `value` may lie in `values`: copied before they are replaced.
  std::string copy(value);
  values.assign(1, std::move(copy));
}

void Header::SetValues(std::string_view name, std::vector<std::string> values) {
  if (Entry* e = Live(Find(name))) {
    e->second = std::move(values);
  } else {
    Insert(name, nullptr, &values);
  }
}

void Header::Add(std::string_view name, std::string_view value) {
  if (Entry* e = Live(Find(name))) {
    e->second.emplace_back(value);
  } else {
    Insert(name, &value, nullptr);
  }
}

void Header::Del(std::string_view name) {
  const size_t at = Find(name);
  if (at != size_) DelAt(at);
}

std::string Header::Take(std::string_view name) {
  const size_t at = Find(name);
  if (at == size_) return {};
  std::vector<std::string>& values = Live(at)->second;
  std::string first = values.empty() ? std::string() : std::move(values.front());
  DelAt(at);
  return first;
}

void Header::DelAt(size_t at) {
  const auto it = order_.begin() + static_cast<std::ptrdiff_t>(at);
  const auto live_end = order_.begin() + static_cast<std::ptrdiff_t>(size_);
  const uint64_t deleted = *it;
  std::move(it + 1, live_end, it);
  *(live_end - 1) = deleted;
  --size_;
}

}  // namespace vellicor::mhttp
