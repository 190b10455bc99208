// Linux: every step is an O_PATH open, which needs no permission on the
// directory itself, and permissions are given back through /proc/self/fd,
// because an O_PATH descriptor cannot be given to fchmod and fchmodat would
// follow a link.
#include "os/tree_walk.hpp"

#include "os/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os::walk {

int open_beneath(const std::string& root, const Components& components, std::size_t count) {
    constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd fd{::open(root.c_str(), flags)};
    for (std::size_t i = 0; fd.valid() && i < count; ++i) fd = Fd{::openat(fd.get(), components[i].c_str(), flags)};
    return fd.release();
}

int change_mode(int dir, unsigned mode) {
    const std::string proc = "/proc/self/fd/" + std::to_string(dir);
    return ::chmod(proc.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

}  // namespace os::walk
