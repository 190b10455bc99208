#include "text/escape.hpp"

#include "text/utf8.hpp"

namespace text {
namespace {

void append_hex(std::string& out, unsigned char byte) {
    constexpr std::string_view digits = "0123456789abcdef";
    out += digits[byte >> 4u];
    out += digits[byte & 0x0Fu];
}

// How many bytes at the start of `text` stand for themselves: printable
// ASCII, and line feeds and tabs where breaks are kept.
std::size_t plain_prefix(std::string_view text, Breaks breaks) {
    std::size_t length = 0;
    while (length < text.size()) {
        const auto byte = static_cast<unsigned char>(text[length]);
        const bool plain =
            (byte >= 0x20 && byte != 0x7F && byte < 0x80) || (breaks == Breaks::kept && (byte == '\n' || byte == '\t'));
        if (!plain) break;
        ++length;
    }
    return length;
}

}  // namespace

std::string escape_controls(std::string_view text, Breaks breaks) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t plain = plain_prefix(text, breaks);
        out.append(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty()) break;
        const auto lead = static_cast<unsigned char>(text.front());
        const Character c = first_character(text);
        // Ill-formed bytes are looked at one at a time: only a C1 byte among
        // them is a control.
        const std::size_t length = c.well_formed ? c.length : 1;
        const bool newline_or_tab = lead == '\n' || lead == '\t';
        if (c.well_formed && length == 1 && (lead >= 0x20 || (newline_or_tab && breaks == Breaks::kept)) &&
            lead != 0x7F) {
            out += text.front();
        } else if (c.well_formed && length == 1 && (lead == '\r' || newline_or_tab)) {
            out += lead == '\r' ? "\\r" : lead == '\n' ? "\\n" : "\\t";
        } else if ((c.well_formed && length == 1) || (!c.well_formed && lead >= 0x80 && lead <= 0x9F)) {
            // the rest of C0 and DEL, or a C1 byte outside a character
            out += "\\x";
            append_hex(out, lead);
        } else if (c.well_formed && c.code_point >= 0x80 && c.code_point <= 0x9F) {
            out += "\\u{";
            append_hex(out, static_cast<unsigned char>(c.code_point));
            out += '}';
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace text
