#pragma once
// Why a tove cannot start at all, told once before the cases run: each case
// would otherwise fail at its first run with the system's word for it ("Exec
// format error", "No such file or directory"), which names neither the cause
// nor the fix.

#include <filesystem>
#include <optional>
#include <string>

namespace driver {

// A sentence naming what keeps `program` from starting and how to fix it, or
// nullopt when nothing is seen to: nothing there, a directory, not a regular
// file, no permission to execute it, an empty file, a file that is neither a
// program (ELF, Mach-O, PE) nor a script whose first line starts with #!, a
// #! line whose interpreter is missing or cannot be executed, or ends with a
// carriage return, and `#!/usr/bin/env NAME` with no NAME on PATH. Only looks:
// runs nothing.
std::optional<std::string> why_cannot_start(const std::filesystem::path& program);

}  // namespace driver
