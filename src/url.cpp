/*
 * Parses absolute URLs following the URL Standard's basic parser without a base URL, and
 * serialises them back with href. parse decodes the input to code points, trims it, and walks it
 * once with a state machine in which --p makes the next round read the same code point again in
 * the new state. The scheme, authority and port collect in buffer and path segments in segment,
 * while userinfo, query and fragment are percent-encoded straight into the Url. Hosts go through
 * parse_host, which picks IPv6, an opaque host, IPv4, or a domain converted by ICU's UTS #46
 * support.
 */
#include "url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include <unicode/uidna.h>

#include "strings.hpp"

namespace vorlix::url {
namespace {

// Lies past the last valid code point, so no decoded input can equal it; at() returns it for any
// position outside the text.
constexpr char32_t kEof = 0x110000;  // past the last code point
constexpr char32_t kReplacement = 0xFFFD;

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char32_t c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char32_t c) { return ascii_digit(c) ? int(c - '0') : int(ascii_lower(c) - 'a' + 10); }

// The Encoding Standard's UTF-8 decoder: each bad sequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    int needed = 0;
    // lower and upper bound the next continuation byte. The lead bytes E0, ED, F0 and F4 narrow
    // them to exclude overlong forms, surrogates and code points past U+10FFFF.
    unsigned lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b <= 0x7F) {
                out.push_back(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1, cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2, cp = b & 0xF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3, cp = b & 0x7;
            } else {
                out.push_back(kReplacement);
            }
            continue;
        }
        // A byte outside the bounds ends the sequence with one U+FFFD and is then read again as a
        // possible lead byte. E0 80 gives two U+FFFD, while E0 41 gives U+FFFD and then "A".
        if (b < lower || b > upper) {
            // The byte starts afresh.
            cp = 0, needed = 0, lower = 0x80, upper = 0xBF;
            out.push_back(kReplacement);
            --i;
            continue;
        }
        lower = 0x80, upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (--needed == 0) out.push_back(cp);
    }
    // Input that ends in the middle of a sequence adds one final U+FFFD.
    if (needed != 0) out.push_back(kReplacement);
    return out;
}

// Encodes one code point as one to four UTF-8 bytes; for example, U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 or above 0x7E are in every set, which covers DEL and every byte of a multi-byte
// sequence. Each case then adds its own ASCII characters.
bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    const auto any_of = [b](std::string_view chars) { return chars.find(char(b)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return any_of(" \"<>`");
    case EncodeSet::Query: return any_of(" \"#<>");
    case EncodeSet::SpecialQuery: return any_of(" \"#<>'");
    case EncodeSet::Path: return any_of(" \"#<>?^`{}");
    case EncodeSet::Userinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

// Encodes the code point as UTF-8 and escapes each byte that is in the set: in the Path set 'é'
// becomes "%C3%A9", while 'a' stays as it is.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    std::string bytes;
    append_utf8(bytes, c);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (!in_set(b, set)) {
            out.push_back(ch);
            continue;
        }
        constexpr std::string_view kHex = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
}

// A '%' that is not followed by two hex digits is kept unchanged: "%41%4" decodes to "A%4".
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && ascii_hex(in[i + 1]) && ascii_hex(in[i + 2])) {
            out.push_back(char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

bool forbidden_host_code_point(char32_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Domains also refuse every C0 control, '%' and DEL, on top of the host list. This is checked on
// the ASCII result of IDNA.
bool forbidden_domain_code_point(char32_t c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = s.find('.', start)) != std::string_view::npos; start = dot + 1)
        parts.push_back(s.substr(start, dot - start));
    parts.push_back(s.substr(start));
    return parts;
}

// One dotted part of an IPv4 address: decimal, octal ("0…") or hexadecimal ("0x…").
// Values past 32 bits only ever fail, so they stop growing there.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part is not a number. "0x" alone is hexadecimal zero, and "0" alone is decimal
    // zero.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        const bool ok = radix == 16 ? ascii_hex(c) : radix == 10 ? ascii_digit(c) : (c >= '0' && c <= '7');
        if (!ok) return std::nullopt;
        // The value is clamped at 2^40, above any valid part, so a long run of digits cannot
        // overflow but still fails the range checks in parse_ipv4.
        value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t(1) << 40);
    }
    return value;
}

// Decides whether a host is parsed as IPv4. That happens when the last part, ignoring one trailing
// dot, is a number in any radix, or is all decimal digits even when it is not valid octal; "09" is
// such a case, and it then fails in parse_ipv4.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (ipv4_number(last)) return true;
    return !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return ascii_digit(c); });
}

Result<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    // The last part fills all the bytes the others leave.
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

Result<std::string> parse_ipv6(std::u32string_view in) {
    const auto failure = [] { return fail("invalid IPv6 address"); };
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // A leading "::" must be two colons; compress records the piece where the gap begins.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return failure();
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return failure();
        // A ':' right after a separator is the "::" gap. The piece index moves on by one, so the
        // gap counts as at least one zero piece, and a second gap fails.
        if (at(p) == ':') {
            if (compress) return failure();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        // At most four hex digits make a piece. A fifth digit is left at p, where the checks below
        // refuse it.
        while (length < 4 && ascii_hex(at(p))) {
            value = value * 0x10 + hex_value(at(p));
            ++p, ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return failure();
            // The digits just read were decimal, not hex, so p steps back over them to read them
            // again as the first IPv4 number.
            p -= length;
            // The IPv4 part needs two pieces, so it must start at piece 6 or earlier.
            if (piece > 6) return failure();
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return failure();
                }
                if (!ascii_digit(at(p))) return failure();
                while (ascii_digit(at(p))) {
                    const unsigned digit = at(p) - '0';
                    if (!v4) v4 = digit;
                    else if (*v4 == 0) return failure();
                    else v4 = *v4 * 10 + digit;
                    if (*v4 > 255) return failure();
                    ++p;
                }
                address[piece] = std::uint16_t(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure();
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return failure();
        } else if (at(p) != kEof) {
            return failure();
        }
        address[piece++] = std::uint16_t(value);
    }
    // Moves the pieces read after the gap to the end. "1::2" reads [1, 0, 2] with compress 2 and
    // piece 3, and its single swap puts 2 into address[7], leaving [1, 0, 0, 0, 0, 0, 0, 2].
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece, --swaps;
        }
    } else if (piece != 8) {
        return failure();
    }

    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> run_start;
    // Starting at 1 leaves a single zero piece written as "0". Only a strictly longer run replaces
    // an earlier one, so among equal runs the first wins.
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > run_length) run_start = i, run_length = j - i;
        i = j;
    }
    std::string out = "[";
    // Example: [1, 0, 0, 0, 0, 0, 0, 2] serialises as "[1::2]" and [0, 0, 0, 0, 0, 0, 0, 1] as
    // "[::1]". Pieces print in lower-case hex without leading zeros.
    for (std::size_t i = 0; i < 8; ++i) {
        if (run_start && i == *run_start) {
            out += i == 0 ? "::" : ":";
            i += run_length - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// UTS #46 with the options the URL Standard asks for; the object is immutable and shared.
const UIDNA* uts46() {
    struct Close {
        void operator()(UIDNA* p) const { uidna_close(p); }
    };
    // Built once, on first use. A function-local static is initialised only once, even when
    // several threads reach it together.
    static const std::unique_ptr<UIDNA, Close> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, Close> made(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                                               UIDNA_NONTRANSITIONAL_TO_ASCII |
                                                               UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                                           &status));
        if (U_FAILURE(status)) std::abort();  // only when ICU's data is missing
        return made;
    }();
    return idna.get();
}

// ICU checks hyphens and DNS lengths regardless of the options; the URL Standard turns
// both off.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Runs one of ICU's UTS #46 conversions; nothing when it reports an error that counts.
template <typename Convert>
std::optional<std::string> idna_convert(Convert convert, std::string_view in) {
    // Starts with room for the text to grow. On overflow ICU reports the length it needs, the
    // buffer is resized to that length and the conversion runs again.
    std::string out(in.size() * 4 + 16, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length =
            convert(uts46(), in.data(), int32_t(in.size()), out.data(), int32_t(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(std::size_t(length));
            continue;
        }
        // Errors listed in kIgnoredIdnaErrors do not count; any other error flag, or a failing
        // status, gives nothing.
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
        out.resize(std::size_t(length));
        return out;
    }
}

// A Punycode label must not stand for another label starting with "xn--": ICU reports
// that only as a hyphen error, which the URL Standard otherwise ignores.
bool ace_labels_valid(std::string_view ascii) {
    for (const auto label : split_dots(ascii)) {
        if (!label.starts_with("xn--")) continue;
        const auto decoded = idna_convert(uidna_labelToUnicodeUTF8, label);
        if (!decoded || decoded->starts_with("xn--")) return false;
    }
    return true;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
    const auto ascii = idna_convert(uidna_nameToASCII_UTF8, domain);
    if (!ascii || !ace_labels_valid(*ascii)) return fail("invalid international domain name");
    // An IDNA failure is reported first. An empty result is then its own error, and forbidden
    // characters are checked on the ASCII form.
    if (ascii->empty()) return fail("empty host");
    const auto forbidden = [](char c) { return forbidden_domain_code_point(static_cast<unsigned char>(c)); };
    if (std::any_of(ascii->begin(), ascii->end(), forbidden)) return fail("invalid domain character");
    return *ascii;
}

Result<std::string> parse_host(std::u32string_view in, bool opaque) {
    // A bracketed host can only be IPv6 and needs its closing bracket: "[::1" fails. Only the text
    // between the brackets is parsed.
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return fail("invalid IPv6 address");
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    // Hosts of non-special schemes stay opaque: they get no IDNA and no IPv4. Forbidden characters
    // are refused, and controls and non-ASCII are percent-encoded.
    if (opaque) {
        if (std::any_of(in.begin(), in.end(), forbidden_host_code_point)) return fail("invalid domain character");
        std::string out;
        for (const char32_t c : in) percent_encode(out, c, EncodeSet::C0Control);
        return out;
    }
    // Goes back to UTF-8 to percent-decode, then decodes again so that bytes that are not UTF-8
    // become U+FFFD before IDNA sees them.
    const std::string domain = to_utf8(decode_utf8(percent_decode(to_utf8(in))));
    VX_TRY(std::string ascii, domain_to_ascii(domain));
    if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Two characters, a letter followed by ':' or '|': both "C:" and "c|" qualify.
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

bool single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}

bool double_dot(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(ascii_lower(c)); });
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

Result<Url> parse(std::string_view text) {
    std::u32string input = decode_utf8(text);
    // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
    const auto kept = [](char32_t c) { return c > 0x20; };
    const auto first = std::find_if(input.begin(), input.end(), kept);
    // The search from the end stops at first, so input made only of spaces and controls becomes
    // empty and then fails in SchemeStart.
    const auto last = std::find_if(input.rbegin(), std::make_reverse_iterator(first), kept).base();
    input = std::u32string(first, last);
    std::erase_if(input, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });

    const auto n = std::ptrdiff_t(input.size());
    const auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? input[std::size_t(i)] : kEof; };

    Url url;
    State state = State::SchemeStart;
    std::u32string buffer;  // scheme, authority, host and port text
    std::string segment;    // the path segment being read, already percent-encoded
    bool special = false;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // '?' opens the query and '#' the fragment.
    const auto opens_part = [&](char32_t c) {
        if (c == '?') url.query.emplace();
        else if (c == '#') url.fragment.emplace();
        else return false;
        state = c == '?' ? State::Query : State::Fragment;
        return true;
    };

    // p runs one past the end, so every state sees kEof exactly once.
    for (std::ptrdiff_t p = 0; p <= n; ++p) {
        const char32_t c = at(p);
        const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
        switch (state) {
        case State::SchemeStart:
            // Without a base URL, input has no meaning unless it starts with a letter and
            // continues as a scheme followed by ':'. This check and the one in Scheme both enforce
            // that.
            if (!ascii_alpha(c)) return fail("relative URL without a base");
            buffer.push_back(ascii_lower(c));
            state = State::Scheme;
            break;
        case State::Scheme:
            if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(ascii_lower(c));
                break;
            }
            if (c != ':') return fail("relative URL without a base");
            url.scheme = to_utf8(buffer);
            buffer.clear();
            // The scheme picks the branch. file has its own states, and other special schemes need
            // an authority. Any other scheme reaches PathOrAuthority after a '/' and otherwise
            // gets an opaque path, as in "mailto:x".
            special = special_scheme(url.scheme);
            if (url.scheme == "file") {
                state = State::File;
            } else if (special) {
                state = State::SpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
                state = State::PathOrAuthority;
                ++p;
            } else {
                url.opaque_path.emplace();
                state = State::OpaquePath;
            }
            break;
        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && at(p + 1) == '/') ++p;
            else --p;
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::Authority:
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, U"%40");
                at_sign_seen = true;
                for (const char32_t b : buffer) {
                    // Only the first ':' divides username from password; later ones are encoded
                    // into the password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (ends_authority) {
                if (at_sign_seen && buffer.empty()) return fail("empty host");
                // Moves p back to the start of the text after the last '@', so that Host reads it
                // again. At the '/' of "u@h/" the buffer is "h", p goes back two, and ++p lands on
                // 'h'.
                p -= std::ptrdiff_t(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer.push_back(c);
            }
            break;
        case State::Host:
            // A ':' inside brackets belongs to the IPv6 address, as in "[::1]:8080".
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return fail("empty host");
                VX_TRY(url.host, parse_host(buffer, !special));
                buffer.clear();
                state = State::Port;
            } else if (ends_authority) {
                --p;
                if (special && buffer.empty()) return fail("empty host");
                VX_TRY(url.host, parse_host(buffer, !special));
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer.push_back(c);
            }
            break;
        case State::Port:
            if (ascii_digit(c)) {
                buffer.push_back(c);
            } else if (ends_authority) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (const char32_t d : buffer) {
                        port = port * 10 + (d - '0');
                        // Checked at each digit, so a long run of digits cannot wrap the 32-bit
                        // value.
                        if (port > 65535) return fail("invalid port number");
                    }
                    if (port != default_port(url.scheme)) url.port = std::uint16_t(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return fail("invalid port number");
            }
            break;
        case State::File:
        case State::FileSlash:
            // Without a base, "file:" and "file:/" just start the path.
            if (state == State::File) url.host.emplace();
            if (c == '/' || c == '\\') {
                state = state == State::File ? State::FileSlash : State::FileHost;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (windows_drive_letter(to_utf8(buffer))) {
                    // A drive letter, not a host: it starts the path.
                    segment = to_utf8(buffer);
                    buffer.clear();
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host.emplace();
                    state = State::PathStart;
                } else {
                    VX_TRY(std::string host, parse_host(buffer, false));
                    url.host = host == "localhost" ? "" : host;
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(c);
            }
            break;
        case State::PathStart:
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\') --p;
            } else if (!opens_part(c) && c != kEof) {
                state = State::Path;
                if (c != '/') --p;
            }
            break;
        case State::Path:
            if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                if (double_dot(segment)) {
                    const bool drive_only = url.scheme == "file" && url.path.size() == 1 &&
                                            url.path[0].size() == 2 && ascii_alpha(url.path[0][0]) &&
                                            url.path[0][1] == ':';
                    if (!url.path.empty() && !drive_only) url.path.pop_back();
                    if (!slash) url.path.emplace_back();
                } else if (single_dot(segment)) {
                    if (!slash) url.path.emplace_back();
                } else {
                    // A drive letter as the first segment of a file URL is normalised: "c|"
                    // becomes "c:".
                    if (url.scheme == "file" && url.path.empty() && windows_drive_letter(segment)) segment[1] = ':';
                    url.path.push_back(segment);
                }
                segment.clear();
                // A '?' or '#' that ended the segment now opens the query or fragment; at kEof
                // nothing happens.
                opens_part(c);
            } else {
                percent_encode(segment, c, EncodeSet::Path);
            }
            break;
        case State::OpaquePath:
            if (opens_part(c)) break;
            if (c == ' ') {
                // A space before the query or fragment would be cut when the URL is read back.
                *url.opaque_path += at(p + 1) == '?' || at(p + 1) == '#' ? "%20" : " ";
            } else if (c != kEof) {
                percent_encode(*url.opaque_path, c, EncodeSet::C0Control);
            }
            break;
        case State::Query:
            if (c == '#') {
                opens_part(c);
            } else if (c != kEof) {
                percent_encode(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            }
            break;
        case State::Fragment:
            if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
            break;
        }
    }
    return url;
}

// Writes the parts back in order. "//" and the authority appear only when there is a host, and the
// userinfo only when either of its parts is non-empty.
std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    }
    if (opaque_path) {
        out += *opaque_path;
    } else {
        // Keeps a path that starts with an empty segment from being read as a host.
        if (!host && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& s : path) out += "/" + s;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace vorlix::url
