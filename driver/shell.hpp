#pragma once
// Writing a run as a command line a person can paste into a POSIX shell (dash,
// bash, zsh in sh mode), or into cmd.exe on Windows, to start it again by hand.

#include "driver/process.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace driver {

// A directory a command line copies afresh before it runs: COPY is made from
// START each time the line is pasted (the command's home is then COPY).
struct FreshCopy {
    std::filesystem::path start;
    std::filesystem::path copy;
};

// `text` as one word, in single quotes: nothing in it is expanded or split.
std::string shell_quote(std::string_view text);

// A printf command that writes exactly `bytes`: `printf '%s' 'TEXT'` when every
// byte is printable ASCII, otherwise a printf format with the other bytes as
// three-digit octal escapes. Either way the result is one line.
std::string printf_bytes(std::string_view bytes);

// `printf ... | NAME='value' ... 'program' 'arg' ...`: the command's input, the
// variables it sets (only those, so nothing else of our environment shows) and
// its argument vector, on one line. The variables come before the program as
// assignments, so the pasting shell's own environment is what the rest
// inherits. A word holding a control character is first put into a shell
// variable hook_chain_N by printf and passed as "$hook_chain_N". With `fresh`,
// `rm -rf COPY && cp -R START COPY && ` comes before the input.
std::string shell_command(const Command& command, std::string_view input, const FreshCopy* fresh = nullptr);

// cmd.exe's `rmdir /S /Q "COPY" 2>nul & xcopy "START" "COPY" /E /I /H /K /Q /Y
// >nul & `, to put before cmd_command's line; empty when cmd cannot quote
// either path.
std::string cmd_fresh_copy(const FreshCopy& fresh);

// The same for cmd.exe, one line to paste at its prompt: `set "NAME=value" &`
// for each variable, then the program and its arguments in double quotes, with
// its input read from `input_file` (cmd cannot write arbitrary bytes itself).
// Empty when a piece cannot be written so that cmd passes it on unchanged: a
// double quote, a percent sign or a control character in a value or argument.
std::string cmd_command(const Command& command, const std::string& input_file);

}  // namespace driver
