/*
 * Runs the suite with --list to its end, then turns the captured output into names, reading up to
 * the first blank line so that the summary is never taken for a case.
 */
#include "support/case_names.hpp"

#include "support/child.hpp"

#include <sstream>
#include <stdexcept>

namespace support {

std::vector<std::string> case_names(const std::filesystem::path& suite) {
    // "NAME: test" lines, a blank line, then "N tests, 0 benchmarks".
    const ChildResult listed = run_child(suite, {"--list"});
    if (listed.exit_code != 0) throw std::runtime_error(suite.string() + " --list failed: " + listed.err);
    std::vector<std::string> names;
    std::istringstream lines{listed.out};
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) break;
        if (!line.ends_with(": test")) throw std::runtime_error("unexpected --list line: " + line);
        // 6 is the length of ": test", so "abc: test" with its 9 characters yields the 3 of "abc".
        names.push_back(line.substr(0, line.size() - 6));
    }
    if (names.empty()) throw std::runtime_error(suite.string() + " --list named no case");
    return names;
}

}  // namespace support
