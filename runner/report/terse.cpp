// One character per passing case, wrapped with a running count; a case that
// fails (or that an interruption cuts short) gets a line of its own with its
// name as it ends, so the first failure can be read while the rest run.

#include "runner/report/console.hpp"

#include <fmt/format.h>

namespace runner::report {
namespace {

// The usual terse width; the line break also flushes line-buffered pipes regularly.
constexpr std::size_t columns = 88;

class Terse final : public Reporter {
public:
    Terse(const ReporterSettings& settings) : console_(settings) {}

    void run_started(std::size_t case_count) override {
        total_ = case_count;
        console_.header(case_count);
    }
    void case_running_long(std::string_view name, std::chrono::nanoseconds running_for) override {
        console_.running_long(name, running_for);
    }
    void case_ended(const CaseEnd& end) override {
        std::string text;
        if (end.passed()) {
            ++done_;
            text = ".";
            if (++column_ == columns) text += progress();
        } else {
            // The dots so far end their line with the count, as a full line
            // of them would.
            if (column_ > 0) text = progress();
            ++done_;
            text += fmt::format("{} --- {}\n", end.name, console_.outcome(end.ending));
        }
        console_.out().write(text);
        console_.record(end);
    }
    void run_ended(const RunEnd& end) override { console_.footer(end); }

    // "NAME: test" lines with no count after them: a list a script can read
    // line by line.
    void case_listed(std::string_view name, const std::source_location&) override {
        console_.out().write(listed_line(name));
    }

private:
    // " DONE/TOTAL" closing a line of dots.
    std::string progress() {
        column_ = 0;
        return fmt::format(" {}/{}\n", done_, total_);
    }

    Console console_;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::size_t column_ = 0;  // dots on the current line
};

}  // namespace

std::unique_ptr<Reporter> make_terse(const ReporterSettings& settings) { return std::make_unique<Terse>(settings); }

}  // namespace runner::report
