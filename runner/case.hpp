#pragma once
// A case of the suite: a name and a function that returns when the case passes
// and throws when a check fails.

#include <functional>
#include <source_location>
#include <span>
#include <string_view>

namespace runner {

// Called on a worker thread of the scheduler, possibly while other cases'
// entries run on the others.
using CaseEntry = std::function<void()>;

struct Case {
    std::string_view name;
    CaseEntry entry;
    // Where the case is written, for the reports that point tools at it (the
    // JSON stream's source_path and start_line); a default one (no file, line
    // 0) says it is not known.
    std::source_location where{};
};

using CaseTable = std::span<const Case>;

}  // namespace runner
