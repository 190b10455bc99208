#pragma once
// Private directories, and removing a tree whatever it holds.

#include <filesystem>
#include <string>

namespace os {

// Makes a new directory of mode 0700 from `pattern` (ending in XXXXXX, which is
// replaced) and returns its path; empty with errno set when it cannot.
std::filesystem::path make_private_directory(const std::string& pattern);

// Removes `root` and everything below it. Never follows a link (each step is
// taken beneath the root without following one), gives a directory back its
// owner's permissions before looking inside, holds at most three descriptors
// whatever the depth (waiting while the process is out of them), and goes on
// past every error. Returns "" when nothing is left, else why something is:
// "cannot <action> PATH: <reason>" for the first error.
std::string remove_tree(const std::filesystem::path& root) noexcept;

}  // namespace os
