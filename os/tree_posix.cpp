// POSIX without O_PATH: each step opens the directory for reading, which needs
// read permission on it. A directory that refuses is given its owner's
// permissions first, by name beneath its parent with AT_SYMLINK_NOFOLLOW, so a
// link swapped in for it is refused, never followed.
#include "os/tree_walk.hpp"

#include "os/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os::walk {
namespace {

constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int open_letting_in(int parent, const char* name) {
    const int fd = ::openat(parent, name, flags);
    if (fd >= 0 || errno != EACCES) return fd;
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        errno = EACCES;
        return -1;
    }
    if (::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    return ::openat(parent, name, flags);
}

}  // namespace

int open_beneath(const std::string& root, const Components& components, std::size_t count) {
    Fd fd{open_letting_in(AT_FDCWD, root.c_str())};
    for (std::size_t i = 0; fd.valid() && i < count; ++i) fd = Fd{open_letting_in(fd.get(), components[i].c_str())};
    return fd.release();
}

int change_mode(int dir, unsigned mode) { return ::fchmod(dir, static_cast<mode_t>(mode)) == 0 ? 0 : errno; }

}  // namespace os::walk
