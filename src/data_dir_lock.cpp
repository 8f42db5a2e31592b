#include "data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace vorlix {

Result<std::optional<DataDirLock>> DataDirLock::try_take(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    const auto path = data_dir / kLockFile;
    // Close-on-exec: a helper process (a web process) must not keep the lock alive.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failf("opening {}: {}", path.string(), std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) return std::optional<DataDirLock>();
        return failf("locking {}: {}", path.string(), std::strerror(err));
    }
    // Only the holder writes, once it holds the lock. The pid serves messages only: a
    // failed write leaves the lock as good.
    const std::string pid = std::to_string(getpid()) + "\n";
    const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    (void)written;
    return std::optional<DataDirLock>(DataDirLock(fd));
}

std::optional<long> DataDirLock::holder(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / kLockFile);
    long pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace vorlix
