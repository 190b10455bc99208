#include "runner/report/console.hpp"

#include "text/escape.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace runner::report {

std::string listed_line(std::string_view name) { return fmt::format("{}: test\n", name); }

std::string list_count(std::size_t case_count) {
    return fmt::format("{}{} {}, 0 benchmarks\n", case_count == 0 ? "" : "\n", case_count,
                       case_count == 1 ? "test" : "tests");
}

void Console::header(std::size_t case_count) {
    out_.write(fmt::format("\nrunning {} {}\n", case_count, case_count == 1 ? "test" : "tests"));
}

void Console::running_long(std::string_view name, std::chrono::nanoseconds running_for) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(running_for).count();
    out_.write(fmt::format("test {} has been running for over {} seconds\n", name, seconds));
}

void Console::record(const CaseEnd& end) {
    // What a case printed holds what tove printed: shown to a terminal, its
    // control characters could move the cursor or forge lines of this report.
    if (!end.passed) failed_.push_back(Failed{std::string{end.name}, text::escape_controls(end.output)});
}

std::string Console::outcome(bool passed) const {
    const std::string_view word = passed ? "ok" : "FAILED";
    if (!color_) return std::string{word};
    return fmt::format("\x1b[{}m{}\x1b[0m", passed ? 32 : 31, word);
}

void Console::footer(const RunEnd& end) {
    if (!failed_.empty()) {
        // Cases end in any order when several run at once; name order keeps
        // two reports of the same run comparable.
        std::sort(failed_.begin(), failed_.end(), [](const Failed& a, const Failed& b) { return a.name < b.name; });
        std::string text = "\nfailures:\n";
        std::string blocks;
        for (const Failed& failed : failed_) {
            if (failed.output.empty()) continue;
            blocks += fmt::format("---- {} stdout ----\n{}\n", failed.name, failed.output);
        }
        if (!blocks.empty()) text += "\n" + blocks;
        text += "\nfailures:\n";
        for (const Failed& failed : failed_) text += fmt::format("    {}\n", failed.name);
        out_.write(text);
    }
    const std::chrono::duration<double> elapsed = end.elapsed;
    out_.write(fmt::format(
        "\ntest result: {}. {} passed; {} failed; 0 ignored; 0 measured; {} filtered out; finished in {:.2f}s\n\n",
        outcome(end.failed == 0), end.passed, end.failed, end.filtered_out, elapsed.count()));
}

}  // namespace runner::report
