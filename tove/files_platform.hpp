#pragma once
// What files.cpp, the part of files.hpp that every platform shares, and each
// platform's own file (files_unix.cpp, files_windows.cpp) give each other.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tove {

// The environment variable `name` as a path; empty when it is unset or empty.
// Per platform: on Windows it is read as UTF-16, so any path comes through.
std::filesystem::path path_variable(std::string_view name);

// Why a file over `max_bytes` is not read, for its message.
std::string too_large(std::size_t max_bytes);

}  // namespace tove
