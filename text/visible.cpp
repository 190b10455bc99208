/*
 * Turns text into a double-quoted form in which invisible characters, control bytes and broken
 * UTF-8 can be read. A text that fits the two limits is quoted whole; a longer one is cut into a
 * head and a tail, each quoted on its own, with a count of the missing bytes between them. Quoting
 * alternates between copying runs of plain ASCII and handling one character or bad byte at a time.
 * Cutting comes before escaping, so the limits apply to the input and the output can be longer.
 */
#include "text/visible.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace text {
namespace {

// Characters outside ASCII that a terminal shows as nothing or as a space:
// C1, Unicode White_Space and what Unicode calls default ignorable (soft
// hyphen, zero-width and joining characters, direction marks and
// embeddings, the byte-order mark, variation selectors, tags, fillers).
// Ranges, inclusive, in ascending order.
constexpr std::array<std::pair<char32_t, char32_t>, 21> unseen{{
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160}, {0x1680, 0x1680},
    {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F}, {0x205F, 0x206F}, {0x2800, 0x2800},
    {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
}};

// Both ends of a range count: U+00A0 matches the first one, U+00A1 falls between two and does not.
bool shows_nothing(char32_t c) {
    return std::any_of(unseen.begin(), unseen.end(),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// Goes from the highest digit down: 0x9b with two digits takes shift 4 for 9, then shift 0 for b.
// Higher digits that do not fit are dropped, so callers pick a sufficient width.
void append_hex_digits(std::string& out, unsigned value, int digits) {
    constexpr std::string_view hex = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hex[(value >> static_cast<unsigned>(shift)) & 0xFu];
}

bool shows_as_itself(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t run = prefix_while(text, shows_as_itself);
        out.append(text.substr(0, run));
        text.remove_prefix(run);
        if (text.empty()) break;
        const auto lead = static_cast<unsigned char>(text.front());
        const Character c = first_character(text);
        // A bad byte is consumed alone, so the byte after it is judged afresh and may still start
        // a good character.
        const std::size_t length = c.well_formed ? c.length : 1;
        if (!c.well_formed) {
            out += "\\x";
            append_hex_digits(out, lead, 2);
        } else if (length == 1) {
            switch (lead) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                default: out += "\\x"; append_hex_digits(out, lead, 2);
            }
        } else if (shows_nothing(c.code_point)) {
            out += "\\u{";
            const auto code = static_cast<unsigned>(c.code_point);
            // U+009B takes two digits, U+FEFF four and U+E0001 five; the table ends at U+E0FFF, so
            // five are enough.
            append_hex_digits(out, code, code > 0xFFFF ? 5 : code > 0xFF ? 4 : 2);
            out += '}';
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out + '"';
}

}  // namespace

std::string byte_count(std::size_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

std::string visible(std::string_view text, std::size_t head, std::size_t tail) {
    if (text.size() <= head + tail) return quoted(text);
    const std::string_view first = cut_utf8(text, head);
    // The tail starts at a character: past any continuation bytes at the cut.
    std::size_t tail_at = text.size() - tail;
    // A UTF-8 character has at most three continuation bytes, so a longer run is malformed and is
    // left for quoted to escape.
    for (std::size_t step = 0;
         step < 3 && tail_at < text.size() && (static_cast<unsigned char>(text[tail_at]) & 0xC0u) == 0x80u; ++step)
        ++tail_at;
    const std::string_view last = text.substr(tail_at);
    // Counted from the pieces really kept: of 400 bytes, a head of 239 and a tail of 119 leave out
    // 42.
    return quoted(first) + "...(" + byte_count(text.size() - first.size() - last.size()) + " left out)..." +
           quoted(last);
}

}  // namespace text
