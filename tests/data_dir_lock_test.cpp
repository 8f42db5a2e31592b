// The data-directory lock within one process; the program tests show it between copies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "data_dir_lock.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

TEST(DataDirLock, OneHolderAtATime) {
    TempDir tmp;
    const auto dir = tmp / "missing" / "app";
    auto first = DataDirLock::try_take(dir);
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(first->has_value()) << "a fresh directory is created and locked";
    EXPECT_EQ(DataDirLock::holder(dir), static_cast<long>(getpid()));

    // flock is per open file: a second open in the same process competes like another copy.
    auto second = DataDirLock::try_take(dir);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_FALSE(second->has_value());

    first->reset();
    auto again = DataDirLock::try_take(dir);
    ASSERT_TRUE(again && again->has_value()) << "released with its holder";
}

TEST(DataDirLock, UnusableDirectoryIsAnError) {
    TempDir tmp;
    std::ofstream(tmp / "a-file") << "not a directory";
    auto taken = DataDirLock::try_take(tmp / "a-file");
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error().message(), HasSubstr("opening " + (tmp / "a-file" / kLockFile).string()));
}

}  // namespace
}  // namespace vorlix
