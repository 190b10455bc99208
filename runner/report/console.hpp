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
    Console(Output& out, bool color) : out_(out), color_(color) {}

    void header(std::size_t case_count);
    void running_long(std::string_view name, std::chrono::nanoseconds running_for);
    // Remembers a failed case for the failures section.
    void record(const CaseEnd& end);
    // Failures section (when any case failed) and the summary line.
    void footer(const RunEnd& end);

    // "ok" in green or "FAILED" in red when colour is on.
    std::string outcome(bool passed) const;
    Output& out() { return out_; }

private:
    struct Failed {
        std::string name;
        std::string output;
    };
    Output& out_;
    bool color_;
    std::vector<Failed> failed_;
};

}  // namespace runner::report
