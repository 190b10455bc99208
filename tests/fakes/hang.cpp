// Never ends, and neither does the child it starts. First it writes its process
// group to the file named by HOOK_CHAIN_FAKE_GROUP_FILE, so a test can look
// for what is left of the group afterwards.
#include "fake.hpp"

#include <fcntl.h>

int main() {
    if (const char* file = std::getenv("HOOK_CHAIN_FAKE_GROUP_FILE")) {
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 123;
        fake::write_all(fd, std::to_string(::getpgrp()));
        ::close(fd);
    }
    fake::read_input();
    ::fork();
    for (;;) ::pause();
}
