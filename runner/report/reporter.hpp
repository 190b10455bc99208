#pragma once
// The one way events leave the scheduler, one implementation per format,
// chosen by name from one registry. Events come one at a time, under the
// scheduler's lock, so reporters need no locks of their own. An event that
// throws stops new cases from starting; the running ones are waited for and
// the exception then ends the run.

#include "runner/report/output.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace runner::report {

// How a case ended. A case the run's interruption cut short is not judged:
// it neither passed nor failed.
enum class Ending { passed, failed, interrupted };

struct CaseEnd {
    std::string_view name;
    Ending ending = Ending::failed;
    std::chrono::nanoseconds duration{};
    std::string_view message;  // what the failure said; empty unless failed
    // Failed: the failure text, then what the case printed. Interrupted: what
    // the case had printed when it ended or the run did. Empty when passed.
    std::string_view output;
    // What the case asked to be told whatever its ending (runner::note), one
    // line each; never a verdict.
    std::span<const std::string> notes{};
    std::source_location where{};  // where the case is written; no file when unknown

    bool passed() const noexcept { return ending == Ending::passed; }
};

struct RunEnd {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t filtered_out = 0;
    std::chrono::nanoseconds elapsed{};
    // Set when a signal ended the run ("SIGINT"): the cases it cut short were
    // reported as interrupted, and `not_run` selected cases never started.
    std::string_view interrupted_by{};
    std::size_t interrupted = 0;
    std::size_t not_run = 0;
};

// A duration as the machine-read formats (json, junit) give it: seconds, with
// the fraction.
inline double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

// Every event does nothing unless a format says otherwise, so a format states
// only what it writes.
class Reporter {
public:
    virtual ~Reporter() = default;
    // Once, after selection and before the first case starts.
    virtual void run_started(std::size_t /*case_count*/) {}
    // When a worker is free for the case, just before it runs.
    virtual void case_started(std::string_view /*name*/) {}
    // Once per case, when it has run longer than the notice threshold; the case goes on.
    virtual void case_running_long(std::string_view /*name*/, std::chrono::nanoseconds /*running_for*/) {}
    // When the case has finished, passed or failed.
    virtual void case_ended(const CaseEnd& /*end*/) {}
    // Once, after the last case ended, or when a signal ends the run after the
    // cases it cut short (end.interrupted_by is set); never when an event threw.
    virtual void run_ended(const RunEnd& /*end*/) {}

    // --list runs no case: these three come instead of the events above.
    // Once, before the first listed case.
    virtual void list_started() {}
    // Once per selected case, in name order, with where it is written.
    virtual void case_listed(std::string_view /*name*/, const std::source_location& /*where*/) {}
    // Once, after the last listed case; `case_count` of them were listed.
    virtual void list_ended(std::size_t /*case_count*/) {}
};

// What a format is made with.
struct ReporterSettings {
    Output& out;
    bool color = false;           // the console formats only
    std::string_view suite_name;  // reports that name the suite (JUnit)
    std::string host_name{};      // reports that name the machine (JUnit)
    // What the console formats add to a long-running notice, after a "; ".
    std::string_view running_long_hint{};
    // Where the whole report is kept (--logfile), when the console formats
    // show a failure shortened; empty: nowhere.
    std::string_view whole_in{};
};

struct Format {
    std::string_view name;  // as given to --format
    std::unique_ptr<Reporter> (*make)(const ReporterSettings& settings);
};

// Every report format; the first is the default.
std::span<const Format> formats();

// The format of that name, or nullptr when there is none.
const Format* find_format(std::string_view name);

// The names as a sentence for help and errors: "pretty, terse, json or junit".
std::string format_names();

// Throws std::invalid_argument for a name that is not in formats().
std::unique_ptr<Reporter> make_reporter(std::string_view format, const ReporterSettings& settings);

std::unique_ptr<Reporter> make_pretty(const ReporterSettings& settings);
std::unique_ptr<Reporter> make_terse(const ReporterSettings& settings);
std::unique_ptr<Reporter> make_json(const ReporterSettings& settings);
std::unique_ptr<Reporter> make_junit(const ReporterSettings& settings);

}  // namespace runner::report
