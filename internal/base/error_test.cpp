#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrGone = Error::New("gone");

Result<int> Half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

Error Quarter(int v, int& out) {
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(out, Half(h));
  return Error();
}

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(Error::Wrap("ctx", e));  // wrapping nothing stays nothing
}

TEST(Error, WrapKeepsTextAndIdentityThroughDepth) {
  Error e = Error::Wrap("a", Error::Wrap("b", Error::Wrap("c", ErrGone)));
  EXPECT_EQ(e.Text(), "a: b: c: gone");
  EXPECT_TRUE(Is(e, ErrGone));
  EXPECT_FALSE(Is(e, Error::New("gone")));  // same text, different sentinel
  EXPECT_FALSE(Is(Error(), ErrGone));
  EXPECT_EQ(e.Unwrap().Text(), "b: c: gone");
}

TEST(Result, MacrosPassErrorsUp) {
  int out = 0;
  EXPECT_FALSE(Quarter(8, out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(Quarter(6, out).Text(), "odd");
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());  // an empty error is still a failure, never a value
}

}  // namespace
}  // namespace base
