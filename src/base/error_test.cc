/*
 * Checks that wrapping and joining keep an error's text, identity and errno reachable, and that
 * the Result macros hand an error up unchanged. Both error tests search through wrappers made by
 * Errorf or Join.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace skiffgate::base {
namespace {

const Error ErrSentinel = NewSentinel("sentinel");

TEST(Error, WrapKeepsIdentityAndErrno) {
  Error inner = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(inner.text(), "open /x: no such file or directory");
  Error outer = Errorf("conf: {}", inner);
  EXPECT_EQ(outer.text(), "conf: open /x: no such file or directory");
  EXPECT_TRUE(IsErrno(outer, ENOENT));
  EXPECT_FALSE(IsErrno(outer, EEXIST));
  EXPECT_EQ(FindErrno(outer), ENOENT);

  // Two levels deep, so Is has to recurse through both wrappers to reach the sentinel.
  Error s = Errorf("a: {}", Errorf("b: {}", ErrSentinel));
  EXPECT_EQ(s.text(), "a: b: sentinel");
  EXPECT_TRUE(Is(s, ErrSentinel));
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinel));  // same text, other identity
  EXPECT_FALSE(Is(Error(), ErrSentinel));
}

TEST(Error, JoinSkipsEmptyAndKeepsEach) {
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  Error j = Join({Error::New("one"), Error(), ErrSentinel});
  EXPECT_EQ(j.text(), "one\nsentinel");
  EXPECT_TRUE(Is(j, ErrSentinel));
}

Result<int> Half(int x) {
  if (x % 2) return Errorf("odd: {}", x);
  return x / 2;
}

// Quarter(8) goes 8, 4, 2. Quarter(6) gets 3 from the first Half, and the second returns "odd: 3"
// before the last line.
Result<int> Quarter(int x) {
  ASSIGN_OR_RETURN(int h, Half(x));
  ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

TEST(Result, MacrosPassErrorsThrough) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "odd: 3");
}

}  // namespace
}  // namespace skiffgate::base
