// files.hpp on POSIX calls, for Linux and macOS: every failure carries errno.
#include "files.hpp"

#include "files_platform.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tove {
namespace {

[[noreturn]] void throw_errno(int error, std::string_view action, const std::filesystem::path& object) {
    throw std::system_error(error, std::generic_category(),
                            std::string{"cannot "}.append(action).append(" ").append(object.string()));
}

// What is wrong is the entry, not a call: no errno text to add.
[[noreturn]] void throw_problem(std::string_view action, const std::filesystem::path& object,
                                std::string_view problem) {
    throw std::runtime_error(fmt::format("cannot {} {}: {}", action, object.string(), problem));
}

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a pipe";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "something other than a regular file";
}

int open_retrying(int dir, const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(dir, path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes without retrying: after EINTR the descriptor is already gone on Linux.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::filesystem::path path_variable(std::string_view name) {
    const char* value = std::getenv(std::string{name}.c_str());
    return value == nullptr ? std::filesystem::path{} : std::filesystem::path{value};
}

long read_some(int fd, char* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

namespace {

// `name` within `dir` (AT_FDCWD: `name` is a path of its own); `path` names it in errors.
std::optional<std::string> read_file_at(int dir, const char* name, const std::filesystem::path& path,
                                        std::size_t max_bytes) {
    // O_NONBLOCK: opening a pipe with no writer, or a device, must not wait.
    const Fd fd{open_retrying(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            throw_problem("read", path, "it is a symbolic link");
        }
        throw_errno(errno, "open", path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw_errno(errno, "inspect", path);
    }
    if (!S_ISREG(info.st_mode)) {
        throw_problem("read", path, std::string{"it is "} + kind_of(info.st_mode));
    }
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        throw_problem("read", path, too_large(max_bytes));
    }
    // Room for what fstat saw and one byte more, so a file that has not grown
    // is read into one allocation; one that has grows to the cap, never past.
    std::string out;
    out.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t used = 0;
    while (used <= max_bytes) {
        if (used == out.size()) {
            out.resize(max_bytes + 1);
        }
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw_errno(errno, "read", path);
        }
    }
    if (used > max_bytes) {
        throw_problem("read", path, too_large(max_bytes));
    }
    out.resize(used);
    return out;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_file_at(AT_FDCWD, path.c_str(), path, max_bytes);
}

std::optional<std::string> read_file(const Dir& dir, std::string_view name, std::size_t max_bytes) {
    const std::string entry{name};
    return read_file_at(dir.fd(), entry.c_str(), dir.path() / entry, max_bytes);
}

void write_all(int fd, std::string_view bytes, std::string_view what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            throw_errno(errno, "write", what);
        }
    }
}

std::optional<Dir> Dir::open(const std::filesystem::path& path) {
    const int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        return Dir{fd, path};
    }
    const int error = errno;
    // Linux says ENOTDIR for a link with O_DIRECTORY, others ELOOP; ENOTDIR
    // is also a file there or a non-directory parent. lstat tells them apart.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            throw_problem("use", path, "it is a symbolic link");
        }
        if (error != ELOOP) {
            return std::nullopt;
        }
    }
    throw_errno(error, "open", path);
}

Dir::~Dir() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool regular_file_exists(const Dir& dir, std::string_view name) {
    const std::string entry{name};
    struct stat info {};
    if (::fstatat(dir.fd(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        throw_errno(errno, "inspect", dir.path() / entry);
    }
    if (!S_ISREG(info.st_mode)) {
        throw_problem("use", dir.path() / entry, std::string{"it is "} + kind_of(info.st_mode));
    }
    return true;
}

void touch(const Dir& dir, std::string_view name) {
    const std::string entry{name};
    const auto path = dir.path() / entry;
    // No O_TRUNC: an existing sentinel is already what we want. O_NOFOLLOW
    // keeps a link at the name from creating its target elsewhere; O_NONBLOCK
    // keeps a pipe there from holding us until someone reads it.
    const Fd fd{open_retrying(dir.fd(), entry.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0644)};
    if (fd.get() < 0) {
        // A directory there: the entry exists, which is all a sentinel says.
        if (errno == EISDIR) {
            return;
        }
        if (errno == ELOOP) {
            throw_problem("create", path, "a symbolic link is in its place");
        }
        // A pipe without a reader.
        if (errno == ENXIO) {
            throw_problem("create", path, "a pipe is in its place");
        }
        throw_errno(errno, "create", path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw_errno(errno, "inspect", path);
    }
    if (!S_ISREG(info.st_mode)) {
        throw_problem("create", path, std::string{kind_of(info.st_mode)} + " is in its place");
    }
}

bool remove_file(const Dir& dir, std::string_view name) {
    // Another's link or pipe at a sentinel's name is left alone: removing it is
    // not ours to do, and what it points at is never touched either way.
    if (!regular_file_exists(dir, name)) {
        return false;
    }
    const std::string entry{name};
    if (::unlinkat(dir.fd(), entry.c_str(), 0) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    throw_errno(errno, "remove", dir.path() / entry);
}

std::filesystem::path resolved_directory(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        throw_errno(errno, "resolve", path);
    }
    std::filesystem::path out{resolved};
    std::free(resolved);
    return out;
}

void replace_file(const std::filesystem::path& path, std::string_view content) {
    std::string pattern = path.string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // tove starts no program, so close-on-exec would change nothing here, and
    // mkstemp is everywhere mkostemp is not.
    Fd fd{::mkstemp(name.data())};
    if (fd.get() < 0) {
        throw_errno(errno, "create a temporary file for", path);
    }
    const std::filesystem::path temporary{name.data()};
    try {
        write_all(fd.get(), content, temporary.string());
        // A failed close can mean the data never made it (NFS, quotas): do not
        // rename a file we are not sure of.
        if (::close(fd.release()) != 0) {
            throw_errno(errno, "close", temporary);
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            throw_errno(errno, "replace", path);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace tove
