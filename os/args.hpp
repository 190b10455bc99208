#pragma once
// What the user typed: this process's arguments and variables, as UTF-8 text
// on every platform. On Windows a narrow main() and getenv() see them in the
// ANSI code page, where a character outside it is already lost (an Omega
// becomes 'O'), so they are read wide there and converted.

#include <optional>
#include <string>
#include <vector>

namespace os {

// The arguments, the program's name first, as main() got them in `argv` on
// Unix and as the system holds them on Windows.
std::vector<std::string> arguments(int argc, char** argv);

// The value of the variable `name`; nullopt when it is not set.
std::optional<std::string> variable(const char* name);

}  // namespace os
