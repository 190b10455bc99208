// One character per case ('.' passed, 'F' failed), wrapped with a running count.

#include "runner/report/console.hpp"

#include <fmt/format.h>

namespace runner::report {
namespace {

// The usual terse width; the line break also flushes line-buffered pipes regularly.
constexpr std::size_t columns = 88;

class Terse final : public Reporter {
public:
    Terse(Output& out, bool color) : console_(out, color) {}

    void run_started(std::size_t case_count) override {
        total_ = case_count;
        console_.header(case_count);
    }
    void case_running_long(std::string_view name, std::chrono::nanoseconds running_for) override {
        console_.running_long(name, running_for);
    }
    void case_ended(const CaseEnd& end) override {
        ++done_;
        std::string text = end.passed ? "." : "F";
        if (done_ % columns == 0) text += fmt::format(" {}/{}\n", done_, total_);
        console_.out().write(text);
        console_.record(end);
    }
    void run_ended(const RunEnd& end) override { console_.footer(end); }

    // The names alone, with no count after them: a list a script can read line by line.
    void case_listed(std::string_view name) override { console_.out().write(listed_line(name)); }

private:
    Console console_;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_terse(const ReporterSettings& settings) {
    return std::make_unique<Terse>(settings.out, settings.color);
}

}  // namespace runner::report
