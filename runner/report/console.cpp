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

namespace {

// How much of a part of a failure a person is shown: its first lines and its
// last, each within a number of bytes.
struct Bounds {
    std::size_t head_lines, head_bytes, tail_lines, tail_bytes;
};
constexpr Bounds message_bounds{20, 1024, 10, 512};
constexpr Bounds printed_bounds{150, 16384, 50, 4096};

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// `text` by its head and tail as `bounds` allow, and between them a line that
// says what was left out of `part` and where the whole is; `text` itself when
// that leaves nothing out.
std::string sized(std::string_view text, const Bounds& bounds, std::string_view part, std::string_view whole_in) {
    std::size_t head_end = std::min(text.size(), bounds.head_bytes);
    while (head_end > 0 && head_end < text.size() && continues_character(text[head_end])) --head_end;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < head_end; ++at)
        if (text[at] == '\n' && ++lines == bounds.head_lines) head_end = at + 1;
    std::size_t tail_start = text.size() > bounds.tail_bytes ? text.size() - bounds.tail_bytes : 0;
    while (tail_start < text.size() && continues_character(text[tail_start])) ++tail_start;
    lines = 0;
    for (std::size_t at = text.size(); at-- > tail_start + 1;)
        if (text[at - 1] == '\n' && ++lines == bounds.tail_lines) {
            tail_start = at;
            break;
        }
    if (tail_start <= head_end) return std::string{text};
    const std::string_view left_out = text.substr(head_end, tail_start - head_end);
    const auto left_lines = static_cast<std::size_t>(std::count(left_out.begin(), left_out.end(), '\n'));
    std::string out{text.substr(0, head_end)};
    if (!out.ends_with('\n')) out += '\n';
    out += fmt::format("[hook_chain left out {} {} ({} line {}) of {} here; {}]\n", left_out.size(),
                       left_out.size() == 1 ? "byte" : "bytes", left_lines, left_lines == 1 ? "end" : "ends", part,
                       whole_in.empty() ? std::string{"--logfile FILE keeps the whole report"}
                                        : fmt::format("the whole report is in {}", whole_in));
    out += text.substr(tail_start);
    return out;
}

// A failure's output for a person: the position line, the failure message and
// what the case printed, each part sized on its own, so that a message with
// megabytes in it leaves the runs' records and the rerun lines in sight.
// Sized before it is escaped, so that only what is shown is copied.
std::string failure_for_a_person(const CaseEnd& end, std::string_view whole_in) {
    const std::string_view output = end.output;
    const std::size_t head = output.find('\n') + 1;
    if (head == 0 || !output.substr(head).starts_with(end.message))
        return text::escape_controls(sized(output, printed_bounds, "the failure", whole_in));
    std::size_t message_end = head + end.message.size();
    if (message_end < output.size() && output[message_end] == '\n') ++message_end;
    return text::escape_controls(output.substr(0, head)) +
           text::escape_controls(
               sized(output.substr(head, message_end - head), message_bounds, "the failure message", whole_in)) +
           text::escape_controls(sized(output.substr(message_end), printed_bounds, "what the case printed", whole_in));
}

}  // namespace

void Console::record(const CaseEnd& end) {
    // What a case printed holds what tove printed: shown to a terminal, its
    // control characters could move the cursor or forge lines of this report.
    if (end.ending == Ending::failed) {
        Shown failed{std::string{end.name}, text::escape_controls(end.output), failure_for_a_person(end, whole_in_)};
        if (failed.sized == failed.output) failed.sized.clear();
        failed_.push_back(std::move(failed));
    }
    if (end.ending == Ending::interrupted)
        interrupted_.push_back(Shown{std::string{end.name}, text::escape_controls(end.output), {}});
    for (const std::string& note : end.notes)
        notes_.push_back(Shown{std::string{end.name}, text::escape_controls(note, text::Breaks::escaped), {}});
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
    // The failures section twice, whole and sized, each built once: a failure
    // can hold megabytes.
    std::string text;
    std::string sized_text;
    bool any_sized = false;
    if (!failed_.empty()) {
        text += "\nfailures:\n";
        bool any = false;
        for (const Shown& failed : failed_) {
            if (failed.output.empty()) continue;
            if (!any) text += "\n";
            any = true;
            const std::string head = fmt::format("---- {} stdout ----\n", failed.name);
            if (!failed.sized.empty() && !any_sized) {
                sized_text = text;
                any_sized = true;
            }
            text += head;
            text += failed.output;
            text += '\n';
            if (any_sized) sized_text += head + (failed.sized.empty() ? failed.output : failed.sized) + '\n';
        }
        std::string names = "\nfailures:\n";
        for (const Shown& failed : failed_) names += fmt::format("    {}\n", failed.name);
        text += names;
        if (any_sized) sized_text += names;
    }
    if (any_sized) {
        out_.write_sized(sized_text, text);
        text.clear();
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
