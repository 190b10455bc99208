#include "driver/utf8.hpp"

namespace driver {

std::string decode_utf8_lossy(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++i;
            continue;
        }
        // How many continuation bytes the lead byte asks for, and the range of
        // the first one: narrower after E0, ED, F0 and F4, which is what rules
        // out overlong forms, surrogates and code points above U+10FFFF.
        std::size_t needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // The longest prefix of a well-formed sequence starting here; when it is
        // cut short it is one maximal ill-formed subpart, one U+FFFD.
        std::size_t end = i + 1;
        while (end - i <= needed && end < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[end]);
            if (next < low || next > high) break;
            low = 0x80;
            high = 0xBF;
            ++end;
        }
        if (needed > 0 && end - i == needed + 1)
            text.append(bytes.substr(i, end - i));
        else
            text.append(replacement);
        i = end;
    }
    return text;
}

}  // namespace driver
