#include "names.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace tove {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point, or 0 when it is ill-formed (overlong, a surrogate, beyond
// U+10FFFF, or cut short).
std::size_t decode(std::string_view text, char32_t& code_point) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1fu;
        lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0fu;
        lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07u;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0u) != 0x80) {
            return 0;
        }
        code_point = (code_point << 6) | (byte(i) & 0x3fu);
    }
    if (code_point < lowest || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
        return 0;
    }
    return length;
}

// Code points that end a line or start an escape sequence somewhere a name is
// shown: C0, DEL, C1 (U+009B is an eight-bit CSI) and U+2028/U+2029.
bool breaks_a_line(char32_t code_point) noexcept {
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) || code_point == 0x2028 ||
           code_point == 0x2029;
}

// Non-empty, valid UTF-8, and nothing that breaks a line.
bool is_one_plain_line(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    while (!text.empty()) {
        char32_t code_point = 0;
        const std::size_t length = decode(text, code_point);
        if (length == 0 || breaks_a_line(code_point)) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The rules of the platform tove runs on: Windows refuses more.
#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

}  // namespace

bool windows_refuses(std::string_view name) noexcept {
    if (name.find_first_of("<>:\"|?*") != std::string_view::npos) {
        return true;
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        return true;
    }
    // The device is named by what comes before the first dot, spaces cut.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    if (base.size() < 3 || base.size() > 4) {
        return false;
    }
    std::string device;  // 3 or 4 letters: within the string's own buffer
    for (const char c : base) {
        device += upper(c);
    }
    if (device == "CON" || device == "PRN" || device == "AUX" || device == "NUL") {
        return true;
    }
    return device.size() == 4 && (device.starts_with("COM") || device.starts_with("LPT")) && device[3] >= '1' &&
           device[3] <= '9';
}

bool is_valid_name(std::string_view name) noexcept {
    if (name == "." || name == "..") {
        return false;
    }
    if (on_windows && windows_refuses(name)) {
        return false;
    }
    // A backslash is a separator elsewhere; a perch copied there must not
    // turn into a nested path.
    return std::ranges::none_of(name, [](char c) { return c == '/' || c == '\\'; }) && is_one_plain_line(name);
}

bool is_valid_sender(std::string_view sender) noexcept {
    if (on_windows && windows_refuses(sender)) {
        return false;
    }
    return is_one_plain_line(sender);
}

std::string printable(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        char32_t code_point = 0;
        std::size_t length = decode(text, code_point);
        const bool plain = length != 0 && !breaks_a_line(code_point);
        if (length == 0) {
            length = 1;
        }
        if (plain) {
            out.append(text.substr(0, length));
        } else {
            for (const char c : text.substr(0, length)) {
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            }
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

}  // namespace tove
