/*
 * Checks the lexical path functions against tables of inputs and expected results, so a new case
 * is one more row. The loops stream the inputs into the failure message, which shows the row that
 * failed, and EXPECT_EQ lets the remaining rows run.
 */
#include "pkg/mpath/mfilepath/filepath.h"

#include <gtest/gtest.h>

namespace vellicor::mfilepath {
namespace {

// Rooted and relative inputs both appear because ".." past the start differs: "/abc/def/../../.."
// ends at "/", while "abc/def/../../.." keeps a leading "..".
TEST(CleanTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"//abc", "/abc"},
      {"///abc///def//", "/abc/def"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/../../../def", "../../def"},
      {"a/../b/./c/..", "b"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// An empty path is cleaned to "." before it is joined, so "/data" with "" gives "/data".
TEST(JoinPathTest, Table) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/data", "/x/../y", "/y"},
      {"/data", "sub/./f", "/data/sub/f"},
      {"/data", "cache", "/data/cache"},
      {"/data/", "cache/", "/data/cache"},
      {"/data", "", "/data"},
      {"/data", "..", "/"},
      {"/data/p", "../q", "/data/q"},
      {"/data", "//abs//path/", "/abs/path"},
      {".", "cache", "cache"},
      {"", "cache", "cache"},
      {"", "", "."},
      {"persist", "../x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
  // With nothing to join, Join returns "" without calling Clean, which would have made it ".".
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "", "b/"}), "a/b");
}

}  // namespace
}  // namespace vellicor::mfilepath
