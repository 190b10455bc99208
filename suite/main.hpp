#pragma once
// hook_chain's entry: each suite executable's main() (cmake/HookChainSuite.cmake)
// calls it with the tove that executable was built to test.

#include <filesystem>

namespace suite {

// Reads hook_chain's command line and runs the selected cases against `tove`
// through the runner. Returns 0 when every selected case passed; otherwise the
// runner ends the process with status 101.
int run_hook_chain(int argc, char** argv, const std::filesystem::path& tove);

}  // namespace suite
