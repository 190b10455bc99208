#include "driver/shell.hpp"

namespace driver {

std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

namespace {

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void append_octal(std::string& out, unsigned char c) {
    out += '\\';
    out += static_cast<char>('0' + ((c >> 6) & 7));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
}

}  // namespace

std::string printf_bytes(std::string_view bytes) {
    bool all_printable = true;
    for (const char c : bytes) all_printable = all_printable && printable(static_cast<unsigned char>(c));
    if (all_printable) return "printf '%s' " + shell_quote(bytes);

    // The format: `\` and `%` doubled, a single quote and every byte that is
    // not printable as `\ooo`. zsh reads `\0` followed by up to three more
    // digits, so a digit right after an escape is escaped too; a leading `-`
    // would be taken for an option.
    std::string format;
    bool after_escape = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const bool digit_after_escape = after_escape && c >= '0' && c <= '7';
        after_escape = false;
        if (!printable(c) || c == '\'' || digit_after_escape || (i == 0 && c == '-')) {
            append_octal(format, c);
            after_escape = true;
        } else if (c == '\\') {
            format += "\\\\";
        } else if (c == '%') {
            format += "%%";
        } else {
            format += static_cast<char>(c);
        }
    }
    return "printf '" + format + "'";
}

std::string shell_command(const Command& command, std::string_view input) {
    std::string line = printf_bytes(input) + " |";
    for (const auto& [name, value] : command.env) line += " " + name + "=" + shell_quote(value);
    line += " " + shell_quote(command.program.string());
    for (const std::string& arg : command.args) line += " " + shell_quote(arg);
    return line;
}

}  // namespace driver
