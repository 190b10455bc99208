// Leaves a process behind and exits 0 at once: the child (after setsid() when
// HOOK_CHAIN_FAKE_SETSID is set, so outside our process group) writes its pid
// to the file named by HOOK_CHAIN_FAKE_PID_FILE and then runs on forever,
// holding standard output and error open.
#include "fake.hpp"

#include <fcntl.h>

int main() {
    fake::read_input();
    int ready[2];
    if (::pipe(ready) != 0) return 122;
    const pid_t child = ::fork();
    if (child < 0) return 122;
    if (child == 0) {
        if (std::getenv("HOOK_CHAIN_FAKE_SETSID") != nullptr && ::setsid() < 0) std::_Exit(122);
        if (const char* file = std::getenv("HOOK_CHAIN_FAKE_PID_FILE")) {
            const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) std::_Exit(123);
            fake::write_all(fd, std::to_string(::getpid()));
            ::close(fd);
        }
        ::close(ready[1]);  // the parent may go now
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}
