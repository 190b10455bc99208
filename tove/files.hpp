#pragma once
// The few file operations tove needs, on POSIX calls so that every failure
// carries errno. Failures throw std::system_error("cannot <action> <object>").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tove {

// The data home: $VESK_HOME, else $HOME/.vesk. Throws when neither is set.
std::filesystem::path data_home();

// Seconds since the epoch, the unit of the spool's created_at.
std::int64_t now_seconds() noexcept;

// Everything readable from `fd` until end of input; `what` names it in errors.
std::string read_all(int fd, std::string_view what);

// The whole file, or nullopt when nothing (or a non-directory parent) is there.
// The data home is shared with other programs and people, so only a regular
// file of at most `max_bytes` is read, opened without blocking and without
// following a final link: a pipe, a device, a link or an oversized file
// throws (std::runtime_error naming the path) instead of hanging or filling memory.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes all of `bytes` to `fd`, retrying partial and interrupted writes.
void write_all(int fd, std::string_view bytes, std::string_view what);

// True when a regular file is at `path`, false when nothing is; anything else
// there (a link, a pipe, a directory) throws std::runtime_error naming the path.
bool regular_file_exists(const std::filesystem::path& path);

// True when `path` is a directory (links followed).
bool directory_exists(const std::filesystem::path& path);

// Creates the sentinel `path` as an empty file unless one is already there;
// sentinels mean something by existing, never by their content. A link, pipe
// or anything else but a regular file or directory at that name is refused
// (std::runtime_error): following it would create or open something outside
// the perch, or block.
void touch(const std::filesystem::path& path);

// Removes the regular file at `path`; false when there was nothing to remove.
// Anything else there is not ours to remove and throws std::runtime_error.
bool remove_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that readers see the old file or the new
// one, never a partial one: a temporary file beside it, then rename.
void replace_file(const std::filesystem::path& path, std::string_view content);

// One line "tove: <message>" on standard error. Never throws: it is what the
// hook commands fall back on when everything else has failed.
void warn(std::string_view message) noexcept;

}  // namespace tove
