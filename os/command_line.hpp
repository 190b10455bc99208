#pragma once
// Windows hands a program one command line, which the program splits into its
// arguments (CommandLineToArgvW, and the C runtime alike). Pure text, so it is
// built and tested on every platform; os/ spawns with it on Windows.

#include <string>
#include <string_view>
#include <vector>

namespace os {

// `arg` as one argument of a command line: as it is when nothing in it needs
// quoting, else between double quotes, with a backslash before each quote of
// its own and each backslash doubled where it comes before a quote.
std::string quote_argument(std::string_view arg);

// The program, quoted (its path can hold no double quote), then each argument.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// Whether a person starts programs again by hand from cmd.exe here (Windows)
// rather than from a POSIX shell.
#ifdef _WIN32
inline constexpr bool reruns_in_cmd = true;
#else
inline constexpr bool reruns_in_cmd = false;
#endif

}  // namespace os
