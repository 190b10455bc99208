// bench_peak_rss: runs a command and prints its peak resident set size in KiB.
//
//   bench_peak_rss PROGRAM [ARGS...]
//
// The program's standard streams go to /dev/null; only the figure is printed.
//
// The figure is wait4's ru_maxrss: the largest of the process and every child
// it waited for. Linux also folds in the memory the process had before its
// exec, which is why this is a small program of its own rather than a script:
// a Python parent measured itself (16 MiB) in every command it started.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_peak_rss PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
        std::fprintf(stderr, "bench_peak_rss: cannot fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
            ::dup2(null, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execvp(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
            std::fprintf(stderr, "bench_peak_rss: cannot wait: %s\n", std::strerror(errno));
            return 1;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // 126 and 127: the redirection or the exec itself failed.
        std::fprintf(stderr, "bench_peak_rss: %s did not exit 0\n", argv[1]);
        return 1;
    }
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
}
