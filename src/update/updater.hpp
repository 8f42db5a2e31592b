#pragma once
// The self-updater: reads the release manifest from the configured endpoint, decides whether
// it offers a newer version for this machine, downloads the package (the executable itself),
// checks its minisign signature and puts it in place of the running executable.
//
// Manifest: {"version": "1.2.3", "notes": "…", "pub_date": "<RFC 3339>",
//            "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of the .minisig>"}}}
// with "notes" and "pub_date" optional. Blocking: call it from a thread of its own, never from
// the workers that commands need; a stop request ends it within moments.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "time_util.hpp"

namespace vorlix::update {

struct UpdaterOptions {
    std::vector<std::string> endpoints;  // tried in order; the first that answers decides
    std::string pubkey;                  // base64 of the minisign public key file
    std::string current_version;
    // Trust the certificates in this PEM file instead of the system's store.
    std::optional<std::filesystem::path> ca_file;
    // The file an install replaces; by default the running executable.
    std::optional<std::filesystem::path> target;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
    // A check, every endpoint and redirect included, ends by then.
    std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
    // A download slower than this many bytes per second over the window is given up.
    std::size_t min_speed = 1024;
    std::chrono::milliseconds min_speed_window{std::chrono::seconds(30)};
    std::size_t manifest_limit = std::size_t{1} << 20;
    std::size_t package_limit = std::size_t{256} << 20;
};

// The application's configured endpoint, key and version, with the defaults above.
UpdaterOptions configured_updater_options();

// The manifest key of this machine: "linux-" and the architecture ("x86_64", "aarch64",
// "armv7", "i686"; any other as uname names it).
std::string platform_key();
// The same for a machine name as uname gives it.
std::string platform_key_for(std::string_view machine);

// A newer release offered for this platform.
struct Update {
    std::string version;  // as the manifest writes it
    std::optional<std::string> notes;
    std::optional<OffsetInstant> pub_date;
    std::string url;
    std::string signature;  // base64 of the .minisig file
};

// Reads a manifest: nothing when it offers no newer version, or none for `platform`. A text
// that is not such a manifest, a version that is not a semantic version, or a package
// address that is not https, is an error.
Result<std::optional<Update>> read_manifest(std::string_view text, const SemVer& current, std::string_view platform);

// The file an install replaces: the options' target, else the running executable.
Result<std::filesystem::path> install_target(const UpdaterOptions& options);

// Removes the update files (".vorlix-update-" and six letters or digits) that installs which
// never ended left in `dir`; one that an install is still writing is left alone. Gives how
// many went.
std::size_t remove_update_leftovers(const std::filesystem::path& dir);

class Updater {
public:
    // Refuses endpoints that are not https, a key that is not a minisign public key and a
    // current version that is not a semantic version.
    static Result<Updater> create(UpdaterOptions options);

    // Fetches the manifest and compares.
    Result<std::optional<Update>> check(std::stop_token stop = {}) const;

    // Downloads the package next to the target as a temporary file, verifies its signature
    // over exactly the bytes written, makes it executable and renames it over the target.
    // On failure (a stop request included) the target is as it was and the temporary file is
    // gone. The leftovers of installs that were killed go first.
    Result<void> download_and_install(const Update& update, std::stop_token stop = {}) const;

    const UpdaterOptions& options() const { return options_; }

private:
    Updater(UpdaterOptions options, SemVer current, minisign::PublicKey key)
        : options_(std::move(options)), current_(std::move(current)), key_(key) {}

    UpdaterOptions options_;
    SemVer current_;
    minisign::PublicKey key_;
};

}  // namespace vorlix::update
