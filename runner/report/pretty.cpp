// One line per case as it ends: "test NAME ... ok".

#include "runner/report/console.hpp"

#include <fmt/format.h>

namespace runner::report {
namespace {

// A case shows nothing when it starts, only when it runs long or ends. A listing goes through
// case_listed and list_ended alone, so it prints neither header nor footer.
class Pretty final : public Reporter {
public:
    Pretty(const ReporterSettings& settings) : console_(settings) {}

    void run_started(std::size_t case_count) override { console_.header(case_count); }
    void case_running_long(std::string_view name, std::chrono::nanoseconds running_for) override {
        console_.running_long(name, running_for);
    }
    void case_ended(const CaseEnd& end) override {
        // The line is complete before it is handed over in one write. If that write throws, the
        // case is not recorded.
        console_.out().write(fmt::format("test {} ... {}\n", end.name, console_.outcome(end.ending)));
        console_.record(end);
    }
    void run_ended(const RunEnd& end) override { console_.footer(end); }

    void case_listed(std::string_view name, const std::source_location&) override {
        console_.out().write(listed_line(name));
    }
    void list_ended(std::size_t case_count) override { console_.out().write(list_count(case_count)); }

private:
    Console console_;
};

}  // namespace

// The settings hold a reference to the Output, which must outlive the reporter.
std::unique_ptr<Reporter> make_pretty(const ReporterSettings& settings) { return std::make_unique<Pretty>(settings); }

}  // namespace runner::report
