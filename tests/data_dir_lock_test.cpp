// The data-directory lock within one process; the program tests show it between copies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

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

// The holder named in messages is a process that holds the lock now: never the id a copy
// that ended long ago left in the file, which may belong to anybody by now.
TEST(DataDirLock, TheHolderIsTheProcessThatHoldsTheLock) {
    // A process that has ended: its id is free.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    struct Case {
        std::string what;
        long written;  // the id in the file
        bool held;     // by this process
        std::optional<long> holder;
    };
    const long self = getpid();
    const Case cases[] = {
        {"the holder wrote its own id", self, true, self},
        {"an ended copy's id, the lock held by another program", ended, true, self},
        {"a live process's id, nobody holding the lock", 1, false, std::nullopt},
        {"an ended copy's id, nobody holding the lock", ended, false, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::optional<DataDirLock> lock;
        if (c.held) {
            auto taken = DataDirLock::try_take(tmp.path());
            ASSERT_TRUE(taken && taken->has_value()) << c.what;
            lock.emplace(std::move(**taken));
        }
        std::ofstream(tmp / kLockFile) << c.written << "\n";
        EXPECT_EQ(DataDirLock::holder(tmp.path()), c.holder) << c.what;
    }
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
