// Header: the multi-value header set of a request or a reply.
//
// Names are kept in canonical form (first letter and every letter after "-" upper case, the rest
// lower case), made so once, when a name first enters the header; every look-up matches the name
// it is given ignoring ASCII case, so "content-type" and "Content-Type" are one entry. Iteration
// runs in ascending byte order of the names, which is also the order in which a reply's header
// is written. Values keep their order of insertion.
//
// The entries lie in one vector and stay where they were made; their order is a list of their
// places, so that a name set among a dozen others moves a few integers, not strings. Each place
// carries its name's length and first letter (case folded), so that a look-up passes over the
// other names without reaching their strings. A
// request's or a reply's dozen fields cost two allocations for the set and none for a look-up.
// Entries that were cleared or deleted stay behind the live ones in that list with their
// strings' room, and the next names set take them over, so a header cleared for each message of
// a connection allocates little once it has served one.
//
// A Header is a plain value: not safe for concurrent mutation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
  // A copy holds the live entries only; a move takes all, and leaves the other header empty.
  Header(const Header& other) { CopyLive(other); }
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept
      : entries_(std::move(other.entries_)),
        order_(std::move(other.order_)),
        size_(std::exchange(other.size_, 0)) {
    other.entries_.clear();
    other.order_.clear();
  }
  Header& operator=(Header&& other) noexcept;

  // The live entries in name order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return entries_[static_cast<uint32_t>(*at_)]; }
    pointer operator->() const { return &entries_[static_cast<uint32_t>(*at_)]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class Header;
    const_iterator(const Entry* entries, const uint64_t* at) : entries_(entries), at_(at) {}
    const Entry* entries_ = nullptr;
    const uint64_t* at_ = nullptr;
  };

  // The first value of `name`, "" when it has none.
  std::string_view Get(std::string_view name) const;
  // All values of `name`; nullptr when the name is absent. Valid until the header next changes.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != size_; }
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
  // Deletes `name` and gives its first value, "" when it had none: a look-up and a deletion in
  // one pass over the names.
  std::string Take(std::string_view name);
  // Leaves the header empty, keeping the room of a few entries for the names set next.
  void Clear();

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const_iterator begin() const { return {entries_.data(), order_.data()}; }
  const_iterator end() const { return {entries_.data(), order_.data() + size_}; }

  friend bool operator==(const Header& a, const Header& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The place in `order_` of the live entry of `name`; size_ when there is none.
  size_t Find(std::string_view name) const;
  Entry* Live(size_t at) { return at == size_ ? nullptr : &entries_[Index(order_[at])]; }
  // Moves the live entry at `at` behind the live ones, where it stays as a spare.
  void DelAt(size_t at);
  const Entry* Live(size_t at) const {
    return at == size_ ? nullptr : &entries_[Index(order_[at])];
  }
  static uint32_t Index(uint64_t place) { return static_cast<uint32_t>(place); }
  // Inserts `name` (absent) in its place with `value` (or with `values` when `value` is null),
  // in a spare entry when there is one. The value is copied before any entry moves, so a value
  // taken from this header stays valid.
  void Insert(std::string_view name, const std::string_view* value,
              std::vector<std::string>* values);
  // Makes this header hold `other`'s live entries, in order, and nothing else.
  void CopyLive(const Header& other);

  // Every entry, live or spare, where it was made.
  Entries entries_;
  // The places of the entries in `entries_`: [0, size_) the live ones in name order, then the
  // spare ones. A place is the entry's index in its low 32 bits and its name's mark (length and
  // folded first letter) in the high ones.
  std::vector<uint64_t> order_;
  size_t size_ = 0;
};

// The canonical form of a header name: its first letter and every letter after a "-" upper case,
// all other ASCII letters lower case ("x-request-id" is "X-Request-Id").
std::string CanonicalKey(std::string_view name);

}  // namespace vellicor::mhttp
