#pragma once
// What every fake tove needs: take its whole input first, the way tove does,
// so that the driver's write never races the fake's exit; then write bytes out
// whole.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

namespace fake {

inline std::string read_input() {
    std::string input;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) {
            input.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return input;
        } else if (errno != EINTR) {
            std::exit(120);
        }
    }
}

inline void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::exit(121);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace fake
