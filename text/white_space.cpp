#include "text/white_space.hpp"

#include <algorithm>
#include <array>

namespace text {
namespace {

// Every White_Space character outside ASCII, as its UTF-8 bytes.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that `text` starts with (or, with
// `at_end`, ends with); 0 when there is none.
std::size_t space_length(std::string_view text, bool at_end) {
    if (text.empty()) return 0;
    if (is_ascii_space(at_end ? text.back() : text.front())) return 1;
    const auto* const found = std::find_if(wide_spaces.begin(), wide_spaces.end(), [&](std::string_view space) {
        return at_end ? text.ends_with(space) : text.starts_with(space);
    });
    return found != wide_spaces.end() ? found->size() : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view utf8) {
    while (const std::size_t n = space_length(utf8, false)) utf8.remove_prefix(n);
    while (const std::size_t n = space_length(utf8, true)) utf8.remove_suffix(n);
    return utf8;
}

}  // namespace text
