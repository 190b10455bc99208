#include "text/escape.hpp"

#include "text/utf8.hpp"

namespace text {
namespace {

void append_hex(std::string& out, unsigned char byte) {
    constexpr std::string_view digits = "0123456789abcdef";
    out += digits[byte >> 4u];
    out += digits[byte & 0x0Fu];
}

// A byte that stands for itself: printable ASCII, and a line feed or tab where
// breaks are kept.
bool plain(unsigned char byte, Breaks breaks) {
    return (byte >= 0x20 && byte != 0x7F && is_ascii(byte)) ||
           (breaks == Breaks::kept && (byte == '\n' || byte == '\t'));
}

}  // namespace

std::string escape_controls(std::string_view text, Breaks breaks) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t run = prefix_while(text, [breaks](unsigned char byte) { return plain(byte, breaks); });
        out.append(text.substr(0, run));
        text.remove_prefix(run);
        if (text.empty()) break;
        const auto lead = static_cast<unsigned char>(text.front());
        const Character c = first_character(text);
        // Ill-formed bytes are looked at one at a time: only a C1 byte among
        // them is a control.
        const std::size_t length = c.well_formed ? c.length : 1;
        const bool newline_or_tab = lead == '\n' || lead == '\t';
        // A plain byte was taken above, so a lone byte here is a control.
        if (c.well_formed && length == 1 && (lead == '\r' || newline_or_tab)) {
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
