/*
 * Carries out the self-update. Updater::create validates the options once, and check fetches a
 * manifest whose contents read_manifest judges against the current version and this platform.
 * download_and_install streams the package into a TempFile beside the target, verifies the
 * minisign signature over the bytes on disk, and renames the file over the target. TempFile owns
 * the descriptor and the path and unlinks the file on destruction unless place_as has renamed it,
 * so every early return leaves the target as it was. Leftovers of killed installs are recognised
 * by their name and by an exclusive flock that a live install holds.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>

#include <nlohmann/json.hpp>

#include "config/context.hpp"
#include "shell/executable.hpp"
#include "update/https.hpp"

namespace vorlix::update {

namespace {

using nlohmann::json;

// Only a 2xx status counts; check handles 204 itself before it applies this test.
bool success(long status) { return status >= 200 && status <= 299; }

https::ClientOptions client_options(const UpdaterOptions& o, std::stop_token stop) {
    https::ClientOptions client;
    client.ca_file = o.ca_file;
    client.connect_timeout = o.connect_timeout;
    client.stall_timeout = o.stall_timeout;
    client.user_agent = "vorlix/" + o.current_version;
    client.stop = std::move(stop);
    return client;
}

constexpr std::string_view kTempPrefix = ".vorlix-update-";
constexpr std::size_t kTempRandom = 6;  // the XXXXXX of mkostemp

// Matches only names that mkostemp could have made from the pattern in TempFile::create: the
// prefix followed by exactly six ASCII letters or digits.
bool is_update_leftover(std::string_view name) {
    if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + kTempRandom) return false;
    name.remove_prefix(kTempPrefix.size());
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string errno_text(int error) { return std::strerror(error); }

// An optional text member: absent and null are both "none"; any other kind is malformed.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return failf("The update manifest's \"{}\" is not a text", key);
    return std::optional<std::string>(it->get<std::string>());
}

// The package being downloaded: a private file beside the target, removed unless it replaced it.
class TempFile {
public:
    // The file goes in the target's own folder, so the final rename stays within one file system
    // and replaces the target in a single step.
    static Result<TempFile> create(const std::filesystem::path& target) {
        const auto dir = target.parent_path();
        std::string name = (dir / (std::string(kTempPrefix) + "XXXXXX")).string();
        // mkostemp makes the file with mode 0600: nobody else reads or runs it while it is written.
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EACCES || error == EPERM || error == EROFS) {
                return failf("The folder {} is not writable, so Vorlix cannot update itself there. Nothing was changed.",
                             dir.string());
            }
            return failf("Could not create the update file in {}: {}", dir.string(), errno_text(error));
        }
        // Held while the file is written: the clean-up of leftovers leaves a locked one alone.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        return TempFile(fd, std::move(name));
    }

    // The moved-from object gets fd -1 and placed_ true, so its destructor neither closes the
    // descriptor nor unlinks the path that the new object now owns.
    TempFile(TempFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), placed_(other.placed_) {
        other.placed_ = true;
    }
    TempFile& operator=(TempFile&&) = delete;
    // Runs on every early return of download_and_install, so a failed write, sync, verification or
    // rename removes the partial file. Once place_as has succeeded, the unlink is skipped.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!placed_) ::unlink(path_.c_str());
    }

    Result<void> write(std::string_view bytes) {
        // ::write may accept fewer bytes than asked, so the loop writes the rest. A call
        // interrupted by a signal before it wrote anything is retried.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failf("Could not write the update file {}: {}", path_, errno_text(errno));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Called before verify and place_as, so the bytes are flushed to disk before they are checked
    // and before the rename can make them the target.
    Result<void> sync() {
        if (::fsync(fd_) != 0) return failf("Could not write the update file {}: {}", path_, errno_text(errno));
        return {};
    }

    // The verified bytes are the ones on disk, read back through a mapping of the file.
    Result<void> verify(const minisign::PublicKey& key, const minisign::Signature& signature) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return failf("Could not read the update file {}: {}", path_, errno_text(errno));
        const auto size = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty package is checked as an empty message.
        if (size == 0) return minisign::verify(key, signature, {});
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (mapped == MAP_FAILED) return failf("Could not read the update file {}: {}", path_, errno_text(errno));
        // The result is held so that the mapping can be released before it is returned, whatever
        // the result is.
        auto verified = minisign::verify(key, signature, std::span(static_cast<const unsigned char*>(mapped), size));
        ::munmap(mapped, size);
        return verified;
    }

    Result<void> place_as(const std::filesystem::path& target) {
        // The mode changes while the file still has its temporary name, so the target path only
        // ever names the finished file.
        if (::fchmod(fd_, 0755) != 0)
            return failf("Could not make the update file {} executable: {}", path_, errno_text(errno));
        // rename replaces an existing target atomically. If it fails, placed_ stays false and the
        // destructor removes the temporary file.
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return failf("Could not put the update in place of {}: {}", target.string(), errno_text(errno));
        placed_ = true;
        // The rename has happened either way; syncing the folder only makes it survive a crash.
        if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        return {};
    }

private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::string path_;
    bool placed_ = false;
};

}  // namespace

Result<std::filesystem::path> install_target(const UpdaterOptions& options) {
    if (options.target) return *options.target;
    return shell::running_executable();
}

std::size_t remove_update_leftovers(const std::filesystem::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    // Errors go into ec rather than being thrown. An unreadable folder or a failed step ends the
    // scan, and the count so far is returned.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_update_leftover(name)) continue;
        // Opened without following a link: only a regular file of the pattern is removed.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // flock with LOCK_NB fails while another process holds the lock, so a file that a running
        // install is still writing is skipped. Only a regular file that could be locked is
        // unlinked and counted.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlink(it->path().c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

UpdaterOptions configured_updater_options() {
    const config::UpdaterConfig configured = config::updater_config();
    UpdaterOptions options;
    options.endpoints = configured.endpoints;
    options.pubkey = configured.pubkey;
    options.current_version = std::string(config::kVersion);
    return options;
}

std::string platform_key() {
    utsname u{};
    return platform_key_for(::uname(&u) == 0 ? u.machine : "unknown");
}

std::string platform_key_for(std::string_view machine) {
    // Examples: "arm64" gives "linux-aarch64", "armv7l" and "armv8l" give "linux-armv7", "i386"
    // through "i686" give "linux-i686", and "x86_64" passes through as "linux-x86_64".
    if (machine == "arm64") machine = "aarch64";
    else if (machine.starts_with("armv7") || machine == "armv8l") machine = "armv7";
    else if (machine.size() == 4 && machine[0] == 'i' && machine.ends_with("86")) machine = "i686";
    return "linux-" + std::string(machine);
}

Result<std::optional<Update>> read_manifest(std::string_view text, const SemVer& current, std::string_view platform) {
    // Parses without exceptions: a syntax error yields a discarded value, which the next line
    // tests.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("The update manifest is not a JSON object");

    const auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return fail("The update manifest has no version");
    Update update;
    update.version = version->get<std::string>();
    auto latest = SemVer::parse(update.version);
    if (!latest) return failf("The update manifest's version is not usable: {}", latest.error().message());
    VX_TRY(update.notes, optional_text(doc, "notes"));
    VX_TRY(const auto pub_date, optional_text(doc, "pub_date"));
    if (pub_date) {
        update.pub_date = parse_rfc3339_with_offset(*pub_date);
        if (!update.pub_date) return failf("The update manifest's pub_date \"{}\" is not an RFC 3339 date", *pub_date);
    }
    // Every member is validated before the versions are compared, so a malformed manifest is an
    // error even when it offers nothing newer.
    const auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return fail("The update manifest has no platforms");

    // Equal or lower precedence means no update. A manifest for 1.2.3 offered to 1.2.3, or to
    // 1.2.3+build, gives nothing.
    if (precedence(*latest, current) <= 0) return std::optional<Update>{};
    const auto entry = platforms->find(platform);
    // A newer version without an entry for this platform is not an error; there is simply nothing
    // to install here.
    if (entry == platforms->end()) return std::optional<Update>{};
    // For an entry that is not an object, both lookups yield entry->end(), so the check below
    // reports the missing url and signature.
    const auto url = entry->is_object() ? entry->find("url") : entry->end();
    const auto signature = entry->is_object() ? entry->find("signature") : entry->end();
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
        return failf("The update manifest's entry for {} needs a url and a signature", platform);
    update.url = url->get<std::string>();
    if (!https::is_https_url(update.url))
        return failf("The update manifest's package address {} is not an https address; the update is not offered",
                     update.url);
    update.signature = signature->get<std::string>();
    return std::optional<Update>(std::move(update));
}

Result<Updater> Updater::create(UpdaterOptions options) {
    if (options.endpoints.empty()) return fail("No update endpoint is configured");
    for (const auto& endpoint : options.endpoints)
        if (!https::is_https_url(endpoint)) return failf("The update endpoint {} is not an https address", endpoint);
    auto current = SemVer::parse(options.current_version);
    if (!current) return failf("The program's version is not usable: {}", current.error().message());
    VX_TRY(auto key, minisign::PublicKey::from_base64_file(options.pubkey));
    return Updater(std::move(options), std::move(*current), key);
}

Result<std::optional<Update>> Updater::check(std::stop_token stop) const {
    auto client = client_options(options_, std::move(stop));
    // One deadline is set before the loop and shared by every endpoint, so time spent on a slow
    // first endpoint is gone for the next ones.
    client.deadline = std::chrono::steady_clock::now() + options_.check_timeout;
    client.deadline_length = options_.check_timeout;
    client.deadline_of = "the update check";
    std::optional<Error> last;
    for (const auto& endpoint : options_.endpoints) {
        std::string body;
        const auto status =
            https::get(client, {endpoint, "application/json", options_.manifest_limit}, [&](std::string_view chunk) {
                body.append(chunk);
                return Result<void>{};
            });
        if (!status) {
            last = status.error();
            continue;
        }
        if (*status == 204) return std::optional<Update>{};  // the server's way of saying "nothing new"
        if (!success(*status)) {
            last = Error::format("Update manifest request to {} failed with status: {}", endpoint, *status);
            continue;
        }
        // The first 2xx answer decides. Its manifest is read and returned even when it is
        // malformed, and no later endpoint is tried.
        return read_manifest(body, current_, platform_key());
    }
    // Reached only when every endpoint failed. create refuses an empty list, and each iteration
    // that did not return has set last.
    return std::unexpected(std::move(*last));
}

Result<void> Updater::download_and_install(const Update& update, std::stop_token stop) const {
    // The signature is parsed and its key id checked before any file or network work, so a package
    // signed by another key is refused without being downloaded.
    VX_TRY(const auto signature, minisign::Signature::from_base64_file(update.signature));
    VX_CHECK(minisign::check_key_id(key_, signature));
    VX_TRY(const auto target, install_target(options_));
    (void)remove_update_leftovers(target.parent_path());
    // Before downloading: a folder we cannot write is known at once.
    VX_TRY(auto file, TempFile::create(target));
    // The check has its deadline; a package may be large, so the download has a speed floor.
    auto client = client_options(options_, std::move(stop));
    client.min_speed = options_.min_speed;
    client.min_speed_window = options_.min_speed_window;
    // Each chunk is written to the temporary file as it arrives, rather than the package being
    // gathered in memory.
    const auto status = https::get(client,
                                   {update.url, "application/octet-stream", options_.package_limit},
                                   [&](std::string_view chunk) { return file.write(chunk); });
    // From here on, any return before place_as succeeds lets file's destructor close and remove
    // the partial download.
    if (!status) return std::unexpected(status.error());
    if (!success(*status)) return failf("Download request failed with status: {}", *status);
    // The order is sync, then verify the bytes read back from the file, then place. A signature
    // failure leaves the target untouched.
    VX_CHECK(file.sync());
    VX_CHECK(file.verify(key_, signature));
    return file.place_as(target);
}

}  // namespace vorlix::update
