#pragma once
// Private directories, copying a file's bytes, and removing a tree whatever it
// holds.

#include "os/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Makes a new directory of mode 0700 from `pattern` (ending in XXXXXX, which is
// replaced) and returns its path; empty with errno set when it cannot.
std::filesystem::path make_private_directory(const std::string& pattern);

// Removes `root` and everything below it. Never follows a link (each step is
// taken beneath the root without following one), gives a directory back its
// owner's permissions before looking inside (on Windows: makes a read-only
// entry writable), and goes on past every error. On Linux and POSIX systems it
// holds at most three descriptors whatever the depth (waiting while the
// process is out of them); on Windows one handle for each level it is in.
// Returns "" when nothing is left, else why something is: "cannot <action>
// PATH: <reason>" for the first error.
std::string remove_tree(const std::filesystem::path& root) noexcept;

// Copies the bytes of the open regular file `from` into the empty file `to`
// (both from os::open_file) without writing its holes: the data runs that
// SEEK_DATA and SEEK_HOLE name where the system has them, otherwise every
// block that is not all zero, and the length set at the end. So a sparse file
// of a gigabyte with a few blocks of data takes a few blocks in the copy too.
// (Windows copies every byte.) 0, or errno of the step that failed: ENOSPC,
// before anything is written, when what the file's data take where they are
// is more than the room left where they go, or when a write finds none; what
// was written is then the caller's to remove.
int copy_file_data(const Fd& from, const Fd& to) noexcept;

// One entry of a tree, as list_tree found it.
struct ListedEntry {
    enum class Kind { directory, link, other };
    std::string path;  // below the root, '/' between names, UTF-8
    Kind kind = Kind::other;
    std::optional<std::uint64_t> size;  // other: its size, when it could be read
    std::optional<std::string> target;  // link: what it points at, when that could be read
};

struct TreeListing {
    std::vector<ListedEntry> entries;  // in no particular order
    std::string stopped;               // why the listing ended early; "" when it did not
};

// Everything below `root`, every name exactly as its directory holds it. Never
// follows a link; a directory that may not be read is left out.
TreeListing list_tree(const std::filesystem::path& root);

}  // namespace os
