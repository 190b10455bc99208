#pragma once
// The few file operations tove needs, on POSIX calls so that every failure
// carries errno (files_unix.cpp), or on Windows calls (files_windows.cpp), with
// what is the same on both in files.cpp. Failures throw
// std::system_error("cannot <action> <object>").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tove {

// The data home: $VESK_HOME, else $HOME/.vesk. Throws when neither is set.
std::filesystem::path data_home();

// Seconds since the epoch, the unit of the spool's created_at.
std::int64_t now_seconds() noexcept;

// One read(2) of `fd`, retried when interrupted: bytes read, 0 at the end of
// input, -1 with errno set.
long read_some(int fd, char* buffer, std::size_t size) noexcept;

// What is readable from `fd` until end of input, but at most `max_bytes`:
// reading stops there, the rest is left unread. `what` names it in errors.
std::string read_at_most(int fd, std::size_t max_bytes, std::string_view what);

// A directory held open, so that its entries are reached through it: a link
// that takes its name afterwards leads nowhere. Perches are held this way.
class Dir {
public:
    // The directory at `path`, opened without following a link there; nullopt
    // when no directory is there (nothing, a file, a non-directory parent).
    // Links in the components before the last are followed: they are the
    // user's own layout (a temporary directory under /var on macOS). A link
    // at the last component throws std::runtime_error naming the path.
    static std::optional<Dir> open(const std::filesystem::path& path);

    Dir(Dir&& other) noexcept;
    Dir& operator=(Dir&&) = delete;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir();

    // The path it was opened by, for messages and for what needs a path.
    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }

private:
    Dir(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::filesystem::path path_;
};

// The whole file, or nullopt when nothing (or a non-directory parent) is there.
// The data home is shared with other programs and people, so only a regular
// file of at most `max_bytes` is read, opened without blocking and without
// following a final link: a pipe, a device, a link or an oversized file
// throws (std::runtime_error naming the path) instead of hanging or filling memory.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same for the entry `name` of `dir`.
std::optional<std::string> read_file(const Dir& dir, std::string_view name, std::size_t max_bytes);

// Writes all of `bytes` to `fd`, retrying partial and interrupted writes.
void write_all(int fd, std::string_view bytes, std::string_view what);

// True when a regular file is at the entry `name` of `dir`, false when nothing
// is; anything else there (a link, a pipe, a directory) throws
// std::runtime_error naming the path.
bool regular_file_exists(const Dir& dir, std::string_view name);

// Creates the sentinel `name` in `dir` as an empty file unless one is already
// there; sentinels mean something by existing, never by their content. A
// link, pipe or anything else but a regular file or directory at that name is
// refused (std::runtime_error): following it would create or open something
// outside the perch, or block.
void touch(const Dir& dir, std::string_view name);

// Removes the regular file `name` of `dir`; false when there was nothing to
// remove. Anything else there is not ours to remove and throws std::runtime_error.
bool remove_file(const Dir& dir, std::string_view name);

// The absolute path of the directory `path` with every link resolved
// (realpath); throws std::system_error.
std::filesystem::path resolved_directory(const std::filesystem::path& path);

// Replaces `path` with `content` so that readers see the old file or the new
// one, never a partial one: a temporary file beside it, then rename.
void replace_file(const std::filesystem::path& path, std::string_view content);

// One line "tove: <message>" on standard error. Never throws: it is what the
// hook commands fall back on when everything else has failed.
void warn(std::string_view message) noexcept;

}  // namespace tove
