#include "os/command_line.hpp"

namespace os {

std::string quote_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: there each stands for half.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, '\\');  // before the closing quote
    quoted.push_back('"');
    return quoted;
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
    // The first word is read up to the next quote, backslashes as they are.
    std::string line = "\"";
    line.append(program).append("\"");
    for (const auto& arg : args) line.append(" ").append(quote_argument(arg));
    return line;
}

}  // namespace os
