#include "driver/shell.hpp"

#include <algorithm>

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

namespace {

// `printf 'FORMAT'` writing exactly `bytes`: `\` and `%` doubled, a single
// quote and every byte that is not printable as `\ooo`. zsh reads `\0`
// followed by up to three more digits, so a digit right after an escape is
// escaped too; a leading `-` would be taken for an option.
std::string printf_format(std::string_view bytes) {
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

// Bytes that would not reach a reader as they are: control characters make
// the line break or are shown escaped in the report (as are C1 characters and
// stray bytes 0x80 to 0x9F), so a pasted copy would differ.
bool shows_as_is(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f);
    });
}

}  // namespace

std::string printf_bytes(std::string_view bytes) {
    for (const char c : bytes)
        if (!printable(static_cast<unsigned char>(c))) return printf_format(bytes);
    return "printf '%s' " + shell_quote(bytes);
}

std::string shell_command(const Command& command, std::string_view input, const FreshCopy* fresh) {
    // A word that does not show as it is goes through a shell variable set by
    // printf first, so the whole command stays one line of visible text. The
    // `x` keeps the trailing line feeds that command substitution would drop.
    std::string setup;
    int variables = 0;
    const auto word = [&](std::string_view text) {
        if (shows_as_is(text)) return shell_quote(text);
        const std::string name = "hook_chain_" + std::to_string(++variables);
        setup += name + "=\"$(" + printf_format(std::string(text) + "x") + ")\"; " + name + "=\"${" + name + "%x}\"; ";
        return "\"$" + name + "\"";
    };
    std::string tail;
    for (const auto& [name, value] : command.env) tail.append(" ").append(name).append("=").append(word(value));
    tail.append(" ").append(word(command.program.string()));
    for (const std::string& arg : command.args) tail.append(" ").append(word(arg));
    std::string copy;
    if (fresh != nullptr) {
        const std::string to = word(fresh->copy.string());
        copy = "rm -rf " + to + " && cp -R " + word(fresh->start.string()) + " " + to + " && ";
    }
    return setup + copy + printf_bytes(input) + " |" + tail;
}

namespace {

// Inside double quotes cmd takes & | < > ^ as they are; a quote would end the
// quoting and a percent sign may expand a variable, and control characters do
// not survive a paste.
bool cmd_can_quote(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || c == '%' || byte < 0x20 || byte == 0x7f;
    });
}

// One argument in double quotes, as the program's own split reads it back:
// backslashes before the closing quote are doubled.
std::string cmd_argument(std::string_view text) {
    std::size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == '\\') ++trailing;
    return "\"" + std::string(text) + std::string(trailing, '\\') + "\"";
}

}  // namespace

std::string cmd_fresh_copy(const FreshCopy& fresh) {
    const std::string from = fresh.start.string();
    const std::string to = fresh.copy.string();
    if (!cmd_can_quote(from) || !cmd_can_quote(to)) return {};
    return "rmdir /S /Q \"" + to + "\" 2>nul & xcopy \"" + from + "\" \"" + to + "\" /E /I /H /K /Q /Y >nul & ";
}

std::string cmd_command(const Command& command, const std::string& input_file) {
    const std::string program = command.program.string();
    std::string line;
    for (const auto& [name, value] : command.env) {
        if (!cmd_can_quote(name) || !cmd_can_quote(value) || name.find('=') != std::string::npos) return {};
        line += "set \"" + name + "=" + value + "\" & ";
    }
    if (!cmd_can_quote(program) || !cmd_can_quote(input_file)) return {};
    line += "\"" + program + "\"";
    for (const std::string& arg : command.args) {
        if (!cmd_can_quote(arg)) return {};
        line += " " + cmd_argument(arg);
    }
    return line + " < \"" + input_file + "\"";
}

}  // namespace driver
