// The one error type: its message, its chain of causes and its kind.

#include <gtest/gtest.h>

#include "error.hpp"

namespace vorlix {
namespace {

TEST(Error, AKindGoesWithItsMessageAndCausesThroughEveryOuterMessage) {
    const Error plain("disk full");
    EXPECT_EQ(plain.kind(), ErrorKind::Unspecified);

    const Error cause("no GDK window", ErrorKind::WindowNotRealised);
    const Error wrapped = cause.context("making window w click-through").context("showing firing 5");
    EXPECT_EQ(wrapped.kind(), ErrorKind::WindowNotRealised);
    EXPECT_EQ(wrapped.message(), "showing firing 5");
    EXPECT_EQ(wrapped.chain(), "showing firing 5: making window w click-through: no GDK window");
    EXPECT_EQ(cause.frames(), (std::vector<std::string>{"no GDK window"})) << "the cause itself is unchanged";

    auto failed = with_context(Result<int>(fail("no GDK window", ErrorKind::WindowNotRealised)), "outer");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::WindowNotRealised);
    EXPECT_EQ(failed.error().chain(), "outer: no GDK window");

    // Same text, another kind: not the same error.
    EXPECT_NE(Error("no GDK window"), cause);
    EXPECT_EQ(Error("no GDK window", ErrorKind::WindowNotRealised), cause);
}

}  // namespace
}  // namespace vorlix
