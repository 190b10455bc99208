#pragma once
// Reading UTF-8 one character at a time. Well-formed means what Unicode says
// (no overlong forms, no surrogates, nothing above U+10FFFF); where bytes are
// not, the unit of damage is the maximal ill-formed subpart: the longest
// prefix of a well-formed sequence, or one byte when there is none.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The first character of `bytes` (which must not be empty): its length in
// bytes and its code point when well-formed; otherwise the length of the
// maximal ill-formed subpart there, and no code point.
struct Character {
    std::size_t length;
    bool well_formed;
    char32_t code_point;
};
Character first_character(std::string_view bytes);

// How many bytes at the start of `bytes` are ASCII (below 0x80): characters of
// one byte each, their code points the bytes themselves. The loops that read
// a character at a time take such a run whole, which is most of what a tove
// prints.
std::size_t ascii_prefix(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD;
// well-formed input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// The longest prefix of `utf8` of at most `max_bytes` bytes that does not end
// inside a character.
std::string_view cut_utf8(std::string_view utf8, std::size_t max_bytes);

}  // namespace text
