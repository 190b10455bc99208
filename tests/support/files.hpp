#pragma once
// Reading and writing whole files in tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// The whole file; throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

// Likewise, but "" when the file is absent (ENOENT or ENOTDIR): for files a
// child may not have written yet, or a process that has gone.
std::string read_file_or_empty(const std::filesystem::path& path);

// Creates or truncates the file and writes `content`; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view content);

// The path as UTF-8 text, as the suite takes and shows paths on every platform.
std::string utf8(const std::filesystem::path& path);

}  // namespace support
