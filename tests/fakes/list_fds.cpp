// Prints the numbers of its open file descriptors, one per line, leaving out
// the one its own listing uses.
#include "fake.hpp"

#include <set>

#ifdef _WIN32
// Windows has no descriptor list to read: the handles a process inherited are
// not numbered. It lists the standard streams it has, so a test sees a child
// that started; what else it was given is shown by the driver's spawn (the
// handle list names the three pipe ends only).
#include <io.h>
int main() {
    fake::read_input();
    std::string listing;
    for (const int fd : {0, 1, 2})
        if (::_get_osfhandle(fd) != -1) listing += std::to_string(fd) + "\n";
    fake::write_all(1, listing);
}
#else
#include <dirent.h>

int main() {
    fake::read_input();
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 122;
    std::set<long> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const long fd = std::strtol(entry->d_name, nullptr, 10);
        if (fd != ::dirfd(dir)) fds.insert(fd);
    }
    ::closedir(dir);
    std::string listing;
    for (const long fd : fds) listing += std::to_string(fd) + "\n";
    fake::write_all(1, listing);
}
#endif
