#include "base/error.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(Error, SystemNumbersBringTheirCategoryAndWrappingKeepsIt) {
  struct Case {
    std::uint32_t code;
    bool not_found;
    bool timed_out;
  };
  for (const Case c : {Case{kErrorFileNotFound, true, false}, Case{kErrorPathNotFound, true, false},
                       Case{kErrorServiceDoesNotExist, true, false}, Case{kErrorTimeout, false, true},
                       Case{kErrorAccessDenied, false, false}}) {
    SCOPED_TRACE(c.code);
    const Error wrapped = Error::Wrap("outer", Error::Wrap("middle", Error::System(c.code, "inner")));
    EXPECT_EQ(wrapped.IsNotFound(), c.not_found);
    EXPECT_EQ(wrapped.IsTimedOut(), c.timed_out);
    EXPECT_FALSE(wrapped.IsCancelled());
    EXPECT_EQ(wrapped.message(), "outer: middle: inner");
  }
}

TEST(Error, ACategoryOnAWrapperDoesNotReachItsInnerError) {
  const Error cancelled = Error::Wrap("download", Error("cut")).In(ErrorCategory::kCancelled);
  EXPECT_TRUE(cancelled.IsCancelled());
  ASSERT_NE(cancelled.inner(), nullptr);
  EXPECT_FALSE(cancelled.inner()->IsCancelled());
  EXPECT_FALSE(Error("plain").IsIn(ErrorCategory::kTransient));
}

}  // namespace
}  // namespace korvex
