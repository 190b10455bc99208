/*
 * Works through UTF-8 text one character at a time, either to make control characters visible or
 * to strip white space from both ends. Helpers measure the character at the edge of the view and
 * return 0 when none matches: trimming stops there, while escaping still consumes one byte, so
 * malformed input cannot stall it.
 */
#include "runner/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace runner {
namespace {

// Every White_Space character outside ASCII, as its UTF-8 bytes.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The range from '\t' to '\r' is bytes 9 to 13, which takes in line feed, vertical tab and form
// feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that `text` starts with (or, with
// `at_end`, ends with); 0 when there is none.
std::size_t space_length(std::string_view text, bool at_end) {
    if (text.empty()) return 0;
    if (is_ascii_space(at_end ? text.back() : text.front())) return 1;
    const auto found = std::find_if(wide_spaces.begin(), wide_spaces.end(), [&](std::string_view space) {
        return at_end ? text.ends_with(space) : text.starts_with(space);
    });
    return found != wide_spaces.end() ? found->size() : 0;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when it
// does not start with one.
std::size_t sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    // Needs a non-empty `text`. Leads C0 and C1 could only begin overlong forms, and F5 upwards
    // would pass U+10FFFF.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                           : lead >= 0xF0 && lead <= 0xF4     ? 4
                                                                                : 0;
    if (length == 0 || length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
    if (length > 2) {
        // These limits on the second byte reject overlong forms (E0, F0), surrogates (ED) and
        // values above U+10FFFF (F4). ED A0 80, which would be U+D800, gives 0.
        const unsigned char second = byte(1);
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
            (lead == 0xF4 && second > 0x8F))
            return 0;
    }
    return length;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = sequence_length(text);
        if (length == 1 && (lead >= 0x20 || lead == '\n' || lead == '\t') && lead != 0x7F) {
            out += text.front();
        } else if (length == 1) {
            out += lead == '\r' ? std::string{"\\r"} : fmt::format("\\x{:02x}", lead);
        } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
            out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[1]));
        } else if (length == 0 && lead >= 0x80 && lead <= 0x9F) {
            out += fmt::format("\\x{:02x}", lead);
        } else {
            // Other malformed bytes, such as a lone FF, pass through unchanged.
            out.append(text.substr(0, std::max<std::size_t>(length, 1)));
        }
        text.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return out;
}

// The result views the caller's buffer. Text that is all white space ends up empty, where
// space_length gives 0 and stops both loops.
std::string_view trim_white_space(std::string_view utf8) {
    while (const std::size_t n = space_length(utf8, false)) utf8.remove_prefix(n);
    while (const std::size_t n = space_length(utf8, true)) utf8.remove_suffix(n);
    return utf8;
}

}  // namespace runner
