#include "text/utf8.hpp"

namespace text {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

}  // namespace

Character first_character(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true, lead};
    // How many continuation bytes the lead byte asks for, the bits it holds,
    // and the range of the first continuation byte: narrower after E0, ED, F0
    // and F4, which is what rules out overlong forms, surrogates and code
    // points above U+10FFFF.
    std::size_t needed = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1, value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2, value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3, value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false, 0};
    }
    std::size_t length = 1;
    while (length <= needed && length < bytes.size()) {
        const unsigned char next = byte(length);
        if (next < low || next > high) break;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (next & 0x3Fu);
        // The narrowed range holds for the first continuation byte only.
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    if (length == needed + 1) return {length, true, value};
    // A truncated E2 82 gives length 2, while E0 80 gives 1, since 80 is below the A0 that E0
    // demands.
    return {length, false, 0};
}

std::string decode_utf8_lossy(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string decoded;
    decoded.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t ascii = prefix_while(bytes, is_ascii);
        decoded.append(bytes.substr(0, ascii));
        bytes.remove_prefix(ascii);
        if (bytes.empty()) break;
        const Character c = first_character(bytes);
        decoded.append(c.well_formed ? bytes.substr(0, c.length) : replacement);
        bytes.remove_prefix(c.length);
    }
    return decoded;
}

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        bytes.remove_prefix(prefix_while(bytes, is_ascii));
        if (bytes.empty()) break;
        const Character c = first_character(bytes);
        if (!c.well_formed) return false;
        bytes.remove_prefix(c.length);
    }
    return true;
}

std::string_view cut_utf8(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return utf8;
    // utf8[length] is the first byte left out; if it continues a character, the cut is inside one.
    // For 61 E2 82 AC and a limit of 3, length falls to 1.
    std::size_t length = max_bytes;
    while (length > 0 && is_continuation(static_cast<unsigned char>(utf8[length]))) --length;
    return utf8.substr(0, length);
}

std::filesystem::path utf8_path(std::string_view utf8) {
    return std::filesystem::path{std::u8string{utf8.begin(), utf8.end()}};
}

}  // namespace text
