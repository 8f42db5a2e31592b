#pragma once
// An update server as the updater meets it: a manifest and packages over real HTTPS under a
// test CA, signed with a minisign key made for the test, and an installed program to replace.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "https_server.hpp"
#include "update/updater.hpp"
#include "support.hpp"

namespace vorlix::testing {

inline constexpr std::string_view kManifestPath = "/updates/latest.json";
inline constexpr std::string_view kPackagePath = "/download/vorlix";
inline constexpr std::string_view kInstalled = "#!/bin/sh\necho installed 1.0.0\n";

struct ReleaseSite {
    TempDir dir;
    TestCa ca{dir.path(), "trusted"};
    TestSigner signer{dir.path(), "release"};
    HttpsServer server{ca.server_cert("server")};
    std::filesystem::path target = dir / "app" / "vorlix";

    ReleaseSite() {
        std::filesystem::create_directory(target.parent_path());
        write_file(target, kInstalled);
        ::chmod(target.c_str(), 0755);
    }

    // A manifest offering `version` for this machine, with the package at `url`.
    static nlohmann::json release(const std::string& version, const std::string& url, const std::string& signature) {
        return {{"version", version},
                {"platforms", {{update::platform_key(), {{"url", url}, {"signature", signature}}}}}};
    }

    void serve_manifest(const nlohmann::json& manifest) {
        server.route(std::string(kManifestPath), {200, {{"Content-Type", "application/json"}}, manifest.dump()});
    }

    // Serves `package` with the signature the test key makes over `signed_bytes` (the package
    // itself unless given) and a manifest offering it as `version`; gives that manifest.
    nlohmann::json publish(const std::string& version, const std::string& package, bool legacy = false,
                           std::optional<std::string> signed_bytes = std::nullopt) {
        const auto file = dir / "package";
        write_file(file, signed_bytes.value_or(package));
        server.route(std::string(kPackagePath), {200, {}, package});
        auto manifest = release(version, server.url(kPackagePath), signer.sign(file, legacy));
        serve_manifest(manifest);
        return manifest;
    }

    update::UpdaterOptions options() const {
        update::UpdaterOptions o;
        o.endpoints = {server.url(kManifestPath)};
        o.pubkey = signer.pubkey();
        o.current_version = "1.0.0";
        o.ca_file = ca.cert_file();
        o.target = target;
        return o;
    }

    // The folder of the installed program, as names; an install leaves nothing else there.
    std::vector<std::string> install_dir_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(target.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

}  // namespace vorlix::testing
