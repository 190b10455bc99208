#include "runner/run.hpp"

#include "runner/capture.hpp"
#include "runner/options.hpp"
#include "runner/report/reporter.hpp"
#include "runner/schedule.hpp"
#include "runner/select.hpp"

#include "live/registry.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace runner {
namespace {

constexpr int status_failed = 101;

// One line, whatever the message echoes back (a value typed with a line
// break in it, say): control characters are shown escaped.
std::string one_line(std::string_view message) {
    std::string line;
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            line += "\\n";
        else if (c == '\t')
            line += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
            line += fmt::format("\\x{:02x}", byte);
        else
            line += c;
    }
    return line;
}

// Best effort: if even standard error is gone there is nobody left to tell.
void print_error(std::string_view message) {
    try {
        report::write_all(STDERR_FILENO, fmt::format("error: {}\n", one_line(message)), "standard error");
    } catch (...) {
    }
}

// With SIGPIPE ignored a write to a closed pipe fails with EPIPE and the run
// ends with an error line instead of a silent death. Children get the default
// back from whoever spawns them (the driver resets it).
void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGPIPE, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot ignore SIGPIPE");
}

// SIGINT, SIGTERM and SIGHUP while cases run: the handler only writes the
// signal's number into a pipe (async-signal-safe); a thread of ours reads it,
// stops new cases, has the registry kill every tove group and remove every
// sandbox, and then dies of the same signal with its default disposition, so a
// shell or CI sees what ended the run. A signal that was ignored when we started
// stays ignored, as a background job expects.
class InterruptWatch {
public:
    explicit InterruptWatch(std::atomic<bool>& stop) : stop_(stop) {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create the interrupt pipe");
        pipe_write = fds_[1];
        watcher_ = std::thread([this] { watch(); });
        for (std::size_t i = 0; i < signals.size(); ++i) {
            struct sigaction action {};
            action.sa_handler = on_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            if (sigaction(signals[i], nullptr, &saved_[i]) != 0) continue;
            if (saved_[i].sa_handler == SIG_IGN) continue;
            installed_[i] = sigaction(signals[i], &action, nullptr) == 0;
        }
    }
    ~InterruptWatch() {
        for (std::size_t i = 0; i < signals.size(); ++i)
            if (installed_[i]) sigaction(signals[i], &saved_[i], nullptr);
        const char quit = 0;
        while (::write(fds_[1], &quit, 1) < 0 && errno == EINTR) {
        }
        watcher_.join();
        pipe_write = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    static constexpr std::array<int, 3> signals{SIGINT, SIGTERM, SIGHUP};
    static inline std::atomic<int> pipe_write{-1};

    static void on_signal(int signal) {
        const int saved_errno = errno;
        const auto byte = static_cast<char>(signal);
        const int fd = pipe_write.load();
        if (fd >= 0) (void)::write(fd, &byte, 1);
        errno = saved_errno;
    }

    void watch() {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(fds_[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == 0) return;
            break;
        }
        const int signal = static_cast<unsigned char>(byte);
        stop_.store(true);
        live::interrupt();
        // Die of it: default disposition, unblocked in this thread, raised here.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);  // not reached: the default action of all three ends the process
    }

    std::atomic<bool>& stop_;
    int fds_[2] = {-1, -1};
    std::thread watcher_;
    std::array<struct sigaction, 3> saved_{};
    std::array<bool, 3> installed_{};
};

class LogFile {
public:
    // Opened without blocking: a named pipe that nothing reads would otherwise
    // hold the run at the open, before any case, for ever. Such a pipe is
    // refused; one with a reader is written like standard output.
    explicit LogFile(const std::string& path) : what_("log file " + path) {
        do {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            const int error = errno;
            struct stat st {};
            if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
                throw std::runtime_error("cannot open " + what_ + ": it is a named pipe that nothing reads");
            throw std::system_error(error, std::generic_category(), "cannot open " + what_);
        }
        // Writes wait for a slow reader again (report::write_all would wait on
        // EAGAIN as well); the open file is ours alone.
        if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    int fd() const { return fd_; }
    const std::string& what() const { return what_; }

    // Some file systems report a failed write only at close.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "cannot write " + what_);
    }

private:
    std::string what_;
    int fd_ = -1;
};

bool use_color(ColorMode mode) {
    switch (mode) {
        case ColorMode::always: return true;
        case ColorMode::never: return false;
        case ColorMode::auto_detect: break;
    }
    return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
}

std::string list_text(const Selection& selection) {
    std::string text;
    for (const Case& listed : selection.cases) text += fmt::format("{}: test\n", listed.name);
    const std::size_t count = selection.cases.size();
    text += fmt::format("\n{} {}, 0 benchmarks\n", count, count == 1 ? "test" : "tests");
    return text;
}

int run_selected(const Options& options, const Selection& selection, std::string_view suite_name) {
    // A closed standard output would let the log file take descriptor 1 and
    // receive the report twice; refuse before anything runs.
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1)
        throw std::system_error(errno, std::generic_category(), "cannot write report");

    std::optional<LogFile> log;
    if (options.logfile) log.emplace(*options.logfile);
    report::FdOutput out;
    out.add(STDOUT_FILENO, "report");
    if (log) out.add(log->fd(), log->what());

    const auto reporter = report::make_reporter(options.format, {out, use_color(options.color), suite_name});

    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    {
        std::atomic<bool> stop{false};
        const InterruptWatch interrupts{stop};
        const CaptureStreams streams;
        reporter->run_started(selection.cases.size());
        ScheduleSettings settings{options.test_threads, options.capture};
        settings.stop = &stop;
        tally = run_cases(selection.cases, settings, *reporter);
        // Whatever a case's processes left behind that no sandbox sweep could
        // place (it changed its home, say) ends with the run.
        live::end_all_strays();
    }
    reporter->run_ended(
        report::RunEnd{tally.passed, tally.failed, selection.filtered_out, std::chrono::steady_clock::now() - start});
    if (log) log->close();
    return tally.failed == 0 ? 0 : status_failed;
}

}  // namespace

int run_tests(int argc, char** argv, const Suite& suite) {
    try {
        ignore_sigpipe();

        std::vector<std::string_view> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        Options options;
        try {
            const auto env = [](const char* name) -> std::optional<std::string> {
                const char* value = std::getenv(name);
                return value != nullptr ? std::optional<std::string>{value} : std::nullopt;
            };
            options = parse_options(args, env, std::thread::hardware_concurrency(), suite.options);
        } catch (const UsageError& error) {
            print_error(error.what());
            return status_failed;
        }

        if (options.help) {
            std::string help = usage(argc > 0 && argv[0] != nullptr ? argv[0] : suite.name, suite.options);
            if (!suite.help_notes.empty()) help += "\n" + suite.help_notes;
            report::write_all(STDOUT_FILENO, help, "help");
            return 0;
        }
        const Selection selection = select_cases(suite.cases, options);
        if (options.list) {
            report::write_all(STDOUT_FILENO, list_text(selection), "list");
            return 0;
        }
        return run_selected(options, selection, suite.name);
    } catch (const std::exception& error) {
        print_error(error.what());
        return status_failed;
    }
}

void run(int argc, char** argv, const Suite& suite) {
    const int status = run_tests(argc, argv, suite);
    // Every case thread has been joined by now, so exit runs no handler that a
    // thread of ours could race with.
    if (status != 0) std::exit(status);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace runner
