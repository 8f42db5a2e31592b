/*
 * Appends JSON tokens to a caller's string. write_string copies each run of bytes that need no
 * escape and are well-formed UTF-8 in one append, checking the UTF-8 through utf8::well_formed_at.
 * ObjectWriter puts the comma and the escaped key before each member.
 */
#include "json_write.hpp"

#include <charconv>
#include <cmath>

#include "utf8.hpp"

namespace vorlix::json {

namespace {

bool needs_escape(char ch) {
    return ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    std::size_t bad = 0;
    while (i < text.size()) {
        // Runs without anything to escape are copied whole.
        std::size_t run = i;
        while (run < text.size() && !needs_escape(text[run])) {
            // A return of 0 means no well-formed sequence starts here; bad then holds how many
            // bytes are replaced by one U+FFFD.
            const std::size_t n = utf8::well_formed_at(text, run, bad);
            if (n == 0) break;
            run += n;
        }
        out.append(text.data() + i, run - i);
        if (run == text.size()) break;
        if (!needs_escape(text[run])) {
            out += utf8::kReplacement;
            i = run + bad;
            continue;
        }
        const char ch = text[run];
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const auto byte = static_cast<unsigned char>(ch);
                out += "\\u00";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xF]);
            }
        }
        i = run + 1;
    }
    out.push_back('"');
}

void write_int(std::string& out, std::int64_t value) {
    // 24 bytes hold the longest 64-bit value, -9223372036854775808 at 20 characters.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void write_uint(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void write_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        write_null(out);
        return;
    }
    // Plain to_chars gives the shortest round-trip form, choosing an exponent only
    // where that is shorter.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out += text;
    // A whole number keeps a decimal place so that it still reads as a double.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_null(std::string& out) { out += "null"; }

void ObjectWriter::key_(std::string_view key) {
    // Every key but the first is preceded by a comma. Values never add one themselves, so
    // field_with's callable must write exactly one value.
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, key);
    out_.push_back(':');
}

}  // namespace vorlix::json
