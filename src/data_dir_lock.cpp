#include "data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

namespace {

bool alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The processes that hold a flock on the file, as lines of /proc/locks list them:
// "1: FLOCK  ADVISORY  WRITE 2841 fe:00:10953079 0 EOF" (a waiter's line has "->" after
// the number). Nothing when the list cannot be read.
std::optional<std::vector<long>> flock_holders(const struct stat& file) {
    std::ifstream in("/proc/locks");
    if (!in) return std::nullopt;
    const std::string device = fmt::format("{:02x}:{:02x}:{}", major(file.st_dev), minor(file.st_dev), file.st_ino);
    std::vector<long> pids;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (fields >> number >> kind >> mode >> access >> pid >> where && kind == "FLOCK" && where == device)
            pids.push_back(pid);
    }
    return pids;
}

}  // namespace

std::optional<long> DataDirLock::holder(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kLockFile;
    long written = 0;
    if (std::ifstream in(path); !(in >> written)) written = 0;
    struct stat file {};
    if (stat(path.c_str(), &file) == 0) {
        if (auto listed = flock_holders(file)) {
            if (std::find(listed->begin(), listed->end(), written) != listed->end() && alive(written)) return written;
            for (const long pid : *listed)
                if (alive(pid)) return pid;
            return std::nullopt;
        }
    }
    if (alive(written)) return written;
    return std::nullopt;
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace vorlix
