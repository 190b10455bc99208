#pragma once
// The suite's case names as the built suite lists them (`SUITE --list`), so
// that no test keeps a copy of its own that could drift from the case table.

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// In the order --list prints them (name order). Throws std::runtime_error when
// the suite does not list cleanly.
std::vector<std::string> case_names(const std::filesystem::path& suite);

}  // namespace support
