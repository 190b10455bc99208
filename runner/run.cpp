// The runner's entry: the command line, then --help, --list or the run with its report.

#include "runner/run.hpp"

#include "runner/capture.hpp"
#include "runner/options.hpp"
#include "runner/report/log_file.hpp"
#include "runner/report/reporter.hpp"
#include "runner/schedule.hpp"
#include "runner/select.hpp"

#include "os/args.hpp"
#include "os/fd.hpp"
#include "os/host.hpp"
#include "os/interrupt.hpp"
#include "text/escape.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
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

// A signal that ends nothing, from a process the suite did not start (or one
// it cannot tell, since it had gone): said on standard error, as the run goes
// on.
void note_ignored(std::string_view suite_name, const os::SignalSent& sent) {
    const std::string from = sent.sender > 0 ? "process " + std::to_string(sent.sender) : "the system";
    try {
        report::write_all(os::stderr_fd,
                          fmt::format("{}: ignored {} from {}, which is no process of a run\n", suite_name,
                                      os::signal_name(sent.signal), from),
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
    // NO_COLOR counts only when it holds something (no-color.org); a terminal
    // that says it is dumb shows escapes as they are.
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return os::is_terminal(os::stdout_fd) && (no_color == nullptr || *no_color == '\0') &&
           (term == nullptr || std::string_view{term} != "dumb");
}

// The interrupted run's report is written by the thread that runs the cases,
// as every report is; the signal's thread waits for it (a while at most: a
// report blocked on a full pipe must not keep the process from dying) before
// the process dies of the signal.
class ReportWritten {
public:
    void done() {
        const std::lock_guard lock{mutex_};
        done_ = true;
        changed_.notify_all();
    }
    void wait_for(std::chrono::nanoseconds limit) {
        std::unique_lock lock{mutex_};
        changed_.wait_for(lock, limit, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// --list in the chosen format; nothing runs, so no log file and no colour.
void list_selected(const Options& options, const Selection& selection, std::string_view suite_name) {
    report::FdOutput out;
    out.add(os::stdout_fd, "list");
    const auto reporter = report::make_reporter(options.format, {out, false, suite_name});
    reporter->list_started();
    for (const Case& listed : selection.cases) reporter->case_listed(listed.name, listed.where);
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
    // The log file is for reading later, anywhere: never colour in it.
    if (log) out.add(log->fd(), log->what(), report::FdOutput::plain, true);

    const auto reporter = report::make_reporter(
        options.format, {out, use_color(options.color), suite_name, os::host_name(), suite.running_long_hint,
                         log ? std::string_view{*options.logfile} : std::string_view{}});

    if (suite.cases_starting && !selection.cases.empty()) suite.cases_starting();
    const auto start = std::chrono::steady_clock::now();
    Stop stop;
    std::string stopped_by;  // written before stop is requested, read after
    ReportWritten written;
    // SIGINT, SIGTERM, SIGHUP while cases run: start no further case, let the
    // suite end what its cases started, wait for the report of what the run
    // had done, then die of the same signal.
    const os::InterruptWatch interrupts{[&](std::string_view what) {
                                            stopped_by = what;
                                            stop.request();
                                            if (suite.interrupted) suite.interrupted();
                                            written.wait_for(stop.grace() + std::chrono::seconds{5});
                                            if (suite.interrupted_ending) suite.interrupted_ending();
                                        },
                                        [&suite](const os::SignalSent& sent) {
                                            if (suite.signal_sent && suite.signal_sent(sent)) return true;
                                            if (os::effect_of(sent.signal) == os::SignalEffect::ignored)
                                                note_ignored(suite.name, sent);
                                            return false;
                                        }};
    Tally tally;
    // The capture is never freed when a case is left running, on purpose (the
    // analyzer sees the leak where `streams` goes out of scope).
    // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
    {
        auto streams = std::make_unique<CaptureStreams>();
        reporter->run_started(selection.cases.size());
        ScheduleSettings settings{options.test_threads, options.capture};
        settings.stop = &stop;
        tally = run_cases(selection.cases, settings, *reporter);
        // A case left running may still print through the capture, until the
        // signal ends the process soon after the report: it stays installed.
        // What the suite ends after the last case waits for
        // interrupted_ending then, since that case may still be in a run.
        if (tally.left_running) {
            (void)streams.release();
        } else if (suite.cases_ended) {
            suite.cases_ended();
        }
    }
    report::RunEnd end{tally.passed, tally.failed, selection.filtered_out, std::chrono::steady_clock::now() - start};
    // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)
    if (stop.requested()) {
        end.interrupted_by = stopped_by;
        end.interrupted = tally.interrupted;
        end.not_run = selection.cases.size() - tally.passed - tally.failed - tally.interrupted;
    }
    try {
        reporter->run_ended(end);
        if (log) log->close();
    } catch (...) {
        written.done();
        throw;
    }
    written.done();
    // Interrupted: the signal's thread ends the process once it sees the
    // report written; the watch's end waits for that.
    return tally.failed == 0 ? 0 : status_failed;
}

}  // namespace

int run_tests(int argc, char** argv, const Suite& suite) {
    try {
        // Children get the default back from whoever spawns them.
        os::ignore_sigpipe();

        // As typed, in UTF-8: a path in a value is then the one the user named.
        const std::vector<std::string> arguments = os::arguments(argc, argv);
        std::vector<std::string_view> args;
        for (std::size_t i = 1; i < arguments.size(); ++i) args.emplace_back(arguments[i]);
        Options options;
        try {
            options = parse_options(args, os::variable, std::thread::hardware_concurrency(), suite.options);
        } catch (const UsageError& error) {
            print_error(error.what());
            return status_failed;
        }

        if (options.help) {
            std::string help = usage(arguments.empty() ? std::string{suite.name} : arguments[0], suite.options);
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
