#include "pkg/mhttp/header.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/mstrings/strings.h"

namespace vellicor::mhttp {
namespace {

TEST(Header, CanonicalKey) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"etag", "Etag"},
      {"-a--b", "-A--B"},
      {"x_y", "X_y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalKey(c.in), c.want) << c.in;
}

TEST(Header, NamesMeetInCanonicalFormAndTokensIgnoreCase) {
  Header h;
  h.Add("connection", "keep-alive");
  h.Add("CONNECTION", " Upgrade ,\tClose");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.begin()->first, "Connection");
  EXPECT_EQ(h.Values("Connection")->size(), 2u);
  EXPECT_TRUE(h.HasToken("connection", "close"));
  EXPECT_TRUE(h.HasToken("Connection", "UPGRADE"));
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_FALSE(h.HasToken("Upgrade", "close"));
}

TEST(Header, SetLeavesOneValue) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // empty: the name is absent
    std::string set_name;
    std::string value;
  } cases[] = {
      {"absent", {}, "x-request-id", "a"},
      {"one other value", {"b"}, "X-Request-Id", "a"},
      {"the same value", {"a"}, "x-REQUEST-id", "a"},
      {"several values, the first the same", {"a", "b"}, "X-Request-Id", "a"},
      {"empty value", {"a"}, "X-Request-Id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.Set("Etag", "\"e\"");
    if (!c.before.empty()) h.SetValues("X-Request-Id", c.before);
    h.Set(c.set_name, c.value);
    ASSERT_NE(h.Values("X-Request-Id"), nullptr);
    EXPECT_EQ(*h.Values("X-Request-Id"), std::vector<std::string>{c.value});
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.Get("Etag"), "\"e\"");
  }
  // A value taken from the header itself.
  Header h;
  h.SetValues("X-Request-Id", {"first", "second"});
  h.Set("X-Request-Id", h.Get("X-Request-Id"));
  EXPECT_EQ(*h.Values("X-Request-Id"), std::vector<std::string>{"first"});
}

// Each case runs its operations on an empty header and expects the entries in iteration order,
// which is the order a reply's head is written in.
TEST(Header, OperationsLeaveEntriesInNameOrder) {
  using Values = std::vector<std::string>;
  using Entries = std::vector<std::pair<std::string, Values>>;
  struct Op {
    char kind;  // 'a' Add, 's' Set, 'v' SetValues, 'd' Del, 'c' Clear
    std::string name;
    Values values;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    Entries want;
  } cases[] = {
      {"names of any case meet in canonical form",
       {{'a', "x-forwarded-for", {"1"}}, {'a', "X-FORWARDED-FOR", {"2"}}},
       {{"X-Forwarded-For", {"1", "2"}}}},
      {"repeated fields keep their order",
       {{'a', "Via", {"c"}}, {'a', "Via", {"a"}}, {'a', "Via", {"b"}}},
       {{"Via", {"c", "a", "b"}}}},
      {"iteration in byte order of the canonical names, not of arrival",
       {{'a', "x-b", {"1"}},
        {'a', "content-type", {"2"}},
        {'a', "X-a", {"3"}},
        {'a', "accept", {"4"}}},
       {{"Accept", {"4"}}, {"Content-Type", {"2"}}, {"X-A", {"3"}}, {"X-B", {"1"}}}},
      {"Set replaces every value, Add after it appends",
       {{'a', "Vary", {"a"}}, {'a', "Vary", {"b"}}, {'s', "vary", {"c"}}, {'a', "VARY", {"d"}}},
       {{"Vary", {"c", "d"}}}},
      {"Del of any case removes the name, others stay",
       {{'a', "A", {"1"}}, {'a', "B", {"2"}}, {'a', "C", {"3"}}, {'d', "b", {}}},
       {{"A", {"1"}}, {"C", {"3"}}}},
      {"Del of an absent name changes nothing",
       {{'a', "A", {"1"}}, {'d', "Ab", {}}, {'d', "", {}}},
       {{"A", {"1"}}}},
      {"empty values are values",
       {{'a', "X-Empty", {""}}, {'a', "x-empty", {""}}, {'s', "X-Set", {""}}},
       {{"X-Empty", {"", ""}}, {"X-Set", {""}}}},
      {"SetValues with no value keeps the name",
       {{'v', "x-none", {}}, {'v', "X-Two", {"1", "2"}}},
       {{"X-None", {}}, {"X-Two", {"1", "2"}}}},
      {"names that differ in more than case stay apart",
       {{'a', "X-Ab", {"1"}}, {'a', "X_ab", {"2"}}, {'a', "Xab", {"3"}}, {'a', "X-Aa", {"4"}}},
       {{"X-Aa", {"4"}}, {"X-Ab", {"1"}}, {"X_ab", {"2"}}, {"Xab", {"3"}}}},
      {"a deleted name comes back in its place",
       {{'a', "B", {"1"}}, {'a', "A", {"2"}}, {'a', "C", {"3"}}, {'d', "A", {}}, {'s', "a", {"4"}}},
       {{"A", {"4"}}, {"B", {"1"}}, {"C", {"3"}}}},
      // Cleared and deleted entries stay behind the live ones and are taken by names set later.
      {"a cleared header takes new names in their order",
       {{'a', "B", {"1"}},
        {'a', "A", {"2"}},
        {'a', "C", {"3"}},
        {'a', "C", {"4"}},
        {'c', "", {}},
        {'a', "z", {"5"}},
        {'a', "b", {"6"}},
        {'a', "B", {"7"}},
        {'s', "a", {""}},
        {'s', "c", {"8"}}},
       {{"A", {""}}, {"B", {"6", "7"}}, {"C", {"8"}}, {"Z", {"5"}}}},
      {"deleted names' room is taken by new names in their own place",
       {{'a', "A", {"1"}},
        {'a', "B", {"2"}},
        {'a', "C", {"3"}},
        {'d', "a", {}},
        {'d', "C", {}},
        {'a', "d", {"4"}},
        {'s', "0", {"5"}}},
       {{"0", {"5"}}, {"B", {"2"}}, {"D", {"4"}}}},
      {"a deleted name with several values leaves them behind",
       {{'a', "X", {"1"}},
        {'a', "X", {"2"}},
        {'a', "X", {"3"}},
        {'d', "X", {}},
        {'s', "Y", {"4"}},
        {'a', "X", {"5"}}},
       {{"X", {"5"}}, {"Y", {"4"}}}},
      {"SetValues takes a spare entry whole",
       {{'a', "X", {"1"}}, {'d', "X", {}}, {'v', "Y", {"2", "3"}}, {'v', "Z", {}}},
       {{"Y", {"2", "3"}}, {"Z", {}}}},
      {"a deleted name is absent",
       {{'a', "X", {"1"}}, {'a', "Y", {"2"}}, {'d', "x", {}}, {'a', "Y", {"3"}}},
       {{"Y", {"2", "3"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case 'a':
          h.Add(op.name, op.values.at(0));
          break;
        case 's':
          h.Set(op.name, op.values.at(0));
          break;
        case 'v':
          h.SetValues(op.name, op.values);
          break;
        case 'd':
          h.Del(op.name);
          break;
        case 'c':
          h.Clear();
          break;
      }
    }
    EXPECT_EQ(Entries(h.begin(), h.end()), c.want);
    EXPECT_EQ(h.size(), c.want.size());
    EXPECT_EQ(h.empty(), c.want.empty());
    // Names no case wants are absent, whatever entries were there before.
    for (const char* gone : {"x", "X", "C", "c"}) {
      const bool wanted = std::any_of(c.want.begin(), c.want.end(), [&](const auto& e) {
        return mstrings::EqualFold(e.first, gone);
      });
      EXPECT_EQ(h.Has(gone), wanted) << gone;
    }
    for (const auto& [name, values] : c.want) {
      // Every look-up finds the entry whatever the case of the name it is given.
      std::string upper = name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      for (const std::string& asked : {name, mstrings::ToLower(name), upper}) {
        ASSERT_NE(h.Values(asked), nullptr) << asked;
        EXPECT_EQ(*h.Values(asked), values) << asked;
        EXPECT_TRUE(h.Has(asked)) << asked;
        EXPECT_EQ(h.Get(asked), values.empty() ? "" : values.front()) << asked;
      }
    }
  }
}

// Past the room a header takes at first, entries keep their order and look-ups still find them;
// values taken from the header itself stay valid while it grows.
TEST(Header, ManyFields) {
  Header h;
  std::vector<std::pair<std::string, std::vector<std::string>>> want;
  for (int i = 39; i >= 0; --i) {
    const std::string name = fmt::format("x-field-{:02}", i);
    h.Add(name, fmt::format("value of field {} long enough to live outside the string", i));
    if (i % 3 == 0) h.Add(CanonicalKey(name), "second");
  }
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> values{
        fmt::format("value of field {} long enough to live outside the string", i)};
    if (i % 3 == 0) values.push_back("second");
    want.emplace_back(fmt::format("X-Field-{:02}", i), values);
  }
  EXPECT_EQ((std::vector<std::pair<std::string, std::vector<std::string>>>(h.begin(), h.end())),
            want);
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("X-FIELD-{:02}", i);
    EXPECT_EQ(h.Get(name), want[i].second.front()) << name;
  }
  // Each new name inserted may move the entries: the value is copied before that.
  for (int i = 0; i < 40; ++i) h.Add(fmt::format("A-Copy-{:02}", i), h.Get("X-Field-39"));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(h.Get(fmt::format("a-copy-{:02}", i)), want[39].second.front());
  }
  for (int i = 0; i < 40; ++i) h.Set(fmt::format("B-Copy-{:02}", i), h.Get("A-Copy-00"));
  EXPECT_EQ(h.Get("B-Copy-39"), want[39].second.front());
  EXPECT_EQ(h.size(), 120u);
  h.Clear();
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.Has("X-Field-00"));
  EXPECT_EQ(h.begin(), h.end());
  h.Add("x-field-00", "again");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("X-Field-00"), "again");
}

// A long run of operations over a pool of names, cleared now and then (so that spares of every
// name are taken over in every order, and a header of more names than it keeps shrinks), leaves
// what a plain ordered map of the canonical names would hold, after every step.
TEST(Header, LongRunsOfOperationsMatchAnOrderedMap) {
  // Names of several lengths and first letters, some alike in both, so that entries left spare
  // come back under other names.
  constexpr std::string_view kStems[] = {"x-name", "accept", "a", "content-kind"};
  std::vector<std::string> pool;
  for (int i = 0; i < 24; ++i) {
    pool.push_back(fmt::format("{}-{:02}", kStems[i % 4], (i * 7) % 24));
  }
  std::map<std::string, std::vector<std::string>> model;
  Header h;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 4000; ++step) {
    std::string name = pool[next(step < 2000 ? 24 : 6)];
    if (next(2) == 0) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    const std::string key = CanonicalKey(name);
    const std::string value = std::to_string(step);
    switch (next(10)) {
      case 0:
        if (next(2) == 0) {
          h.Del(name);
        } else {
          const auto it = model.find(key);
          ASSERT_EQ(h.Take(name), it == model.end() ? "" : it->second.front()) << "step " << step;
        }
        model.erase(key);
        break;
      case 1:
        if (next(4) == 0) {
          h.Clear();
          model.clear();
        }
        break;
      case 2:
      case 3:
        h.Add(name, value);
        model[key].push_back(value);
        break;
      default:
        h.Set(name, value);
        model[key] = {value};
        break;
    }
    ASSERT_EQ(h.size(), model.size()) << "step " << step;
    auto want = model.begin();
    for (const auto& [n, values] : h) {
      ASSERT_EQ(n, want->first) << "step " << step;
      ASSERT_EQ(values, want->second) << "step " << step;
      ++want;
    }
    ASSERT_EQ(h.Get(name), model.contains(key) ? std::string_view(model[key].front()) : "");
    if (step % 97 == 0) {
      ASSERT_EQ(Header(h), h);
    }
  }
}

// A copy holds the live entries alone and equals the original; a moved-from header is empty and
// can be used again.
TEST(Header, CopiesAndMovesHoldTheLiveEntries) {
  Header h;
  h.Add("B", "1");
  h.Add("A", "2");
  h.Add("C", "3");
  h.Del("A");
  Header copy = h;
  EXPECT_EQ(copy, h);
  EXPECT_FALSE(copy.Has("A"));
  EXPECT_EQ(copy.size(), 2u);
  Header assigned;
  assigned.Add("Z", "9");
  assigned = h;
  EXPECT_EQ(assigned, h);
  EXPECT_FALSE(assigned.Has("Z"));
  copy.Set("A", "4");
  EXPECT_NE(copy, h);

  Header moved = std::move(h);
  EXPECT_EQ(moved, assigned);
  EXPECT_TRUE(h.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  h.Add("D", "5");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("d"), "5");
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.Get("C"), "3");
}

}  // namespace
}  // namespace vellicor::mhttp
