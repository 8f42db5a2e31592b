/*
 * Parses outside JSON text in two passes. A SAX pass through Scan builds nothing, counts array and
 * object nesting and turns the first failure into a message with a byte position. Only a text that
 * pass accepts is parsed again into a value, so the second parse meets only text already known to
 * be well formed and shallow.
 */
#include "json_read.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace vorlix::json {

namespace {

using Json = nlohmann::json;

// Scans without building anything: counts the depth and keeps the first failure.
class Scan final : public nlohmann::json_sax<Json> {
public:
    Scan(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }

    // `position` is the count of bytes read, the offending one included.
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) override {
        // 406 is the library's number-overflow error, raised when a number such as 1e400 is too
        // large for a double. start backs up by the token's length to its first byte, clamped at
        // 0.
        constexpr int kNumberOverflow = 406;
        if (ex.id == kNumberOverflow) {
            const std::size_t start = position - std::min(position, last_token.size());
            failure_ = fmt::format("the number {} at byte {} is out of the range of a double", last_token, start);
        } else if (auto word = word_at(position == 0 ? 0 : position - 1)) {
            failure_ = fmt::format("{} at byte {} is not a JSON value", word->second, word->first);
        } else {
            failure_ = fmt::format("not JSON: syntax error at byte {}", position == 0 ? 0 : position - 1);
        }
        // Returning false stops the parse, so only the first failure is kept.
        return false;
    }

    std::optional<std::string> failure() const { return failure_; }

private:
    bool enter() {
        // Depth counts open arrays and objects together: with max_depth 64 the 65th opening
        // bracket fails, and [[1]] is depth 2.
        if (++depth_ <= max_depth_) return true;
        failure_ = fmt::format("nested deeper than {} levels", max_depth_);
        return false;
    }
    bool leave() {
        --depth_;
        return true;
    }

    // Digits, signs and dots count as word bytes so that -Infinity or 1.5e3x is taken whole.
    static bool word_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '+' ||
               c == '.' || c == '_';
    }

    // A bare word such as NaN, Infinity or -Infinity around `at`, with its first byte.
    std::optional<std::pair<std::size_t, std::string>> word_at(std::size_t at) const {
        if (at >= text_.size() || !word_char(text_[at])) return std::nullopt;
        std::size_t begin = at;
        while (begin > 0 && word_char(text_[begin - 1])) --begin;
        std::size_t end = at;
        while (end < text_.size() && word_char(text_[end])) ++end;
        const std::string_view word = text_.substr(begin, end - begin);
        // Only a word with a letter: digits alone fail for another reason.
        if (std::none_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
            return std::nullopt;
        // A long word is cut to 40 bytes and marked with "...".
        constexpr std::size_t kShown = 40;
        return std::pair{begin, std::string(word.substr(0, kShown)) + (word.size() > kShown ? "..." : "")};
    }

    // A view: the scanned text must outlive the Scan, as it does inside parse.
    std::string_view text_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::optional<std::string> failure_;
};

}  // namespace

Result<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
    Scan scan(text, max_depth);
    // strict makes anything after the one value, other than white space, an error; comments are
    // not accepted.
    if (!Json::sax_parse(text, &scan, nlohmann::detail::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
        return fail(scan.failure().value_or("not JSON"));
    }
    // The scan has seen the whole text: building it cannot fail and cannot recurse deeply.
    auto value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("not JSON");
    return value;
}

}  // namespace vorlix::json
