#pragma once
// Files by path, as the fixtures need them. Every descriptor is opened
// close-on-exec, and every call retries EINTR.

#include "os/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace os {

enum class FileKind { regular, directory, fifo, character_device, block_device, socket, symlink, other };

struct FileStatus {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    unsigned permissions = 0;  // the mode's permission bits (07777)
};

// 0 or errno; with `follow_links` false a link is described, not its target.
int status(const std::filesystem::path& path, FileStatus& out, bool follow_links = true) noexcept;
int status(const Fd& fd, FileStatus& out) noexcept;

// How a file is opened; always close-on-exec.
struct OpenFor {
    bool write = false;
    bool create = false;     // with `permissions`
    bool exclusive = false;  // create, fail if it exists
    bool truncate = false;
    bool follow_links = true;
    bool block = true;  // false: O_NONBLOCK, so a fifo or device never holds the open
    unsigned permissions = 0644;
};

// An open descriptor, or an invalid one with errno set.
Fd open_file(const std::filesystem::path& path, const OpenFor& how);

// 0 or errno.
int make_directory(const std::filesystem::path& path, unsigned permissions) noexcept;

// A regular file read whole without blocking, capped: what a read found.
struct RegularRead {
    enum class Outcome { read, cannot_open, cannot_read, not_regular, too_large };
    Outcome outcome = Outcome::read;
    int error = 0;                    // for cannot_open and cannot_read
    FileKind kind = FileKind::other;  // for not_regular
    std::string bytes;                // for read
};

// The bytes of the regular file at `path` (links followed), never more than
// `limit`. Looked at before it is opened (opening a device can have effects of
// its own), opened without blocking, and looked at again once open (the entry
// may have been swapped).
RegularRead read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The pid of this process.
int process_id() noexcept;

}  // namespace os
