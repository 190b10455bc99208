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
#include <span>
#include <string>
#include <string_view>

namespace runner::report {

struct CaseEnd {
    std::string_view name;
    bool passed = false;
    std::chrono::nanoseconds duration{};
    std::string_view message;  // what the failure said; empty when passed
    std::string_view output;   // failure text, then what the case printed; empty when passed
};

struct RunEnd {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t filtered_out = 0;
    std::chrono::nanoseconds elapsed{};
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
    // Once, after the last case ended; never when an event threw or a signal ended the run.
    virtual void run_ended(const RunEnd& /*end*/) {}

    // --list runs no case: these three come instead of the events above.
    // Once, before the first listed case.
    virtual void list_started() {}
    // Once per selected case, in name order.
    virtual void case_listed(std::string_view /*name*/) {}
    // Once, after the last listed case; `case_count` of them were listed.
    virtual void list_ended(std::size_t /*case_count*/) {}
};

// What a format is made with.
struct ReporterSettings {
    Output& out;
    bool color = false;           // the console formats only
    std::string_view suite_name;  // reports that name the suite (JUnit)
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
