#include "runner/select.hpp"

#include <algorithm>
#include <string>

namespace runner {
namespace {

bool matches(std::string_view name, const std::string& pattern, bool exact) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return matches(name, pattern, exact); });
}

}  // namespace

Selection select_cases(CaseTable table, const Options& options) {
    Selection selection;
    for (const Case& candidate : table) {
        if (!options.filters.empty() && !matches_any(candidate.name, options.filters, options.exact)) continue;
        if (matches_any(candidate.name, options.skips, options.exact)) continue;
        selection.cases.push_back(candidate);
    }
    // The table is meant to be in name order already; sorting the copy keeps
    // the run order a property of the names, whatever order a table is written in.
    std::stable_sort(selection.cases.begin(), selection.cases.end(),
                     [](const Case& a, const Case& b) { return a.name < b.name; });
    selection.filtered_out = table.size() - selection.cases.size();
    return selection;
}

}  // namespace runner
