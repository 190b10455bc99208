#pragma once
// The report as a stream of events, one implementation per format. Events come
// from the scheduler's thread only, one at a time, so reporters need no locks.

#include "runner/options.hpp"
#include "runner/report/output.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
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

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void run_started(std::size_t case_count) = 0;
    virtual void case_started(std::string_view name) = 0;
    virtual void case_running_long(std::string_view name, std::chrono::nanoseconds running_for) = 0;
    virtual void case_ended(const CaseEnd& end) = 0;
    virtual void run_ended(const RunEnd& end) = 0;
};

// Colour applies to the console formats only.
std::unique_ptr<Reporter> make_pretty(Output& out, bool color);
std::unique_ptr<Reporter> make_terse(Output& out, bool color);
std::unique_ptr<Reporter> make_json(Output& out);
std::unique_ptr<Reporter> make_junit(Output& out);

std::unique_ptr<Reporter> make_reporter(Format format, Output& out, bool color);

}  // namespace runner::report
