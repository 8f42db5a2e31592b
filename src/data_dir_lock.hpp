#pragma once
// One running copy per data directory: an advisory lock (flock) on a file in it, held
// for the life of the process. The session bus guards one session only, and not at all
// without a bus; two copies on one database would fire every reminder twice.

#include <filesystem>
#include <optional>

#include "error.hpp"

namespace vorlix {

inline constexpr const char* kLockFile = "vorlix.lock";

class DataDirLock {
public:
    // Takes the lock without waiting, creating the directory and the file when missing.
    // No lock when another process holds it; an error when the file cannot be opened.
    static Result<std::optional<DataDirLock>> try_take(const std::filesystem::path& data_dir);
    // The process that holds the lock, for messages: the one the kernel lists as holding it
    // (/proc/locks), which may be another program's; where that list cannot be read, the one
    // the holder wrote into the file, if it is alive. A copy that ended long ago left its
    // id in the file, and that id may belong to another process by now: nothing then.
    static std::optional<long> holder(const std::filesystem::path& data_dir);

    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&&) = delete;
    ~DataDirLock();

private:
    explicit DataDirLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vorlix
