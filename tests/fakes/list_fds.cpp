// Prints the numbers of its open file descriptors, one per line, leaving out
// the one its own listing uses.
#include "fake.hpp"

#include <set>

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
