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
    // When its content last changed, in the file system's own units (ns on
    // POSIX, 100 ns on Windows): compared only with another of the same file.
    std::int64_t modified = 0;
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
    bool block = true;       // false: O_NONBLOCK, so a fifo or device never holds the open
    bool directory = false;  // only a directory opens
    unsigned permissions = 0644;
};

// An open descriptor, or an invalid one with errno set.
Fd open_file(const std::filesystem::path& path, const OpenFor& how);

// The same, for the entry `name` of the open directory `dir`.
Fd open_at(const Fd& dir, const std::string& name, const OpenFor& how);

// Removes the file `name` of the open directory `dir`: 0 or errno.
int remove_at(const Fd& dir, const std::string& name) noexcept;

// Renames `from` to `to` (rename(2): never onto a directory that holds
// anything, never through a link at `to`): 0 or errno.
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// An exclusive advisory lock on the whole open file, held until every
// descriptor of that open file is closed (flock(2), BSD's, which Linux, macOS
// and the BSDs all have): 0 or errno, EWOULDBLOCK when `wait` is false and
// another open file holds it.
int lock_file(const Fd& fd, bool wait) noexcept;

// Makes reads and writes of `fd` wait again (clears O_NONBLOCK): 0 or errno.
int set_blocking(const Fd& fd) noexcept;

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

// Whether this process may execute the file at `path` (access(2) with X_OK,
// links followed), so that a program that cannot start can be told apart
// from one that fails. Windows has no execute permission: always true there.
bool may_execute(const std::filesystem::path& path) noexcept;

// The pid of this process.
int process_id() noexcept;

}  // namespace os
