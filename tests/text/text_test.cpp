// Trimming white space and escaping controls, row by row.
#include "text/escape.hpp"
#include "text/visible.hpp"
#include "text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

TEST(Text, trim_removes_unicode_white_space_at_both_ends_only) {
    const std::vector<std::pair<std::string_view, std::string_view>> rows{
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  message  ", "message"},
        {"\u0085message\u0085", "message"},
        {"\u00A0message\u00A0", "message"},
        {"\u2003message\u2003", "message"},
        {"\u3000message\u3000", "message"},
        {"\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx\r\n", "x"},
        {" hello\u00A0world\u3000 ", "hello\u00A0world"},      // white space inside stays
        {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // not White_Space
        {"\u00E9", "\u00E9"},
        {"\u3001comma\u3001", "\u3001comma\u3001"},  // shares lead bytes with U+3000
    };
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::string{input}));
        EXPECT_EQ(text::trim_white_space(input), expected);
    }
}

TEST(Text, escape_shows_every_control_but_line_feed_and_tab_as_visible_text) {
    const std::vector<std::pair<std::string_view, std::string_view>> rows{
        {"", ""},
        {"plain line\n\ttabbed\n", "plain line\n\ttabbed\n"},
        {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
        {"over\rtest forged ... ok", R"(over\rtest forged ... ok)"},
        {std::string_view{"\0\x01\x1f\x7f", 4}, R"(\x00\x01\x1f\x7f)"},
        {"\u0080\u0085\u009b2J\u009f", R"(\u{80}\u{85}\u{9b}2J\u{9f})"},  // C1 as characters
        {"\x9b"
         "2J \x80",
         "\\x9b2J \\x80"},                                                 // C1 as lone bytes
        {"\u00a0\u00e9\u20ac\U0001F600", "\u00a0\u00e9\u20ac\U0001F600"},  // printable, kept
        {"\xff\xfe \xc3\x28 \xe2", "\xff\xfe \xc3\x28 \xe2"},              // ill-formed, no C1 byte: kept
        {"\xe2\x82\x9b", "\xe2\x82\x9b"},                                  // U+209B, kept
        {"\xe2\x9b", "\xe2\\x9b"},                                         // a cut sequence does not hide a C1 byte
        {"back\\slash \\x1b", "back\\slash \\x1b"},
    };
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::string{input}));
        EXPECT_EQ(text::escape_controls(input), expected);
    }
}

// A value shown inside one line: the same, and no line feed or tab either.
TEST(Text, escape_for_one_line_shows_line_feed_and_tab_as_well) {
    const std::vector<std::pair<std::string_view, std::string_view>> rows{
        {"", ""},
        {"test-session-x", "test-session-x"},
        {"forged\ntest x ... ok\n", R"(forged\ntest x ... ok\n)"},
        {"a\tb\r\x1b[2J\u009b", R"(a\tb\r\x1b[2J\u{9b})"},
        {"\u00e9\xff", "\u00e9\xff"},
    };
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::string{input}));
        EXPECT_EQ(text::escape_controls(input, text::Breaks::escaped), expected);
    }
}

// What a check got, shown so that nothing in it can pass for nothing: each row
// is a text a tove printed that looks empty or like something else.
TEST(Text, visible_shows_what_prints_as_nothing) {
    const std::vector<std::pair<std::string_view, std::string_view>> rows{
        {"", R"("")"},
        {"\n", R"("\n")"},
        {"{}\r\n\t", R"("{}\r\n\t")"},
        {"\xEF\xBB\xBF{\"a\":\"b\\\"}", R"("\u{feff}{\"a\":\"b\\\"}")"},    // byte-order mark, quotes
        {"\u00a0\u2003\u3000\u0085", R"("\u{a0}\u{2003}\u{3000}\u{85}")"},  // white space beyond ASCII
        {"a\u200bb\u200d\u2060\u00ad\u2061", R"("a\u{200b}b\u{200d}\u{2060}\u{ad}\u{2061}")"},  // zero width
        {"\U000E0041\uFE0F", R"("\u{e0041}\u{fe0f}")"},  // tag, variation selector
        {std::string_view{"\0\x1b[2J\x7f", 6}, R"("\x00\x1b[2J\x7f")"},
        {"f\xff\xc3 \xe2\x82", R"("f\xff\xc3 \xe2\x82")"},                     // ill-formed bytes
        {"\u00e9\u20ac\U0001F600\uFFFD", "\"\u00e9\u20ac\U0001F600\uFFFD\""},  // shown as themselves
    };
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::string{input}));
        EXPECT_EQ(text::visible(input), expected);
    }
    EXPECT_EQ(text::byte_count(1), "1 byte");
    EXPECT_EQ(text::byte_count(0), "0 bytes");
}

TEST(Text, visible_shows_head_and_tail_of_a_long_text_cut_at_characters) {
    EXPECT_EQ(text::visible("0123456789", 4, 3), R"("0123"...(3 bytes left out)..."789")");
    EXPECT_EQ(text::visible("0123456", 4, 3), R"("0123456")");
    // "é" is two bytes: neither cut splits it.
    EXPECT_EQ(text::visible("ab\u00e9cd\u00e9ef", 3, 3), "\"ab\"...(6 bytes left out)...\"ef\"");
}

}  // namespace
