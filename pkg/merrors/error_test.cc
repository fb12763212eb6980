/*
 * Checks that errors are told apart by identity, and that Is, As and ErrnoOf find their target
 * through wrappers, system errors and error lists. The texts are compared as well, since they are
 * built separately from the chain.
 */
#include "pkg/merrors/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vellicor::merrors {
namespace {

const Error kSentinel = New("sentinel");

TEST(ErrorTest, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "<nil>");
  EXPECT_TRUE(Is(nil, Error()));
  EXPECT_FALSE(Is(nil, kSentinel));
}

TEST(ErrorTest, WrapKeepsIdentityThroughTheChain) {
  Error wrapped = Wrapf(Wrap(kSentinel, "inner"), "unable to read {:?}", "a.txt");
  EXPECT_EQ(wrapped.Text(), "unable to read \"a.txt\": inner: sentinel");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, New("sentinel"))) << "identity, not text";
  EXPECT_EQ(wrapped.Unwrap().Unwrap(), kSentinel);
}

TEST(ErrorTest, SysErrorsMapToGenericOutcomes) {
  Error err = SysError("open", "/x", ENOENT);
  EXPECT_EQ(err.Text(), "open /x: no such file or directory");
  // Two hops: the wrapper leads to the system node, whose ENOENT yields ErrNotExist.
  EXPECT_TRUE(Is(Wrap(err, "step"), ErrNotExist));
  EXPECT_FALSE(Is(err, ErrExist));
  EXPECT_TRUE(Is(SysError("mkdir", "/y", EEXIST), ErrExist));
  EXPECT_EQ(ErrnoOf(Wrap(err, "step")), ENOENT);
  EXPECT_EQ(ErrnoOf(kSentinel), 0);
}

TEST(ErrSliceTest, TextsJoinedAndIsLooksThroughMembers) {
  struct Case {
    std::vector<Error> errs;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{New("a"), New("b")}, "a\nb"},
      {{New("a"), Error(), New("c")}, "a\n<nil>\nc"},
  };
  for (const auto& c : cases) {
    ErrSlice s(c.errs);
    EXPECT_EQ(s.String(), c.want);
    // An empty list becomes a nil Error, so its text is "<nil>" although String() gives "".
    EXPECT_EQ(s.ToError().Text(), c.errs.empty() ? "<nil>" : c.want);
  }
  ErrSlice s({New("a"), Wrap(kSentinel, "b")});
  EXPECT_TRUE(Is(s.ToError(), kSentinel));
  EXPECT_FALSE(ErrSlice().ToError());
}

struct DetailNode : ErrorNode {
  DetailNode() : ErrorNode("detail") {}
  int code = 7;
};

TEST(ErrorTest, AsFindsTypedNode) {
  Error typed(std::make_shared<DetailNode>());
  // The wrapper is a temporary that dies with this statement; `d` stays valid because `typed`
  // still owns the node.
  const DetailNode* d = As<DetailNode>(Wrap(typed, "outer"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 7);
  EXPECT_EQ(As<DetailNode>(kSentinel), nullptr);
}

}  // namespace
}  // namespace vellicor::merrors
