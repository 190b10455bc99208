#pragma once
// Reading UTF-8 one character at a time. Well-formed means what Unicode says
// (no overlong forms, no surrogates, nothing above U+10FFFF); where bytes are
// not, the unit of damage is the maximal ill-formed subpart: the longest
// prefix of a well-formed sequence, or one byte when there is none.

#include <cstddef>
#include <filesystem>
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

// How many bytes at the start of `bytes` pass `keep`, a test of one byte
// (unsigned char). The loops that read a character at a time take such a run
// of plain ASCII whole, which is most of what a tove prints.
template <typename Keep>
std::size_t prefix_while(std::string_view bytes, Keep keep) {
    std::size_t length = 0;
    while (length < bytes.size() && keep(static_cast<unsigned char>(bytes[length]))) ++length;
    return length;
}

constexpr bool is_ascii(unsigned char byte) { return byte < 0x80; }

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD;
// well-formed input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// The longest prefix of `utf8` of at most `max_bytes` bytes that does not end
// inside a character.
std::string_view cut_utf8(std::string_view utf8, std::size_t max_bytes);

// The path that the UTF-8 text `utf8` names, on every platform. Text inside
// the suite is UTF-8, and path::string() gives UTF-8 on Windows too; but a
// path made from a narrow string there is read in the C runtime's locale,
// byte for byte, so that an Omega typed by the user would name another file.
std::filesystem::path utf8_path(std::string_view utf8);

}  // namespace text
