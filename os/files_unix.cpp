/*
 * Looks up, opens, removes, renames and locks files through POSIX system calls, handing failures
 * back as errno values, or for the two opens as an invalid Fd with errno left set. Both status
 * overloads build their result in one helper, and both opens take their flags from another, so
 * each pair follows the same rules.
 */
#include "os/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

int process_id() noexcept { return static_cast<int>(::getpid()); }

bool may_execute(const std::filesystem::path& path) noexcept { return ::access(path.c_str(), X_OK) == 0; }

namespace {

FileKind kind_of(mode_t mode) {
    // The type is one value within the S_IFMT bits, not a set of flags, so it is masked out and
    // compared whole.
    switch (mode & S_IFMT) {
        case S_IFREG: return FileKind::regular;
        case S_IFDIR: return FileKind::directory;
        case S_IFIFO: return FileKind::fifo;
        case S_IFCHR: return FileKind::character_device;
        case S_IFBLK: return FileKind::block_device;
        case S_IFSOCK: return FileKind::socket;
        case S_IFLNK: return FileKind::symlink;
        default: return FileKind::other;
    }
}

FileStatus described(const struct stat& st) {
#ifdef __APPLE__
    const struct timespec& modified = st.st_mtimespec;  // macOS's name for POSIX.1-2008's st_mtim
#else
    const struct timespec& modified = st.st_mtim;
#endif
    // The order here must match FileStatus's fields. Mode 0100644 gives regular and 0644; 2 s and
    // 5 ns give 2'000'000'005.
    return FileStatus{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                      static_cast<unsigned>(st.st_mode & 07777),
                      std::int64_t{modified.tv_sec} * 1'000'000'000 + modified.tv_nsec};
}

}  // namespace

int status(const std::filesystem::path& path, FileStatus& out, bool follow_links) noexcept {
    struct stat st {};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return errno;
    // Reached only on success, so a failed call leaves `out` as it was.
    out = described(st);
    return 0;
}

int status(const Fd& fd, FileStatus& out) noexcept {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    out = described(st);
    return 0;
}

namespace {

int open_flags(const OpenFor& how) {
    // O_CLOEXEC at the open itself leaves no gap in which another thread's fork and exec could
    // inherit the descriptor; O_NOCTTY keeps an opened terminal from becoming the controlling one.
    int flags = (how.write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    if (how.create) flags |= O_CREAT;
    if (how.exclusive) flags |= O_EXCL;
    if (how.truncate) flags |= O_TRUNC;
    if (!how.follow_links) flags |= O_NOFOLLOW;
    if (!how.block) flags |= O_NONBLOCK;
    if (how.directory) flags |= O_DIRECTORY;
    return flags;
}

}  // namespace

Fd open_file(const std::filesystem::path& path, const OpenFor& how) {
    const int flags = open_flags(how);
    // The mode counts only when a file is created, and the umask still cuts it: 0644 under 077
    // gives 0600.
    return Fd{retry([&] { return ::open(path.c_str(), flags, static_cast<mode_t>(how.permissions)); })};
}

Fd open_at(const Fd& dir, const std::string& name, const OpenFor& how) {
    const int flags = open_flags(how);
    return Fd{retry([&] { return ::openat(dir.get(), name.c_str(), flags, static_cast<mode_t>(how.permissions)); })};
}

int remove_at(const Fd& dir, const std::string& name) noexcept {
    return ::unlinkat(dir.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int lock_file(const Fd& fd, bool wait) noexcept {
    // A signal can interrupt a waiting flock, hence the retry.
    return retry([&] { return ::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
}

int set_blocking(const Fd& fd) noexcept {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the others are read first and written
    // back.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return errno;
    return 0;
}

int make_directory(const std::filesystem::path& path, unsigned permissions) noexcept {
    return ::mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

}  // namespace os
