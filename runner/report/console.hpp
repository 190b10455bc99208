#pragma once
// What the pretty and terse formats share: the header, the failures section
// and the summary line, in the shape users of this kind of runner know.

#include "runner/report/reporter.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace runner::report {

// --list as the pretty format lists: "NAME: test" per case, then a blank line
// (none when nothing is listed) and the count.
std::string listed_line(std::string_view name);
std::string list_count(std::size_t case_count);

class Console {
public:
    explicit Console(const ReporterSettings& settings)
        : out_(settings.out),
          color_(settings.color),
          running_long_hint_(settings.running_long_hint),
          whole_in_(settings.whole_in) {}

    void header(std::size_t case_count);
    void running_long(std::string_view name, std::chrono::nanoseconds running_for);
    // Remembers a failed or interrupted case for its section, and a case's
    // notes. A terminal holds a few screens, so what a failure shows there is
    // sized for a person: the failure message (which ends with the whole of a
    // text it checked) by its first and last lines, what the case printed
    // likewise, each saying what it left out and where the whole is.
    void record(const CaseEnd& end);
    // The failures section (when any case failed), the interrupted cases'
    // section (when a signal cut any short), the notes, and the summary line.
    void footer(const RunEnd& end);

    // "ok" in green, "FAILED" in red or "interrupted" in yellow when colour is on.
    std::string outcome(Ending ending) const;
    Output& out() { return out_; }

private:
    struct Shown {
        std::string name;
        std::string output;  // whole
        std::string sized;   // for a person; empty when the same as output
    };
    Output& out_;
    bool color_;
    std::string running_long_hint_;
    std::string whole_in_;
    std::vector<Shown> failed_;
    std::vector<Shown> interrupted_;
    std::vector<Shown> notes_;  // one per note: the case's name and the note
};

}  // namespace runner::report
