// The shared text helpers: one ASCII white-space set, and case rules that touch only A to Z.

#include <gtest/gtest.h>

#include <string>

#include "strings.hpp"

namespace vorlix {
namespace {

TEST(Strings, TrimRemovesExactlyTheAsciiSpaceSet) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {" \t\n\v\f\rx y\r\f\v\n\t ", "x y"},
        {"", ""},
        {" \t\n", ""},
        {"\x1f" "x" "\x1f", "\x1f" "x" "\x1f"},              // other controls stay
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},        // NO-BREAK SPACE is not ASCII
        {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii_space(c.text), c.trimmed) << c.text;
    for (int c = 0; c < 256; ++c) {
        const bool space = c == ' ' || (c >= '\t' && c <= '\r');
        EXPECT_EQ(is_ascii_space(static_cast<char>(c)), space) << c;
    }
}

TEST(Strings, CaseRulesTouchOnlyAsciiLetters) {
    // Bytes 0x20 apart that are not A to Z and a to z: a bit-flipping or a Latin-1 rule
    // would take them for one letter.
    EXPECT_EQ(ascii_lower(std::string_view("Script-SRC \xdd\xc4Z[@")), "script-src \xdd\xc4z[@");
    EXPECT_EQ(ascii_lower(U'\u0130'), U'\u0130');
    EXPECT_EQ(ascii_lower(U'Q'), U'q');
    EXPECT_TRUE(equals_ignoring_ascii_case("SCRIPT-src", "script-SRC"));
    EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xdd", "\xfd"));  // Ý and ý in Latin-1
    EXPECT_FALSE(equals_ignoring_ascii_case("script", "scripts"));
    EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));
}

}  // namespace
}  // namespace vorlix
