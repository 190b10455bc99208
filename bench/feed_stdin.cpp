// bench_feed FILE CMD [ARG...]: runs CMD with FILE as its standard input.
// hyperfine -N gives every command /dev/null, and a shell to redirect would
// add its own start-up to millisecond figures; this adds one exec, and both
// sides of a ratio that needs an input pay it alike.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_feed FILE CMD [ARG...]\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY);
    if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
        std::fprintf(stderr, "bench_feed: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    ::close(fd);
    ::execv(argv[2], argv + 2);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
    std::fprintf(stderr, "bench_feed: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 1;
}
