#pragma once
// Showing a text whole to a person, when what it holds may not show at all: an
// empty text, a lone line feed, a byte-order mark or a no-break space look
// the same as nothing on a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// "1 byte", "0 bytes", "8388608 bytes".
std::string byte_count(std::size_t bytes);

// `text` in double quotes with everything that does not show as itself
// escaped: \n, \r, \t, \" and \\; the rest of C0 and DEL as \xNN; a byte that
// is not part of well-formed UTF-8 as \xNN; and the characters outside ASCII
// that show nothing or look like a space (C1, the byte-order mark, Unicode
// white space, the braille blank, the zero-width, joining, direction and other format
// characters, variation selectors, tags) as \u{N...}, in hex as the
// report's other escapes write C1 (\u{9b}, \u{feff}). Everything else is kept.
// A text longer than `head` + `tail` bytes shows its first `head` and last
// `tail` bytes, each cut at a character boundary, and between them how many
// bytes are left out: "0000"...(123 bytes left out)..."9999".
std::string visible(std::string_view text, std::size_t head = 240, std::size_t tail = 120);

}  // namespace text
