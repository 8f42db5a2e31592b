// Build-time tool: turns a directory of built web pages into a C++ source holding every file
// as one Brotli stream, the 'sha256-…' hashes of its scripts and a perfect-hash lookup.
//   vorlix_embed_assets <source dir> <output .cpp> <function name>
// The output depends only on the directory's contents (reproducible) and is rewritten only
// when it changes, so an unchanged front end does not recompile anything.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <glib.h>

#include "shell/assets.hpp"
#include "strings.hpp"

namespace fs = std::filesystem;
using vorlix::ascii_lower;

namespace {

struct File {
    std::string key;
    std::string bytes;
    std::string compressed;
    std::string_view mime;
    std::vector<std::string> inline_hashes;
};

std::string_view mime_for(const fs::path& path) {
    static const std::map<std::string, std::string_view, std::less<>> types = {
        {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},   {".json", "application/json"},
        {".png", "image/png"},         {".ico", "image/x-icon"},    {".txt", "text/plain"},
        {".woff2", "font/woff2"},      {".wasm", "application/wasm"},
    };
    const auto it = types.find(ascii_lower(path.extension().string()));
    return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

bool is_script_file(std::string_view mime) { return mime == "text/javascript"; }

// The CSP source expression admitting exactly these bytes.
std::string script_hash(std::string_view bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, length);
    std::string out = fmt::format("'sha256-{}'", b64);
    g_free(b64);
    return out;
}

bool starts_with_icase(std::string_view s, std::size_t at, std::string_view prefix) {
    return s.size() - std::min(at, s.size()) >= prefix.size() && ascii_lower(s.substr(at, prefix.size())) == prefix;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attributes of a start tag (the text between "<script" and ">") name a src.
bool has_src_attribute(std::string_view attrs) {
    std::size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() && (is_html_space(attrs[i]) || attrs[i] == '/')) ++i;
        const std::size_t name_start = i;
        while (i < attrs.size() && !is_html_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
        if (ascii_lower(attrs.substr(name_start, i - name_start)) == "src") return true;
        while (i < attrs.size() && is_html_space(attrs[i])) ++i;
        if (i < attrs.size() && attrs[i] == '=') {
            ++i;
            while (i < attrs.size() && is_html_space(attrs[i])) ++i;
            if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
                const char quote = attrs[i++];
                while (i < attrs.size() && attrs[i] != quote) ++i;
                ++i;
            } else {
                while (i < attrs.size() && !is_html_space(attrs[i])) ++i;
            }
        }
    }
    return false;
}

// The exact text of every <script> element without a src attribute, in document order;
// comments are skipped, as the browser never runs what they hold.
std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.compare(i, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        const std::size_t after = i + 7;
        if (!starts_with_icase(html, i, "<script") || after >= html.size() ||
            !(is_html_space(html[after]) || html[after] == '>' || html[after] == '/')) {
            ++i;
            continue;
        }
        // The tag ends at the first ">" outside a quoted attribute value.
        std::size_t j = after;
        char quote = 0;
        for (; j < html.size(); ++j) {
            if (quote != 0) {
                if (html[j] == quote) quote = 0;
            } else if (html[j] == '"' || html[j] == '\'') {
                quote = html[j];
            } else if (html[j] == '>') {
                break;
            }
        }
        if (j >= html.size()) break;
        const std::string_view attrs = html.substr(after, j - after);
        const std::size_t body = j + 1;
        std::size_t end = body;
        while ((end = html.find("</", end)) != std::string_view::npos) {
            const std::size_t next = end + 8;
            if (starts_with_icase(html, end, "</script") &&
                (next >= html.size() || is_html_space(html[next]) || html[next] == '>' || html[next] == '/'))
                break;
            end += 2;
        }
        if (end == std::string_view::npos) break;
        if (!has_src_attribute(attrs)) out.push_back(html.substr(body, end - body));
        i = end;
    }
    return out;
}

void push_unique(std::vector<std::string>& list, std::string value) {
    if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<std::string> compress(std::string_view bytes, std::string_view mime) {
    // The smallest window that holds the whole file keeps the decoder's buffer small.
    int lgwin = BROTLI_MIN_WINDOW_BITS;
    while (lgwin < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << lgwin) - 16 < bytes.size()) ++lgwin;
    const bool text = mime.starts_with("text/") || mime == "image/svg+xml" || mime == "application/json";
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, lgwin, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                              bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE)
        return std::nullopt;
    out.resize(size);
    return out;
}

// A C++ string literal of arbitrary bytes (keys come from file names).
std::string cpp_literal(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            out += fmt::format("\\{:03o}", u);
        }
    }
    return out + '"';
}

// Own seed search rather than gperf or the like: it keeps embedding a single tool step.
struct Layout {
    std::uint64_t seed = 0;
    unsigned bits = 1;
    std::vector<int> slots;
};

Layout perfect_hash(const std::vector<File>& files) {
    Layout layout;
    while ((std::size_t{1} << layout.bits) < 2 * files.size()) ++layout.bits;
    for (;; ++layout.bits) {
        const std::size_t size = std::size_t{1} << layout.bits;
        for (std::uint64_t seed = 0; seed < 100000; ++seed) {
            std::vector<int> slots(size, -1);
            bool clash = false;
            for (std::size_t i = 0; i < files.size() && !clash; ++i) {
                int& slot = slots[vorlix::shell::asset_slot(seed, layout.bits, files[i].key)];
                clash = slot >= 0;
                slot = static_cast<int>(i);
            }
            if (!clash) {
                layout.seed = seed;
                layout.slots = std::move(slots);
                return layout;
            }
        }
    }
}

std::string byte_array(std::string_view name, std::string_view bytes) {
    std::string out = fmt::format("constexpr char {}[] = {{", name);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += i % 16 == 0 ? "\n    " : " ";
        const auto u = static_cast<unsigned char>(bytes[i]);
        out += fmt::format("'\\x{:02x}',", u);
    }
    return out + "\n};\n";
}

std::string generate(const std::vector<File>& files, const std::vector<std::string>& script_hashes,
                     std::string_view function) {
    const Layout layout = perfect_hash(files);
    std::string out =
        "// Generated by vorlix_embed_assets; do not edit.\n"
        "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
        "#include \"shell/assets.hpp\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out += fmt::format("// {}\n", cpp_literal(files[i].key));
        out += byte_array(fmt::format("data_{}", i), files[i].compressed);
        if (!files[i].inline_hashes.empty()) {
            out += fmt::format("constexpr std::string_view inline_{}[] = {{\n", i);
            for (const auto& h : files[i].inline_hashes) out += fmt::format("    {},\n", cpp_literal(h));
            out += "};\n";
        }
        out += '\n';
    }
    if (!script_hashes.empty()) {
        out += "constexpr std::string_view script_hashes[] = {\n";
        for (const auto& h : script_hashes) out += fmt::format("    {},\n", cpp_literal(h));
        out += "};\n\n";
    }
    out += "constexpr vorlix::shell::Asset assets[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const File& f = files[i];
        out += fmt::format(
            "    {{.key = std::string_view({}, {}),\n"
            "     .compressed = std::string_view(data_{}, {}),\n"
            "     .size = {},\n"
            "     .mime = {},\n"
            "     .inline_script_hashes = {}}},\n",
            cpp_literal(f.key), f.key.size(), i, f.compressed.size(), f.bytes.size(), cpp_literal(f.mime),
            f.inline_hashes.empty() ? std::string("{}") : fmt::format("inline_{}", i));
    }
    out += "};\n\n";
    out += fmt::format("constexpr std::uint64_t seed = {}u;\nconstexpr unsigned bits = {};\n", layout.seed, layout.bits);
    out += "constexpr std::int32_t slots[] = {";
    for (std::size_t i = 0; i < layout.slots.size(); ++i) {
        out += i % 16 == 0 ? "\n    " : " ";
        out += fmt::format("{},", layout.slots[i]);
    }
    out +=
        "\n};\n\n"
        "const vorlix::shell::Asset* find(std::string_view key) {\n"
        "    const int i = slots[vorlix::shell::asset_slot(seed, bits, key)];\n"
        "    return i >= 0 && assets[i].key == key ? &assets[i] : nullptr;\n"
        "}\n\n"
        "}  // namespace\n\n";

    // A qualified name puts the function into its namespace.
    std::string_view name = function;
    std::string_view ns;
    if (const auto colons = function.rfind("::"); colons != std::string_view::npos) {
        ns = function.substr(0, colons);
        name = function.substr(colons + 2);
    }
    if (!ns.empty()) out += fmt::format("namespace {} {{\n\n", ns);
    out += fmt::format(
        "const vorlix::shell::AssetTable& {}() {{\n"
        "    static constexpr vorlix::shell::AssetTable table{{\n"
        "        .find = &find,\n"
        "        .script_hashes = {},\n"
        "        .count = {},\n"
        "        .entries = assets,\n"
        "    }};\n"
        "    return table;\n"
        "}}\n",
        name, script_hashes.empty() ? "{}" : "script_hashes", files.size());
    if (!ns.empty()) out += fmt::format("\n}}  // namespace {}\n", ns);
    return out;
}

bool valid_function_name(std::string_view name) {
    if (name.empty() || name.starts_with("::") || name.ends_with("::")) return false;
    bool start = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == ':') {
            if (i + 1 >= name.size() || name[i + 1] != ':' || start) return false;
            ++i;
            start = true;
            continue;
        }
        const bool alpha = std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
        if (!alpha && !(std::isdigit(static_cast<unsigned char>(c)) != 0 && !start)) return false;
        start = false;
    }
    return true;
}

int run(const fs::path& dir, const fs::path& output, std::string_view function) {
    if (!valid_function_name(function)) {
        fmt::print(stderr, "vorlix_embed_assets: not a C++ function name: {}\n", function);
        return 1;
    }
    std::error_code ec;
    std::vector<File> files;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        File f;
        f.key = "/" + it->path().lexically_relative(dir).generic_string();
        auto bytes = read_file(it->path());
        if (!bytes) {
            fmt::print(stderr, "vorlix_embed_assets: cannot read {}\n", it->path().string());
            return 1;
        }
        f.bytes = std::move(*bytes);
        f.mime = mime_for(it->path());
        files.push_back(std::move(f));
    }
    if (ec) {
        fmt::print(stderr, "vorlix_embed_assets: cannot list {}: {}\n", dir.string(), ec.message());
        return 1;
    }
    // Directory order is the file system's; keys in byte order make the output reproducible.
    std::ranges::sort(files, {}, &File::key);
    if (std::ranges::find(files, std::string_view("/index.html"), &File::key) == files.end()) {
        fmt::print(stderr, "vorlix_embed_assets: {} has no index.html\n", dir.string());
        return 1;
    }

    std::vector<std::string> script_hashes;
    for (File& f : files) {
        if (is_script_file(f.mime)) push_unique(script_hashes, script_hash(f.bytes));
        if (f.mime == "text/html") {
            for (const std::string_view script : inline_scripts(f.bytes)) push_unique(f.inline_hashes, script_hash(script));
        }
        auto compressed = compress(f.bytes, f.mime);
        if (!compressed) {
            fmt::print(stderr, "vorlix_embed_assets: cannot compress {}\n", f.key);
            return 1;
        }
        f.compressed = std::move(*compressed);
    }

    const std::string text = generate(files, script_hashes, function);
    if (read_file(output) == text) return 0;
    fs::create_directories(output.parent_path().empty() ? fs::path(".") : output.parent_path(), ec);
    const fs::path temp = fs::path(output).concat(".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            fmt::print(stderr, "vorlix_embed_assets: cannot write {}\n", temp.string());
            return 1;
        }
    }
    fs::rename(temp, output, ec);
    if (ec) {
        fmt::print(stderr, "vorlix_embed_assets: cannot write {}: {}\n", output.string(), ec.message());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fmt::print(stderr, "usage: vorlix_embed_assets <source dir> <output .cpp> <function name>\n");
        return 2;
    }
    return run(argv[1], argv[2], argv[3]);
}
