// The updater: version precedence, manifest reading, minisign verification with keys and
// signatures of the real tool, and checks and installs against a real HTTPS server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stop_token>
#include <thread>

#include "release_site.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "update/updater.hpp"

namespace vorlix::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::kInstalled;
using testing::kManifestPath;
using testing::kPackagePath;
using testing::ReleaseSite;

// Parses a version for the tests below. On failure it records the error and returns a default
// SemVer so the test can go on. gtest evaluates the streamed message only on failure, so error()
// is read only when v is empty.
SemVer version(std::string_view text) {
    auto v = SemVer::parse(text);
    EXPECT_TRUE(v) << text << ": " << v.error().chain();
    return v ? *v : SemVer{};
}

TEST(SemVer, PrecedenceFollowsTheStandard) {
    // Each chain must be strictly ascending, because element i is expected to compare to element j
    // exactly as i compares to j. The chain is tried in every pair, including each element against
    // itself.
    const std::vector<std::vector<std::string_view>> ascending = {
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
         "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0", "10.0.0"},
        // Numeric identifiers by value, even past 64 bits, and below alphanumeric ones (ASCII order).
        {"1.0.0-2", "1.0.0-10", "1.0.0-18446744073709551616", "1.0.0--", "1.0.0-0a", "1.0.0-A", "1.0.0-a"},
    };
    for (const auto& chain : ascending) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            for (std::size_t j = 0; j < chain.size(); ++j) {
                EXPECT_EQ(precedence(version(chain[i]), version(chain[j])), i <=> j) << chain[i] << " vs " << chain[j];
            }
        }
    }
}

TEST(SemVer, BuildMetadataIsKeptButNotCompared) {
    const std::pair<std::string_view, std::string_view> same[] = {
        {"1.0.0+build.1", "1.0.0+other"}, {"1.0.0+20130313144700", "1.0.0"}, {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta"}};
    // The pairs differ only in build metadata and must compare equivalent. The next line shows the
    // metadata is still stored in .build.
    for (const auto& [a, b] : same) EXPECT_EQ(precedence(version(a), version(b)), std::weak_ordering::equivalent) << a;
    EXPECT_EQ(version("1.0.0-beta+exp.sha.5114f85").build, "exp.sha.5114f85");
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
    // The empty text, missing or extra core parts, a "v" prefix and leading zeros in core or
    // numeric pre-release parts are all refused. So are empty identifiers, non-ASCII characters,
    // surrounding spaces and a core number one past the 64-bit maximum. A pre-release number that
    // large is accepted, as the precedence test shows.
    for (std::string_view text : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
                                  "1.0.0-a..b", "1.0.0+", "1.0.0+a..b", "1.0.0-ä", "1.0.0 ", " 1.0.0", "-1.0.0",
                                  "18446744073709551616.0.0", "1.0.x"}) {
        const auto parsed = SemVer::parse(text);
        ASSERT_FALSE(parsed) << text;
        // The message quotes the text as given, so the empty input reads "\"\" is not a semantic
        // version".
        EXPECT_EQ(parsed.error().message(), fmt::format("\"{}\" is not a semantic version", text));
    }
}

// What reading a manifest gives: no update, an update of a version, or an error text.
struct ManifestCase {
    // Labels the case in failure messages.
    std::string name;
    // Either a JSON value to dump or, for a string, the raw manifest text itself.
    nlohmann::json manifest;
    std::optional<std::string> offered;  // nothing: no update
    std::string error{};                  // non-empty: the reading fails with this text
};

TEST(Manifest, OffersOnlyANewerVersionForThisPlatform) {
    // Every case reads against a running version of 1.1.0 on this machine's platform key.
    const std::string here = platform_key();
    const nlohmann::json entry = {{"url", "https://example.invalid/vorlix"}, {"signature", "c2ln"}};
    // Adds a platforms map with this machine's entry unless the case brings its own, so most cases
    // vary only the version or metadata.
    auto with = [&](nlohmann::json m) {
        if (!m.contains("platforms")) m["platforms"] = {{here, entry}};
        return m;
    };
    const std::vector<ManifestCase> cases = {
        {"newer", with({{"version", "1.2.0"}}), "1.2.0"},
        {"newer pre-release", with({{"version", "1.2.0-rc.1"}}), "1.2.0-rc.1"},
        {"same", with({{"version", "1.1.0"}}), std::nullopt},
        {"same but other build", with({{"version", "1.1.0+7"}}), std::nullopt},
        {"older", with({{"version", "1.0.9"}}), std::nullopt},
        {"pre-release of the running one", with({{"version", "1.1.0-rc.9"}}), std::nullopt},
        {"other platform only", {{"version", "2.0.0"}, {"platforms", {{"windows-x86_64", entry}}}}, std::nullopt},
        {"no platforms at all", {{"version", "2.0.0"}, {"platforms", nlohmann::json::object()}}, std::nullopt},
        {"nulls for notes and date", with({{"version", "1.2.0"}, {"notes", nullptr}, {"pub_date", nullptr}}), "1.2.0"},
        {"not JSON", "{", std::nullopt, "The update manifest is not a JSON object"},
        {"an array", nlohmann::json::array({1}), std::nullopt, "The update manifest is not a JSON object"},
        {"no version", with({{"notes", "x"}}), std::nullopt, "The update manifest has no version"},
        {"numeric version", with({{"version", 2}}), std::nullopt, "The update manifest has no version"},
        {"bad version", with({{"version", "1.2"}}), std::nullopt,
         "The update manifest's version is not usable: \"1.2\" is not a semantic version"},
        {"bad version even when older", with({{"version", "0.1"}}), std::nullopt,
         "The update manifest's version is not usable: \"0.1\" is not a semantic version"},
        {"bad date", with({{"version", "1.2.0"}, {"pub_date", "2024-02-30T00:00:00Z"}}), std::nullopt,
         "The update manifest's pub_date \"2024-02-30T00:00:00Z\" is not an RFC 3339 date"},
        {"numeric notes", with({{"version", "1.2.0"}, {"notes", 3}}), std::nullopt,
         "The update manifest's \"notes\" is not a text"},
        {"no platforms", {{"version", "1.2.0"}}, std::nullopt, "The update manifest has no platforms"},
        {"entry without signature", {{"version", "1.2.0"}, {"platforms", {{here, {{"url", "https://x.invalid/"}}}}}},
         std::nullopt, fmt::format("The update manifest's entry for {} needs a url and a signature", here)},
        {"package over http", {{"version", "1.2.0"}, {"platforms", {{here, {{"url", "http://x.invalid/v"}, {"signature", "c2ln"}}}}}},
         std::nullopt,
         "The update manifest's package address http://x.invalid/v is not an https address; the update is not offered"},
        {"package without a scheme", {{"version", "1.2.0"}, {"platforms", {{here, {{"url", "x.invalid/v"}, {"signature", "c2ln"}}}}}},
         std::nullopt,
         "The update manifest's package address x.invalid/v is not an https address; the update is not offered"},
    };
    for (const auto& c : cases) {
        // String cases such as "{" are passed as raw text, not dumped as a quoted JSON string, so
        // malformed JSON actually reaches the reader.
        const std::string text = c.manifest.is_string() ? c.manifest.get<std::string>() : c.manifest.dump();
        // The result has two layers: a failure is an error, while success holds either no update
        // or an Update.
        const auto read = read_manifest(text, version("1.1.0"), here);
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << read.error().chain();
        EXPECT_EQ(read->has_value(), c.offered.has_value()) << c.name;
        // The url and signature are taken from the platform entry as written.
        if (*read && c.offered) {
            EXPECT_EQ((*read)->version, *c.offered) << c.name;
            EXPECT_EQ((*read)->url, "https://example.invalid/vorlix") << c.name;
            EXPECT_EQ((*read)->signature, "c2ln") << c.name;
        }
    }
}

TEST(Manifest, KeepsNotesAndTheDateWithItsOffset) {
    const nlohmann::json manifest = {
        {"version", "2.0.0"},
        {"notes", "Faster glows"},
        {"pub_date", "2024-05-01T09:30:00.25+02:00"},
        {"platforms", {{"linux-test", {{"url", "https://example.invalid/v"}, {"signature", "c2ln"}}}}}};
    const auto read = read_manifest(manifest.dump(), version("1.0.0"), "linux-test");
    // The reading must succeed and also offer an update, since 2.0.0 is newer than 1.0.0.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->notes, "Faster glows");
    ASSERT_TRUE((*read)->pub_date);
    // The offset is kept apart from the instant: +02:00 gives 120 minutes.
    EXPECT_EQ((*read)->pub_date->offset, std::chrono::minutes(120));
    // The instant is in UTC: 09:30 at +02:00 is 07:30 UTC on 2024-05-01, and ".25" becomes
    // 250'000'000 nanoseconds.
    EXPECT_EQ((*read)->pub_date->instant, (UtcInstant{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) +
                                                           std::chrono::hours(7) + std::chrono::minutes(30),
                                                       250'000'000}));
}

TEST(Platform, NamesTheMachineArchitecture) {
    const std::pair<std::string_view, std::string_view> machines[] = {
        {"x86_64", "linux-x86_64"}, {"aarch64", "linux-aarch64"}, {"arm64", "linux-aarch64"},
        {"armv7l", "linux-armv7"},  {"i686", "linux-i686"},       {"i386", "linux-i686"},
        {"riscv64", "linux-riscv64"}};
    for (const auto& [machine, key] : machines) EXPECT_EQ(platform_key_for(machine), key) << machine;
}

// Signatures and keys of the real minisign tool.
class MinisignTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // The two signers write their keys into the same folder and are told apart by name.
    testing::TestSigner signer{dir.path(), "release"};
    testing::TestSigner other{dir.path(), "other"};
    // This file is signed in the tests. verify is given the same text as bytes, so signing and
    // checking see identical content.
    std::filesystem::path file = dir / "package";

    MinisignTest() { testing::write_file(file, "the package bytes"); }

    // Views the text's bytes as unsigned chars without copying, valid only while s is alive.
    static std::span<const unsigned char> bytes(std::string_view s) {
        return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
    }
    // Loads a signer's public key. On failure it records the error and returns a default key, so
    // the test fails instead of crashing.
    minisign::PublicKey key(const testing::TestSigner& s) const {
        auto k = minisign::PublicKey::from_base64_file(s.pubkey());
        EXPECT_TRUE(k) << k.error().chain();
        return k ? *k : minisign::PublicKey{};
    }
    minisign::Signature signature(const std::string& base64) const {
        auto sig = minisign::Signature::from_base64_file(base64);
        EXPECT_TRUE(sig) << sig.error().chain();
        return sig ? *sig : minisign::Signature{};
    }
};

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignatures) {
    // minisign signs prehashed by default. Passing legacy=true yields the older scheme, and the
    // parsed algorithm must match.
    const std::pair<bool, minisign::Algorithm> kinds[] = {{false, minisign::Algorithm::Prehashed},
                                                          {true, minisign::Algorithm::Legacy}};
    for (const auto& [legacy, algorithm] : kinds) {
        const auto sig = signature(signer.sign(file, legacy, "release 1.1.0"));
        EXPECT_EQ(sig.algorithm, algorithm);
        EXPECT_EQ(sig.trusted_comment, "release 1.1.0");
        const auto verified = minisign::verify(key(signer), sig, bytes("the package bytes"));
        EXPECT_TRUE(verified) << legacy << ": " << verified.error().chain();
        // One appended byte must fail verification under both schemes.
        const auto changed = minisign::verify(key(signer), sig, bytes("the package bytes!"));
        ASSERT_FALSE(changed) << legacy;
        EXPECT_EQ(changed.error().message(), "The update package does not match its signature");
    }
}

TEST_F(MinisignTest, KeyIdIsTheOneMinisignPrints) {
    const auto pub = testing::read_file(dir / "release.pub");
    // The key id text must match the one minisign writes into the public key file's comment line.
    EXPECT_THAT(pub, HasSubstr("minisign public key " + minisign::key_id_text(key(signer).id)));
}

TEST_F(MinisignTest, RefusesATamperedCommentAndAnotherKey) {
    const std::string good = signer.sign(file);
    // The signature file is decoded so its trusted comment can be edited, then re-encoded below.
    const std::string file_text = testing::unbase64(good);
    const auto at = file_text.find("vorlix test release");
    ASSERT_NE(at, std::string::npos);
    std::string tampered = file_text;
    // 19 is the length of "vorlix test release", so only that text is replaced and the global
    // signature over it no longer matches.
    tampered.replace(at, 19, "vorlix test release 9.9.9");

    const auto other_key = key(other);
    struct Case {
        std::string name;
        minisign::PublicKey key;
        minisign::Signature sig;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"tampered comment", key(signer), signature(testing::base64(tampered)),
         "The trusted comment of the update signature does not verify"},
        {"another key", key(signer), signature(other.sign(file)),
         fmt::format("The update is signed with key {}, not with the configured key {}",
                     minisign::key_id_text(other_key.id), minisign::key_id_text(key(signer).id))},
        // Same key id, other key material: the signature itself fails.
        {"forged key id", [&] {
             // A copy of the other key gets the release key's id, so the id check passes and only
             // the Ed25519 check can refuse it.
             auto k = other_key;
             k.id = key(signer).id;
             return k;
         }(), signature(good), "The update package does not match its signature"},
    };
    for (const auto& c : cases) {
        const auto verified = minisign::verify(c.key, c.sig, bytes("the package bytes"));
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().message(), c.message) << c.name;
    }
}

TEST_F(MinisignTest, RefusesMalformedKeysAndSignatures) {
    const std::pair<std::string, std::string> keys[] = {
        {"not base64!", "The update public key is not valid base64"},
        {testing::base64("untrusted comment: x\n"), "The update public key is not a minisign public key file"},
        {testing::base64("comment\n" + testing::base64(std::string(42, 'x')) + "\n"),
         "The update public key is not a minisign public key file"},
        {testing::base64("untrusted comment: x\n" + testing::base64("Xy" + std::string(40, 'x')) + "\n"),
         "The update public key is not an Ed25519 minisign key"},
    };
    for (const auto& [text, message] : keys) {
        const auto k = minisign::PublicKey::from_base64_file(text);
        ASSERT_FALSE(k) << text;
        EXPECT_EQ(k.error().message(), message);
    }
    // A signature line of 74 bytes beginning with "ED", and a 64-byte global signature, so each
    // case fails on exactly one structural point.
    const std::string sig_line = testing::base64("ED" + std::string(72, 's'));
    const std::string global = testing::base64(std::string(64, 'g'));
    const std::pair<std::string, std::string> sigs[] = {
        {"####", "The update signature is not valid base64"},
        {testing::base64("untrusted comment: x\n" + sig_line + "\n"), "The update signature is not a minisign signature file"},
        {testing::base64("untrusted comment: x\n" + sig_line + "\ncomment: c\n" + global + "\n"),
         "The update signature is not a minisign signature file"},
        {testing::base64("untrusted comment: x\n" + testing::base64("XX" + std::string(72, 's')) +
                         "\ntrusted comment: c\n" + global + "\n"),
         "The update signature uses an unknown algorithm"},
    };
    for (const auto& [text, message] : sigs) {
        const auto s = minisign::Signature::from_base64_file(text);
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error().message(), message);
    }
    // CRLF line endings are accepted, and the carriage return is stripped from the trusted
    // comment.
    const auto crlf = minisign::Signature::from_base64_file(
        testing::base64("untrusted comment: x\r\n" + sig_line + "\r\ntrusted comment: c\r\n" + global + "\r\n"));
    ASSERT_TRUE(crlf) << crlf.error().chain();
    EXPECT_EQ(crlf->trusted_comment, "c");
}

class UpdaterTest : public ::testing::Test {
protected:
    ReleaseSite site;

    // Builds an updater or aborts the whole test binary, since a failed create leaves no Updater
    // to return.
    Updater updater(UpdaterOptions options) {
        auto u = Updater::create(std::move(options));
        EXPECT_TRUE(u) << u.error().chain();
        if (!u) std::abort();
        return std::move(*u);
    }
    Updater updater() { return updater(site.options()); }

    // Checks with a fresh updater and returns the offered update. If none is offered, it returns a
    // default Update so the caller's install fails visibly.
    Update offered() {
        auto found = updater().check();
        EXPECT_TRUE(found && *found) << (found ? "no update" : found.error().chain());
        return found && *found ? **found : Update{};
    }

    // The installed program is still the old one, and the folder holds nothing else.
    void expect_untouched(ino_t inode) {
        EXPECT_EQ(testing::read_file(site.target), kInstalled);
        struct stat st {};
        ASSERT_EQ(::stat(site.target.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_THAT(site.install_dir_entries(), ElementsAre("vorlix"));
    }
    ino_t target_inode() const {
        // Zero-initialised, so a failed stat yields inode 0.
        struct stat st {};
        ::stat(site.target.c_str(), &st);
        return st.st_ino;
    }
};

TEST_F(UpdaterTest, ChecksTheManifestOverHttpsAsItself) {
    auto manifest = site.publish("1.1.0", "new program");
    // Notes and a date are added and republished before the check, so the Update carries both.
    manifest["notes"] = "Faster glows";
    manifest["pub_date"] = "2024-05-01T09:30:00Z";
    site.serve_manifest(manifest);

    const Update update = offered();
    EXPECT_EQ(update.version, "1.1.0");
    EXPECT_EQ(update.notes, "Faster glows");
    EXPECT_TRUE(update.pub_date);
    EXPECT_EQ(update.url, site.server.url(kPackagePath));
    const auto requests = site.server.requests();
    // A check makes exactly one GET to the manifest path and sends "vorlix/1.0.0" as its user
    // agent. Header names are looked up in lower case.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kManifestPath);
    EXPECT_EQ(requests[0].headers.at("user-agent"), "vorlix/1.0.0");
}

TEST_F(UpdaterTest, NoContentMeansNoUpdate) {
    // A 204 with an empty body is a successful check with nothing offered, not a JSON error.
    site.server.route(std::string(kManifestPath), {204, {}, ""});
    const auto found = updater().check();
    ASSERT_TRUE(found) << found.error().chain();
    EXPECT_FALSE(*found);
}

TEST_F(UpdaterTest, RefusesWhatItCannotBeBuiltFrom) {
    struct Case {
        std::string name;
        std::function<void(UpdaterOptions&)> change;
        std::string message;
    };
    // A plain-http address for the same server, so the refusal is about the scheme and not
    // reachability.
    const std::string http = "http://127.0.0.1:" + std::to_string(site.server.port()) + "/updates/latest.json";
    // Each case changes one option and must make create fail with that message. In "https, then
    // http" the valid first endpoint does not hide the bad second one.
    const std::vector<Case> cases = {
        {"http endpoint", [&](UpdaterOptions& o) { o.endpoints = {http}; },
         fmt::format("The update endpoint {} is not an https address", http)},
        {"https, then http", [&](UpdaterOptions& o) { o.endpoints.push_back(http); },
         fmt::format("The update endpoint {} is not an https address", http)},
        {"no scheme", [](UpdaterOptions& o) { o.endpoints = {"updates.example.invalid/updates/latest.json"}; },
         "The update endpoint updates.example.invalid/updates/latest.json is not an https address"},
        {"no host", [](UpdaterOptions& o) { o.endpoints = {"https://"}; },
         "The update endpoint https:// is not an https address"},
        {"no endpoint", [](UpdaterOptions& o) { o.endpoints.clear(); }, "No update endpoint is configured"},
        {"bad key", [](UpdaterOptions& o) { o.pubkey = "bm9wZQ=="; },
         "The update public key is not a minisign public key file"},
        {"bad version", [](UpdaterOptions& o) { o.current_version = "1.0"; },
         "The program's version is not usable: \"1.0\" is not a semantic version"},
    };
    for (const auto& c : cases) {
        auto options = site.options();
        c.change(options);
        const auto built = Updater::create(options);
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().message(), c.message) << c.name;
    }
    // No request was made: create validates options without contacting any host.
    EXPECT_TRUE(site.server.requests().empty());
}

TEST_F(UpdaterTest, TheConfiguredSettingsBuildAnUpdater) {
    // Reads the settings this build was compiled with. The endpoint may be absent, but the key
    // must be 152 characters.
    const auto configured = configured_updater_options();
    EXPECT_EQ(configured.current_version, VORLIX_VERSION);
    // A build given no endpoint has none, and contacts no host (see the update commands).
    ASSERT_LE(configured.endpoints.size(), 1u);
    for (const auto& endpoint : configured.endpoints) {
        EXPECT_THAT(endpoint, StartsWith("https://"));
        EXPECT_THAT(endpoint, ::testing::EndsWith("/updates/latest.json"));
    }
    EXPECT_EQ(configured.pubkey.size(), 152u);
    // Whether create succeeds depends only on whether an endpoint is configured.
    EXPECT_EQ(Updater::create(configured).has_value(), !configured.endpoints.empty());
}

TEST_F(UpdaterTest, RefusesCertificatesItDoesNotTrust) {
    const testing::TestCa rogue(site.dir.path(), "rogue");
    // Two rejections: a server certificate from a CA the updater does not trust, and one from the
    // trusted CA issued for another host name.
    const std::pair<std::string, testing::TestCa::ServerCert> servers[] = {
        {"another CA", rogue.server_cert("server")},
        {"another name", site.ca.server_cert("named", "DNS:updates.example.invalid")},
    };
    for (const auto& [name, cert] : servers) {
        testing::HttpsServer server(cert);
        // The manifest route exists, so any failure comes from the TLS handshake.
        server.route(std::string(kManifestPath), {});
        auto options = site.options();
        options.endpoints = {server.url(kManifestPath)};
        const auto found = updater(options).check();
        ASSERT_FALSE(found) << name;
        EXPECT_THAT(found.error().message(), StartsWith("Could not fetch " + server.url(kManifestPath) + ": ")) << name;
        EXPECT_THAT(found.error().message(), ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL"))) << name;
        // The server records no request, because the handshake fails before any HTTP request is
        // sent.
        EXPECT_TRUE(server.requests().empty()) << name;
    }
}

TEST_F(UpdaterTest, FollowsRedirectsOnlyToHttps) {
    site.publish("1.1.0", "new program");
    const std::string http_target = "http://127.0.0.1:" + std::to_string(site.server.port()) + "/updates/latest.json";
    // Three redirect routes: a relative one back to the manifest, an absolute one to plain http,
    // and one pointing to itself.
    site.server.route("/moved", {302, {{"Location", "/updates/latest.json"}}, ""});
    site.server.route("/to-http", {301, {{"Location", http_target}}, ""});
    site.server.route("/loop", {302, {{"Location", "/loop"}}, ""});

    auto options = site.options();
    options.endpoints = {site.server.url("/moved")};
    const auto moved = updater(options).check();
    ASSERT_TRUE(moved && *moved) << (moved ? "no update" : moved.error().chain());

    options.endpoints = {site.server.url("/to-http")};
    const auto to_http = updater(options).check();
    ASSERT_FALSE(to_http);
    EXPECT_EQ(to_http.error().message(),
              fmt::format("Refusing the redirect from {} to {}: only https addresses are used",
                          site.server.url("/to-http"), http_target));

    options.endpoints = {site.server.url("/loop")};
    const auto loop = updater(options).check();
    ASSERT_FALSE(loop);
    // The self-redirect ends with "Too many redirects" instead of looping.
    EXPECT_EQ(loop.error().message(), fmt::format("Too many redirects from {}", site.server.url("/loop")));

    std::vector<std::string> paths;
    for (const auto& r : site.server.requests()) paths.push_back(r.path);
    // Only the /moved case reaches the manifest, since the http redirect is refused before being
    // followed.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/updates/latest.json"), 1) << "only the https redirect reached it";
}

TEST_F(UpdaterTest, ReadsAManifestUpToOneMebibyte) {
    const auto manifest = ReleaseSite::release("1.1.0", site.server.url(kPackagePath), "c2ln").dump();
    // The limit is 1 MiB, 1,048,576 bytes.
    const std::size_t limit = std::size_t{1} << 20;
    for (const std::size_t size : {limit, limit + 1}) {
        // Trailing spaces pad the manifest to the exact size while keeping it valid JSON. Exactly
        // 1 MiB is read, and one byte more is refused.
        site.server.route(std::string(kManifestPath), {200, {}, manifest + std::string(size - manifest.size(), ' ')});
        const auto found = updater().check();
        if (size == limit) {
            EXPECT_TRUE(found && *found) << (found ? "no update" : found.error().chain());
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message(),
                      fmt::format("The answer from {} is larger than 1 MiB", site.server.url(kManifestPath)));
        }
    }
}

TEST_F(UpdaterTest, ManifestErrorsAreCheckErrors) {
    // A 500 fails the check, and the message names the address and the status.
    site.server.route(std::string(kManifestPath), {500, {}, "oops"});
    auto found = updater().check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), fmt::format("Update manifest request to {} failed with status: 500",
                                                   site.server.url(kManifestPath)));

    // An HTML body is refused as not being a JSON object.
    site.server.route(std::string(kManifestPath), {200, {}, "<html>"});
    found = updater().check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "The update manifest is not a JSON object");

    auto options = site.options();
    options.endpoints = {testing::unreachable_url(kManifestPath)};
    found = updater(options).check();
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error().message(), StartsWith("Could not fetch " + options.endpoints[0] + ": "));
}

TEST_F(UpdaterTest, ALaterEndpointServesWhenAnEarlierOneFails) {
    site.publish("1.1.0", "new program");
    auto options = site.options();
    // The unreachable endpoint comes first, so the check only succeeds if it moves on to the next
    // endpoint after the first fails.
    options.endpoints.insert(options.endpoints.begin(), testing::unreachable_url(kManifestPath));
    const auto found = updater(options).check();
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().chain());
}

TEST_F(UpdaterTest, InstallReplacesTheProgramAtomically) {
    // Both the prehashed and the legacy signature schemes must install.
    for (const bool legacy : {false, true}) {
        const std::string package = legacy ? "#!/bin/sh\necho 1.1.0 legacy\n" : "#!/bin/sh\necho 1.1.0\n";
        site.publish("1.1.0", package, legacy);
        const ino_t before = target_inode();
        // The descriptor is opened before the install so the old file can be read after the
        // replacement.
        const int fd = ::open(site.target.c_str(), O_RDONLY);  // as the running program holds its file
        const auto installed = updater().download_and_install(offered());
        ASSERT_TRUE(installed) << legacy << ": " << installed.error().chain();

        EXPECT_EQ(testing::read_file(site.target), package);
        struct stat st {};
        ASSERT_EQ(::stat(site.target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // A new inode shows a new file was renamed over the path, so a running program's file is
        // never rewritten in place.
        EXPECT_NE(st.st_ino, before) << "a new file renamed into place, not the old one rewritten";
        char old[64] = {};
        // Reading from offset 0 of the old descriptor returns all of kInstalled, since the
        // replaced file survives while it is open.
        EXPECT_EQ(::pread(fd, old, sizeof old, 0), static_cast<ssize_t>(kInstalled.size()));
        EXPECT_EQ(std::string_view(old), kInstalled) << "the old file lives on for whoever has it open";
        ::close(fd);
        EXPECT_THAT(site.install_dir_entries(), ElementsAre("vorlix"));
        const auto download = site.server.requests().back();
        EXPECT_EQ(download.path, kPackagePath);
        // The download asks for octet-stream and carries the same user agent as the check.
        EXPECT_EQ(download.headers.at("accept"), "application/octet-stream");
        EXPECT_EQ(download.headers.at("user-agent"), "vorlix/1.0.0");

        // The target is restored so the next round starts from the old program.
        testing::write_file(site.target, kInstalled);  // the old program again for the next round
    }
}

TEST_F(UpdaterTest, AFailedInstallLeavesTheProgramAsItWas) {
    struct Case {
        std::string name;
        std::function<Update()> offer;  // the update to install after arranging the server
        std::string message;    // how the error's text begins
        bool downloads = true;  // whether the package was asked for at all
    };
    auto refused_download = [&](int status) {
        return Case{std::to_string(status),
                    [&, status] {
                        site.publish("1.1.0", "new program");
                        site.server.route(std::string(kPackagePath), {status, {}, "no package here"});
                        return offered();
                    },
                    fmt::format("Download request failed with status: {}", status)};
    };
    const std::vector<Case> cases = {
        refused_download(404),
        refused_download(500),
        {"signature over other bytes",
         [&] {
             site.publish("1.1.0", "tampered program", false, "new program");
             return offered();
         },
         "The update package does not match its signature"},
        {"404",
         [&] {
             site.publish("1.1.0", "new program");
             site.server.route(std::string(kPackagePath), {404, {}, "gone"});
             return offered();
         },
         "Download request failed with status: 404"},
        {"500",
         [&] {
             site.publish("1.1.0", "new program");
             site.server.route(std::string(kPackagePath), {500, {}, "broken"});
             return offered();
         },
         "Download request failed with status: 500"},
        {"another key",
         [&] {
             site.publish("1.1.0", "new program");
             // The signature is swapped after the check, so install alone sees the other key. It
             // refuses before downloading, which is why downloads is false.
             Update u = offered();
             const testing::TestSigner other(site.dir.path(), "other");
             u.signature = other.sign(site.dir / "package");
             return u;
         },
         "The update is signed with key ", false},
        {"plain http package",
         [&] {
             site.publish("1.1.0", "new program");
             Update u = offered();
             // The package address is changed to http after the check, so only install's refusal
             // is tested. It is refused before any request.
             u.url = "http://127.0.0.1:" + std::to_string(site.server.port()) + std::string(kPackagePath);
             return u;
         },
         "Refusing http://127.0.0.1:", false},
    };
    for (const auto& c : cases) {
        const ino_t before = target_inode();
        const Update update = c.offer();
        // The count is taken after offer() has already fetched the manifest, so only the install's
        // own requests are counted.
        const auto downloads_before = site.server.requests().size();
        const auto installed = updater().download_and_install(update);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_THAT(installed.error().message(), StartsWith(c.message)) << c.name;
        EXPECT_EQ(site.server.requests().size(), downloads_before + (c.downloads ? 1 : 0)) << c.name;
        expect_untouched(before);
    }
}

TEST_F(UpdaterTest, APackageOverTheCapIsRefused) {
    site.publish("1.1.0", std::string(4096, 'x'));
    auto options = site.options();
    // The package is 4096 bytes and the cap one byte less, so the refusal comes from the size and
    // nothing is installed.
    options.package_limit = 4095;
    const ino_t before = target_inode();
    const auto installed = updater(options).download_and_install(offered());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              fmt::format("The answer from {} is larger than 4095 bytes", site.server.url(kPackagePath)));
    expect_untouched(before);
}

TEST_F(UpdaterTest, GivesUpOnAServerThatStopsAnswering) {
    site.publish("1.1.0", std::string(64 * 1024, 'x'));
    const Update update = offered();
    auto options = site.options();
    options.connect_timeout = std::chrono::milliseconds(300);
    options.stall_timeout = std::chrono::seconds(1);

    // A port that never completes a handshake, which the 300 ms connect timeout ends.
    const testing::SilentPort silent;
    auto silent_options = options;
    silent_options.endpoints = {silent.url(kManifestPath)};
    const auto found = updater(silent_options).check();
    ASSERT_FALSE(found) << "a handshake that never ends";
    EXPECT_THAT(found.error().message(), StartsWith("Could not fetch " + silent.url(kManifestPath) + ": "));
    EXPECT_THAT(found.error().message(), HasSubstr("timeout"));

    // The true flag makes the server stop sending partway through the body. The 1 s stall limit
    // then reports that nothing arrived for 1000 ms.
    site.server.route(std::string(kPackagePath), {200, {}, std::string(64 * 1024, 'x'), true});
    const ino_t before = target_inode();
    const auto installed = updater(options).download_and_install(update);
    ASSERT_FALSE(installed) << "a body that stops halfway";
    EXPECT_EQ(installed.error().message(),
              "Could not fetch " + site.server.url(kPackagePath) + ": nothing arrived for 1000 ms");
    expect_untouched(before);
}

// A server that sends one byte a second trips no stall limit; the check's deadline and the
// download's speed floor end it, each saying which limit it was.
TEST_F(UpdaterTest, ASlowServerMeetsTheDeadlineOfTheCheckAndTheFloorOfTheDownload) {
    using namespace std::chrono_literals;
    site.publish("1.1.0", std::string(64 * 1024, 'x'));
    const Update update = offered();
    auto options = site.options();
    // The check gets a 1.5 s deadline, and the download a 1 s window for its speed floor, so
    // neither ends on the stall limit.
    options.check_timeout = 1500ms;
    options.min_speed_window = 1s;
    const ino_t before = target_inode();

    auto manifest = site.release("1.1.0", update.url, update.signature);
    // One byte a second never stalls for 1 s, so only the check's deadline can end this.
    site.server.route(std::string(kManifestPath), {200, {}, manifest.dump(), false, 1s});
    auto started = std::chrono::steady_clock::now();
    const auto found = updater(options).check();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              "Could not fetch " + site.server.url(kManifestPath) + ": the update check did not finish within 1500 ms");
    EXPECT_LT(took, 3s);

    // The manifest is restored to normal serving so the download's own limits are what get tested.
    site.serve_manifest(manifest);
    // A 200 ms pace is far below 1 KiB/s while still never stalling, so the speed floor ends the
    // transfer after its 1 s window.
    site.server.route(std::string(testing::kPackagePath), {200, {}, std::string(64 * 1024, 'x'), false, 200ms});
    started = std::chrono::steady_clock::now();
    const auto installed = updater(options).download_and_install(update);
    took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "Could not fetch " + site.server.url(testing::kPackagePath) + ": the transfer was slower than 1 KiB/s for 1 s");
    EXPECT_LT(took, 3s);
    expect_untouched(before);
}

// A stop request (the program quitting) ends a hung check or download at once, and the
// partial download goes with it.
TEST_F(UpdaterTest, AStopRequestEndsAHungTransferAtOnce) {
    using namespace std::chrono_literals;
    site.publish("1.1.0", std::string(64 * 1024, 'x'));
    const Update update = offered();
    const ino_t before = target_inode();
    struct Case {
        std::string name;
        std::string path;
        std::function<std::string(std::stop_token)> run;
    };
    // Each case runs one transfer under a stop token. The check hangs on the manifest and the
    // download on the package.
    const Case cases[] = {
        {"check", std::string(kManifestPath),
         [&](std::stop_token stop) {
             auto r = updater().check(stop);
             return r ? std::string("answered") : r.error().message();
         }},
        {"download", std::string(testing::kPackagePath),
         [&](std::stop_token stop) {
             auto r = updater().download_and_install(update, stop);
             return r ? std::string("installed") : r.error().message();
         }},
    };
    for (const auto& c : cases) {
        // The route gives a 4096-byte body at one byte a second, so the transfer is still running
        // when the stop comes.
        site.server.route(c.path, {200, {}, std::string(4096, 'x'), false, 1s});
        std::stop_source stop;
        std::chrono::steady_clock::time_point asked;
        std::thread quit([&] {
            std::this_thread::sleep_for(1500ms);  // well into the transfer
            // asked is written on this thread and read after join(), and the join makes the write
            // visible to the test thread.
            asked = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        const std::string message = c.run(stop.get_token());
        const auto ended = std::chrono::steady_clock::now();
        quit.join();
        EXPECT_EQ(message, "Could not fetch " + site.server.url(c.path) + ": the program is quitting") << c.name;
        // The call must return within 300 ms of the stop request, not after the transfer would
        // end.
        EXPECT_LT(ended - asked, 300ms) << c.name;
        // Republishing restores the routes the case changed, so the next case starts from normal
        // serving.
        site.publish("1.1.0", std::string(64 * 1024, 'x'));
    }
    expect_untouched(before);
}

// What a killed install leaves is removed by the next one: only files of the updater's own
// pattern, and none that an install is still writing.
TEST_F(UpdaterTest, TheNextInstallRemovesWhatKilledInstallsLeft) {
    const auto dir = site.target.parent_path();
    // These two names match the updater's pattern of ".vorlix-update-" plus six alphanumerics, and
    // they are removed.
    for (const char* name : {".vorlix-update-a1B2c3", ".vorlix-update-ZZZZZZ"}) testing::write_file(dir / name, "partial");
    // Kept names: five and seven characters, a missing leading dot, and a dot among the six.
    // "notes.txt" is unrelated.
    const std::vector<std::string> kept = {".vorlix-update-abc12", ".vorlix-update-abc1234", "vorlix-update-abc123",
                                           ".vorlix-update-ab.c12", "notes.txt"};
    for (const auto& name : kept) testing::write_file(dir / name, "not ours");
    // A directory and a symlink with matching names are kept, since only regular files are
    // removed.
    std::filesystem::create_directory(dir / ".vorlix-update-dir123");
    std::filesystem::create_symlink(dir / "notes.txt", dir / ".vorlix-update-link12");
    testing::write_file(dir / ".vorlix-update-busy12", "being written");
    const int busy = ::open((dir / ".vorlix-update-busy12").c_str(), O_RDONLY | O_CLOEXEC);
    // An exclusive flock makes this matching file look like one an install is still writing, so it
    // must survive.
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);

    site.publish("1.1.0", "#!/bin/sh\necho 1.1.0\n");
    ASSERT_TRUE(updater().download_and_install(offered()));
    auto expected = kept;
    for (const char* name : {"vorlix", ".vorlix-update-dir123", ".vorlix-update-link12", ".vorlix-update-busy12"})
        expected.emplace_back(name);
    EXPECT_THAT(site.install_dir_entries(), ::testing::UnorderedElementsAreArray(expected));
    ::close(busy);
    // Once the lock is released, the same file counts as a leftover, and exactly one removal is
    // reported.
    EXPECT_EQ(remove_update_leftovers(dir), 1u) << "once nobody writes it";
    EXPECT_FALSE(std::filesystem::exists(dir / ".vorlix-update-busy12"));
}

// As a user who cannot write the program's folder: run in a child process under another
// user id, since root writes anywhere.
TEST_F(UpdaterTest, AFolderTheUserCannotWriteIsSaidToBeThat) {
    site.publish("1.1.0", "new program");
    const Update update = offered();
    const auto requests_before = site.server.requests().size();
    const ino_t before = target_inode();
    ::chmod(site.dir.path().c_str(), 0755);  // the other user may look in, not write
    // The updater is built before fork, so the child uses the same options and server as the
    // parent.
    const Updater u = updater();

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Root could write the folder regardless of its mode, so a root child drops to the ids the
        // code names nobody_group. A failed drop exits with 2, which fails the status check below.
        if (::geteuid() == 0) {
            const gid_t nobody_group = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody_group, nobody_group, nobody_group) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
        } else {
            ::chmod(site.target.parent_path().c_str(), 0555);
        }
        // The child reports its result through the pipe, because its own EXPECTs would not reach
        // the parent's test results.
        const auto installed = u.download_and_install(update);
        const std::string message = installed ? "installed" : installed.error().message();
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    // Reads until end of file, which comes when the child exits and its write end closes.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(site.target.parent_path().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(message, fmt::format("The folder {} is not writable, so Vorlix cannot update itself there. "
                                   "Nothing was changed.",
                                   site.target.parent_path().string()));
    // The writability check comes before the download, so no package request is made.
    EXPECT_EQ(site.server.requests().size(), requests_before) << "nothing downloaded";
    expect_untouched(before);
}

}  // namespace
}  // namespace vorlix::update
