#include "runner/run.hpp"

#include "runner/capture.hpp"
#include "runner/options.hpp"
#include "runner/report/reporter.hpp"
#include "runner/schedule.hpp"
#include "runner/select.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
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
        if (c == '\n') line += "\\n";
        else if (c == '\t') line += "\\t";
        else if (byte < 0x20 || byte == 0x7F) line += fmt::format("\\x{:02x}", byte);
        else line += c;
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

class LogFile {
public:
    explicit LogFile(const std::string& path) : what_("log file " + path) {
        do {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + what_);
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

class ReportEvents final : public CaseEvents {
public:
    explicit ReportEvents(report::Reporter& reporter) : reporter_(reporter) {}

    void started(const Case& started_case) override { reporter_.case_started(started_case.name); }
    void running_long(const Case& running_case, std::chrono::nanoseconds running_for) override {
        reporter_.case_running_long(running_case.name, running_for);
    }
    void ended(const CaseResult& result) override {
        ++(result.passed ? passed : failed);
        reporter_.case_ended(report::CaseEnd{result.name, result.passed, result.duration, result.message,
                                             result.output});
    }

    std::size_t passed = 0;
    std::size_t failed = 0;

private:
    report::Reporter& reporter_;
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

int run_selected(const Options& options, const Selection& selection, const RunHooks& hooks) {
    // A closed standard output would let the log file take descriptor 1 and
    // receive the report twice; refuse before anything runs.
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1)
        throw std::system_error(errno, std::generic_category(), "cannot write report");

    std::optional<LogFile> log;
    if (options.logfile) log.emplace(*options.logfile);
    report::FdOutput out;
    out.add(STDOUT_FILENO, "report");
    if (log) out.add(log->fd(), log->what());

    const auto reporter = report::make_reporter(options.format, out, use_color(options.color));
    if (hooks.set_child_timeout) hooks.set_child_timeout(options.timeout);
    if (hooks.set_keep_failed) hooks.set_keep_failed(options.keep_failed);

    ReportEvents events{*reporter};
    const auto start = std::chrono::steady_clock::now();
    {
        const CaptureStreams streams;
        reporter->run_started(selection.cases.size());
        run_cases(selection.cases, ScheduleSettings{options.test_threads, options.capture}, events);
    }
    reporter->run_ended(report::RunEnd{events.passed, events.failed, selection.filtered_out,
                                       std::chrono::steady_clock::now() - start});
    if (log) log->close();
    return events.failed == 0 ? 0 : status_failed;
}

}  // namespace

int run_tests(int argc, char** argv, CaseTable table, const RunHooks& hooks) {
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
            options = parse_options(args, env, std::thread::hardware_concurrency());
        } catch (const UsageError& error) {
            print_error(error.what());
            return status_failed;
        }

        if (options.help) {
            report::write_all(STDOUT_FILENO, usage(argc > 0 && argv[0] != nullptr ? argv[0] : "hook_chain"),
                              "help");
            return 0;
        }
        const Selection selection = select_cases(table, options);
        if (options.list) {
            report::write_all(STDOUT_FILENO, list_text(selection), "list");
            return 0;
        }
        return run_selected(options, selection, hooks);
    } catch (const std::exception& error) {
        print_error(error.what());
        return status_failed;
    }
}

void run(int argc, char** argv, CaseTable table, const RunHooks& hooks) {
    const int status = run_tests(argc, argv, table, hooks);
    if (status != 0) std::exit(status);
}

}  // namespace runner
