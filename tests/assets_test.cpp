// The embedded front end, against a fixture site embedded by the real tool at build time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <glib.h>

#include "shell/assets.hpp"
#include "support.hpp"

// Declared at global scope, outside the anonymous namespace, so it names the accessor of the table
// generated from the fixture directory in another translation unit.
const vorlix::shell::AssetTable& test_assets();

namespace {

namespace fs = std::filesystem;
using vorlix::shell::Asset;
using vorlix::shell::AssetTable;
using ::testing::UnorderedElementsAreArray;

// The fixture directory comes from the build. Every expected body is read back from here, so the
// tests compare the table against the files themselves rather than against stored copies.
const fs::path pages = VORLIX_TEST_PAGES;

// Reads in binary mode, so the bytes are compared unchanged. A failed open records a test failure
// but still returns an empty string, which lets the caller's comparison run and report too.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys are absolute, such as "/a b.txt". relative_path drops the root, because joining an absolute
// path to pages would replace pages rather than extend it.
std::string on_disk(std::string_view key) { return read(pages / fs::path(key).relative_path()); }

// A missing key records a failure and returns a static empty Asset, so callers can read fields
// without a null check.
const Asset& entry(std::string_view key) {
    const Asset* a = test_assets().find(key);
    EXPECT_NE(a, nullptr) << key;
    static const Asset none{};
    return a != nullptr ? *a : none;
}

// Copies the views into strings, so gmock matchers compare and print values.
std::vector<std::string> strings(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

struct ToolRun {
    bool ok = false;
    std::string err;
};

// Runs the embed tool synchronously, discarding stdout and capturing stderr. ok is true only when
// the spawn succeeded and the tool exited normally with status 0. err holds the tool's stderr, or
// the spawn error's message when the tool could not start. argv must end with nullptr.
ToolRun run_tool(const std::vector<std::string>& args) {
    std::vector<gchar*> argv{const_cast<gchar*>(VORLIX_EMBED_TOOL)};
    for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    ToolRun run;
    if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err,
                     &status, &error)) {
        run.ok = g_spawn_check_wait_status(status, nullptr);
        run.err = err != nullptr ? err : "";
    } else {
        run.err = error->message;
        g_error_free(error);
    }
    // g_free accepts null, so this one call covers every path.
    g_free(err);
    return run;
}

// Expected behaviour: percent-escapes are decoded (%2F included, %25 to %), and query and fragment
// are dropped. "/dir" and "/dir/" map to index.html inside the directory, or to "/dir.html".
// Anything else falls back to "/index.html": other case, a doubled slash, dot segments, a
// malformed escape, or an escape that decodes to NUL.
TEST(AssetsLookup, RequestPathsFindTheirKeys) {
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    const Case cases[] = {
        {"/settings/", "/settings/index.html"},
        {"/settings", "/settings/index.html"},
        {"/settings/index.html", "/settings/index.html"},
        {"/overlay/?a=b&style=%zz", "/overlay/index.html"},
        {"/overlay/?", "/overlay/index.html"},
        {"/overlay/#top", "/overlay/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/app.js?v=2", "/app.js"},
        {"/lib/util.mjs", "/lib/util.mjs"},
        {"/a%20b.txt", "/a b.txt"},
        {"/a b.txt", "/a b.txt"},
        {"/100%25.txt", "/100%.txt"},
        {"/settings%2Findex.html", "/settings/index.html"},
        {"/data/empty.json", "/data/empty.json"},
        // The root page: empty, unmatched and undecodable paths.
        {"", "/index.html"},
        {"/", "/index.html"},
        {"?x=1", "/index.html"},
        {"/nope/deep/", "/index.html"},
        {"/settings//", "/index.html"},
        {"/Settings/", "/index.html"},
        {"/settings/../about.html", "/index.html"},
        {"/%zz", "/index.html"},
        {"/a%2", "/index.html"},
        {"/a%", "/index.html"},
        {"%", "/index.html"},
        {"/a%00b.txt", "/index.html"},
        {"/a%20b.txt%00", "/index.html"},
    };
    // Only lets serve run; the policy it yields is checked elsewhere.
    const std::string_view policy = "default-src 'self'; script-src 'self'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vorlix::shell::asset_key_for_path(test_assets(), c.path), c.key);
        const auto served = vorlix::shell::serve(test_assets(), c.path, policy);
        ASSERT_TRUE(served) << served.error().chain();
        // The served page must be the resolved key's file and type, so the fallback serves the
        // root page's bytes, not an error.
        EXPECT_EQ(served->body, on_disk(c.key));
        EXPECT_EQ(served->mime, entry(c.key).mime);
    }
}

// Keys are exactly the fixture's regular files, written from "/". Lookup is exact: no
// normalisation, no case folding, no default page; the misses include "/" and a trailing newline.
TEST(AssetsLookup, TableHoldsExactlyTheFilesOfTheDirectory) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(pages)) {
        // generic_string writes '/' separators, so keys compare the same on every platform.
        if (e.is_regular_file()) files.push_back("/" + e.path().lexically_relative(pages).generic_string());
    }
    const AssetTable& table = test_assets();
    std::vector<std::string> keys;
    for (const Asset& a : table.entries) {
        keys.emplace_back(a.key);
        // Pointer equality shows that find returns the stored entry itself.
        EXPECT_EQ(table.find(a.key), &a) << a.key;
    }
    EXPECT_THAT(keys, UnorderedElementsAreArray(files));
    EXPECT_EQ(table.count, files.size());
    for (const std::string_view miss : {"", "/", "index.html", "/index.htm", "/index.html/", "/index.html\n", "/A b.txt"})
        EXPECT_EQ(table.find(miss), nullptr) << miss;

    struct Type {
        std::string_view key;
        std::string_view mime;
    };
    for (const auto& t : {Type{"/index.html", "text/html"}, Type{"/app.js", "text/javascript"},
                          Type{"/lib/util.mjs", "text/javascript"}, Type{"/style.css", "text/css"},
                          Type{"/a b.txt", "text/plain"}, Type{"/data/empty.json", "application/json"}})
        EXPECT_EQ(entry(t.key).mime, t.mime) << t.key;
}

// Every entry must inflate to its file's bytes, and its recorded size must equal the inflated
// length.
TEST(AssetsContent, DecompressionGivesTheFileBytes) {
    for (const Asset& a : test_assets().entries) {
        SCOPED_TRACE(a.key);
        const auto bytes = vorlix::shell::decompress(a);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        EXPECT_EQ(*bytes, on_disk(a.key));
        EXPECT_EQ(a.size, bytes->size());
    }
}

// Each damaged copy must fail: bytes that are not brotli, a truncated stream, a recorded size off
// by one in either direction, and an empty stream with size 0. So the size is checked exactly, and
// an empty stream is not accepted as empty content.
TEST(AssetsContent, DamagedStreamsAreErrors) {
    const Asset& good = entry("/app.js");
    // At least three bytes are needed so that halving leaves a strict, non-empty prefix: with 3
    // bytes, the prefix has 1.
    ASSERT_GT(good.compressed.size(), 2u);
    const Asset damaged[] = {
        {good.key, "not brotli at all", good.size, good.mime, {}},
        {good.key, good.compressed.substr(0, good.compressed.size() / 2), good.size, good.mime, {}},
        {good.key, good.compressed, good.size - 1, good.mime, {}},
        {good.key, good.compressed, good.size + 1, good.mime, {}},
        {good.key, {}, 0, good.mime, {}},
    };
    for (const Asset& a : damaged) {
        const auto bytes = vorlix::shell::decompress(a);
        EXPECT_FALSE(bytes) << "size " << a.size << ", " << a.compressed.size() << " bytes of stream";
    }

    // A table whose root page does not decompress cannot serve the fallback.
    static const Asset broken_root{"/index.html", "\x01\x02\x03", 10, "text/html", {}};
    // A hand-built table: "/nope" falls back to the root page, which fails to inflate, so serving
    // fails instead of returning an empty page. A table with no root page fails the same way.
    const AssetTable table{
        .find = [](std::string_view key) -> const Asset* { return key == "/index.html" ? &broken_root : nullptr; },
        .script_hashes = {},
        .count = 1,
        .entries = {&broken_root, 1},
    };
    EXPECT_FALSE(vorlix::shell::serve(table, "/nope", "default-src 'self'"));
    const AssetTable empty{
        .find = [](std::string_view) -> const Asset* { return nullptr; }, .script_hashes = {}, .count = 0, .entries = {}};
    EXPECT_FALSE(vorlix::shell::serve(empty, "/", "default-src 'self'"));
}

// The digests were computed outside the program, with `openssl dgst -sha256 -binary | openssl
// base64` over each script file and over each inline script's text (from the byte after its
// opening tag to its closing tag), so a fault in the tool's hashing or script finding cannot
// agree with itself. A change to a fixture's scripts changes them.
TEST(AssetsHashes, ScriptFilesAndInlineScriptsAreHashedFromTheirBytes) {
    // One hash per script file (.js and .mjs), in any order. Inline hashes are checked per page
    // below.
    EXPECT_THAT(strings(test_assets().script_hashes),
                UnorderedElementsAreArray({"'sha256-TvhzINYMv08LPCeyPfIBCbgynwxkq/AlIN9zoTxr4Fw='",    // /app.js
                                           "'sha256-fWF++RLJYGIp1efKkg3lEK1RK6IwyGg83RL+vpesoEo='"}));  // /lib/util.mjs

    struct Page {
        std::string_view key;
        std::vector<std::string> inline_hashes;  // in document order
    };
    // Per page, in document order, compared exactly, so an extra or missing script fails.
    const Page pages_with_scripts[] = {
        // Not the commented-out script.
        {"/index.html", {"'sha256-gHfodYfM9Rfo+3qq4tAM/YFqiNelai61Z5JwZUkaoUE='"}},
        // Not the empty one with a src; the text holds "</div>" and "<".
        {"/settings/index.html", {"'sha256-ckQuW1SjtJY/9PdPUWskRbgwro7zAe/p7K04aYIpEuc='"}},
        // An upper-case tag with ">" in an attribute value, then one in the body.
        {"/overlay/index.html",
         {"'sha256-4mDACvk69hUrU+57xEc2F36SJGS1rkDlLK9WqwzO370='",
          "'sha256-tSMa2R2nrjqvgH8T3VVBF6sZpVU1URvsg5EHRA4SFhs='"}},
        {"/about.html", {}},
    };
    for (const auto& p : pages_with_scripts)
        EXPECT_EQ(strings(entry(p.key).inline_script_hashes), p.inline_hashes) << p.key;
    // Only HTML entries may carry inline hashes.
    for (const Asset& a : test_assets().entries) {
        if (a.mime != "text/html") {
            EXPECT_TRUE(a.inline_script_hashes.empty()) << a.key;
        }
    }
}

// Only HTML responses get a policy. Its script-src is the base's, then the table-wide file hashes,
// then that page's own inline hashes, in that order; another page's hashes never appear.
TEST(AssetsPolicy, HtmlPagesCarryTheScriptHashesNothingElseDoes) {
    const std::string base =
        "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; script-src 'self' 'unsafe-inline'; "
        "style-src 'self' 'unsafe-inline'";
    const auto page = vorlix::shell::serve(test_assets(), "/settings/", base);
    ASSERT_TRUE(page) << page.error().chain();
    ASSERT_TRUE(page->csp);
    const std::string& csp = *page->csp;

    std::string script_src = "script-src 'self' 'unsafe-inline'";
    for (const auto h : test_assets().script_hashes) script_src += std::string(" ") + std::string(h);
    for (const auto h : entry("/settings/index.html").inline_script_hashes) script_src += std::string(" ") + std::string(h);
    EXPECT_EQ(csp, "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; " + script_src +
                       "; style-src 'self' 'unsafe-inline'");
    // [0] relies on the root page having one inline script, as the previous test requires.
    EXPECT_EQ(csp.find(entry("/index.html").inline_script_hashes[0]), std::string::npos) << "another page's hash";

    for (const std::string_view path : {"/app.js", "/style.css", "/a%20b.txt", "/data/empty.json"}) {
        const auto served = vorlix::shell::serve(test_assets(), path, base);
        ASSERT_TRUE(served) << served.error().chain();
        EXPECT_FALSE(served->csp) << path;
    }
}

// Cases: hashes join every script-src-elem and the first script-src; a second script-src is left
// alone. Directive names match in any case, and spacing is kept. Without script-src, one is
// appended that copies default-src's sources, else 'self', without doubling a trailing ';'. With
// no hashes, the base is returned unchanged.
TEST(AssetsPolicy, HashesJoinTheDirectiveThatGovernsScripts) {
    static constexpr std::string_view global[] = {"'g1'", "'g2'"};
    static constexpr std::string_view own[] = {"'p1'"};
    const AssetTable table{.find = nullptr, .script_hashes = global, .count = 0, .entries = {}};
    const AssetTable no_scripts{.find = nullptr, .script_hashes = {}, .count = 0, .entries = {}};
    const Asset page{"/index.html", {}, 0, "text/html", own};
    const Asset bare{"/index.html", {}, 0, "text/html", {}};

    struct Case {
        std::string_view base;
        const AssetTable* table;
        const Asset* asset;
        std::string_view expected;
    };
    const Case cases[] = {
        {"default-src 'self'; script-src 'self'; img-src data:", &table, &page,
         "default-src 'self'; script-src 'self' 'g1' 'g2' 'p1'; img-src data:"},
        {"script-src 'self'", &table, &bare, "script-src 'self' 'g1' 'g2'"},
        {"  SCRIPT-SRC 'self'  ;img-src data:", &table, &page, "  SCRIPT-SRC 'self' 'g1' 'g2' 'p1'  ;img-src data:"},
        {"script-src-elem 'self'; script-src 'none'", &table, &page,
         "script-src-elem 'self' 'g1' 'g2' 'p1'; script-src 'none' 'g1' 'g2' 'p1'"},
        {"script-src 'self'; script-src 'none'", &table, &page, "script-src 'self' 'g1' 'g2' 'p1'; script-src 'none'"},
        {"default-src 'self' blob:; img-src data:;", &table, &page,
         "default-src 'self' blob:; img-src data:; script-src 'self' blob: 'g1' 'g2' 'p1'"},
        {"img-src data:", &table, &page, "img-src data:; script-src 'self' 'g1' 'g2' 'p1'"},
        {"", &table, &page, "script-src 'self' 'g1' 'g2' 'p1'"},
        {"default-src 'self'", &no_scripts, &bare, "default-src 'self'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorlix::shell::content_security_policy(c.base, *c.table, *c.asset), c.expected) << c.base;
    }
}

// Two runs into different paths, one whose directory does not yet exist, must write identical
// text. The third argument names the generated accessor. A rerun with the same input must leave
// the file's time untouched, while a new name must rewrite it.
TEST(AssetsTool, OutputIsReproducibleAndRewrittenOnlyWhenChanged) {
    vorlix::testing::TempDir dir;
    const fs::path first = dir / "first.cpp";
    const fs::path second = dir / "nested" / "second.cpp";
    for (const auto& out : {first, second}) {
        const ToolRun run = run_tool({pages.string(), out.string(), "vorlix::test_pages"});
        ASSERT_TRUE(run.ok) << run.err;
    }
    const std::string text = read(first);
    EXPECT_EQ(text, read(second));
    EXPECT_NE(text.find("const vorlix::shell::AssetTable& test_pages()"), std::string::npos);

    // A day back, so any rewrite shows as a changed time even with coarse timestamps.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(first, old);
    ASSERT_TRUE(run_tool({pages.string(), first.string(), "vorlix::test_pages"}).ok);
    EXPECT_EQ(fs::last_write_time(first), old);
    ASSERT_TRUE(run_tool({pages.string(), first.string(), "other_name"}).ok);
    EXPECT_NE(fs::last_write_time(first), old);
    EXPECT_NE(read(first), text);
}

// Each bad call must exit with failure and text on stderr: a site without index.html, a missing
// directory, a name that is not an identifier or starts with "::", or a missing argument. None of
// them may create the output file.
TEST(AssetsTool, RefusesBadArguments) {
    vorlix::testing::TempDir dir;
    fs::create_directories(dir / "site");
    std::ofstream(dir / "site" / "page.html") << "<p>no index</p>";
    const fs::path out = dir / "out.cpp";
    const std::vector<std::string> bad[] = {
        {(dir / "site").string(), out.string(), "site_assets"},     // no index.html
        {(dir / "missing").string(), out.string(), "site_assets"},  // no directory
        {pages.string(), out.string(), "not a name"},
        {pages.string(), out.string(), "::leading"},
        {pages.string(), out.string()},
    };
    for (const auto& args : bad) {
        const ToolRun run = run_tool(args);
        EXPECT_FALSE(run.ok) << args[0] << " " << args[1];
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
