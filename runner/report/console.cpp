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
    out_.write(fmt::format("test {} has been running for over {} seconds{}{}\n", name, seconds,
                           running_long_hint_.empty() ? "" : "; ", running_long_hint_));
}

void Console::record(const CaseEnd& end) {
    // What a case printed holds what tove printed: shown to a terminal, its
    // control characters could move the cursor or forge lines of this report.
    if (end.ending == Ending::failed)
        failed_.push_back(Shown{std::string{end.name}, text::escape_controls(end.output)});
    if (end.ending == Ending::interrupted)
        interrupted_.push_back(Shown{std::string{end.name}, text::escape_controls(end.output)});
    for (const std::string& note : end.notes)
        notes_.push_back(Shown{std::string{end.name}, text::escape_controls(note, text::Breaks::escaped)});
}

std::string Console::outcome(Ending ending) const {
    const std::string_view word = ending == Ending::passed ? "ok" : ending == Ending::failed ? "FAILED" : "interrupted";
    if (!color_) return std::string{word};
    const int color = ending == Ending::passed ? 32 : ending == Ending::failed ? 31 : 33;
    return fmt::format("\x1b[{}m{}\x1b[0m", color, word);
}

void Console::footer(const RunEnd& end) {
    // Cases end in any order when several run at once; name order keeps two
    // reports of the same run comparable.
    const auto by_case = [](const Shown& a, const Shown& b) { return a.name < b.name; };
    std::sort(failed_.begin(), failed_.end(), by_case);
    std::sort(interrupted_.begin(), interrupted_.end(), by_case);
    // Stable: a case's notes keep the order it gave them in.
    std::stable_sort(notes_.begin(), notes_.end(), by_case);
    std::string text;
    if (!failed_.empty()) {
        text += "\nfailures:\n";
        std::string blocks;
        for (const Shown& failed : failed_) {
            if (failed.output.empty()) continue;
            blocks += fmt::format("---- {} stdout ----\n{}\n", failed.name, failed.output);
        }
        if (!blocks.empty()) text += "\n" + blocks;
        text += "\nfailures:\n";
        for (const Shown& failed : failed_) text += fmt::format("    {}\n", failed.name);
    }
    if (!end.interrupted_by.empty() && !interrupted_.empty()) {
        // Each case the signal cut short, with what it had done by then: its
        // tove runs and what it says about them. None of it is a verdict.
        const std::string heading = fmt::format("cut short by {}, not judged:\n", end.interrupted_by);
        text += "\n" + heading;
        std::string blocks;
        for (const Shown& cut : interrupted_) {
            if (cut.output.empty()) continue;
            blocks += fmt::format("---- {} output so far ----\n{}\n", cut.name, cut.output);
        }
        if (!blocks.empty()) text += "\n" + blocks;
        text += "\n" + heading;
        for (const Shown& cut : interrupted_) text += fmt::format("    {}\n", cut.name);
    }
    if (!notes_.empty()) {
        text += "\nnotes:\n";
        for (const Shown& note : notes_) text += fmt::format("    {}: {}\n", note.name, note.output);
    }
    if (!text.empty()) out_.write(text);
    const std::chrono::duration<double> elapsed = end.elapsed;
    if (!end.interrupted_by.empty()) {
        out_.write(
            fmt::format("\ntest result: {} by {}. {} passed; {} failed; {} interrupted; {} not run; 0 ignored; "
                        "0 measured; {} filtered out; finished in {:.2f}s\n\n",
                        outcome(Ending::interrupted), end.interrupted_by, end.passed, end.failed, end.interrupted,
                        end.not_run, end.filtered_out, elapsed.count()));
        return;
    }
    out_.write(fmt::format(
        "\ntest result: {}. {} passed; {} failed; 0 ignored; 0 measured; {} filtered out; finished in {:.2f}s\n\n",
        end.failed == 0 ? outcome(Ending::passed) : outcome(Ending::failed), end.passed, end.failed, end.filtered_out,
        elapsed.count()));
}

}  // namespace runner::report
