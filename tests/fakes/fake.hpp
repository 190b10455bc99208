#pragma once
// What every fake tove needs: take its whole input first, the way tove does,
// so that the driver's write never races the fake's exit; then write bytes out
// whole.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fake {

#ifdef _WIN32
// Bytes in and out, as tove's streams are: no CRLF, no Ctrl-Z.
inline const bool binary_streams = [] {
    for (const int fd : {0, 1, 2}) (void)::_setmode(fd, _O_BINARY);
    return true;
}();

inline long read_some(int fd, char* buffer, std::size_t size) {
    const int n = ::_read(fd, buffer, static_cast<unsigned>(size));
    return n < 0 && errno == EPIPE ? 0 : n;  // the writer has gone: the end
}
inline long write_some(int fd, const char* bytes, std::size_t size) {
    return ::_write(fd, bytes, static_cast<unsigned>(size));
}
#else
inline long read_some(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }
inline long write_some(int fd, const char* bytes, std::size_t size) { return ::write(fd, bytes, size); }
#endif

inline std::string read_input() {
    std::string input;
    char buffer[4096];
    for (;;) {
        const long n = read_some(0, buffer, sizeof buffer);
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
        const long n = write_some(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::exit(121);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace fake
