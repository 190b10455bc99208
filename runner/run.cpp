// The runner's entry: the command line, then --help, --list or the run with its report.

#include "runner/run.hpp"

#include "runner/capture.hpp"
#include "runner/options.hpp"
#include "runner/report/log_file.hpp"
#include "runner/report/reporter.hpp"
#include "runner/schedule.hpp"
#include "runner/select.hpp"

#include "os/fd.hpp"
#include "os/interrupt.hpp"
#include "text/escape.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace runner {
namespace {

constexpr int status_failed = 101;

// One line, whatever the message echoes back (a value typed with a line
// break in it, say). Best effort: if even standard error is gone there is
// nobody left to tell.
void print_error(std::string_view message) {
    try {
        report::write_all(os::stderr_fd,
                          fmt::format("error: {}\n", text::escape_controls(message, text::Breaks::escaped)),
                          "standard error");
    } catch (...) {
    }
}

bool use_color(ColorMode mode) {
    switch (mode) {
        case ColorMode::always: return true;
        case ColorMode::never: return false;
        case ColorMode::auto_detect: break;
    }
    return os::is_terminal(os::stdout_fd) && std::getenv("NO_COLOR") == nullptr;
}

// --list in the chosen format; nothing runs, so no log file and no colour.
void list_selected(const Options& options, const Selection& selection, std::string_view suite_name) {
    report::FdOutput out;
    out.add(os::stdout_fd, "list");
    const auto reporter = report::make_reporter(options.format, {out, false, suite_name});
    reporter->list_started();
    for (const Case& listed : selection.cases) reporter->case_listed(listed.name);
    reporter->list_ended(selection.cases.size());
}

int run_selected(const Options& options, const Selection& selection, const Suite& suite) {
    const std::string_view suite_name = suite.name;
    // A closed standard output would let the log file take descriptor 1 and
    // receive the report twice; refuse before anything runs.
    if (!os::is_open(os::stdout_fd)) throw std::system_error(EBADF, std::generic_category(), "cannot write report");

    std::optional<report::LogFile> log;
    if (options.logfile) log.emplace(*options.logfile);
    report::FdOutput out;
    out.add(os::stdout_fd, "report");
    if (log) out.add(log->fd(), log->what());

    const auto reporter = report::make_reporter(options.format, {out, use_color(options.color), suite_name});

    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    {
        std::atomic<bool> stop{false};
        // SIGINT, SIGTERM, SIGHUP while cases run: start no further case, let
        // the suite end what its cases started, then die of the same signal.
        const os::InterruptWatch interrupts{[&stop, &suite] {
            stop.store(true);
            if (suite.interrupted) suite.interrupted();
        }};
        const CaptureStreams streams;
        reporter->run_started(selection.cases.size());
        ScheduleSettings settings{options.test_threads, options.capture};
        settings.stop = &stop;
        tally = run_cases(selection.cases, settings, *reporter);
        if (suite.cases_ended) suite.cases_ended();
    }
    reporter->run_ended(
        report::RunEnd{tally.passed, tally.failed, selection.filtered_out, std::chrono::steady_clock::now() - start});
    if (log) log->close();
    return tally.failed == 0 ? 0 : status_failed;
}

}  // namespace

int run_tests(int argc, char** argv, const Suite& suite) {
    try {
        // Children get the default back from whoever spawns them.
        os::ignore_sigpipe();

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
            report::write_all(os::stdout_fd, help, "help");
            return 0;
        }
        const Selection selection = select_cases(suite.cases, options);
        if (options.list) {
            list_selected(options, selection, suite.name);
            return 0;
        }
        return run_selected(options, selection, suite);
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
